// Dir: the FileSystem over one host directory, every name kept at or below it. Every path is
// resolved beneath the directory in the same step that opens it: links inside the tree are
// followed, a link that leads out of it (or an absolute one) fails with EXDEV, a loop with ELOOP.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "xnet/webdav/webdav.h"

namespace xnet::webdav {

// The host's file information: a stat record plus the birth time when the host reports one.
struct HostStat {
  std::string Name;
  int64_t Size = 0;
  uint32_t Mode = 0;
  base::Time ModTime;
  std::optional<base::Time> BirthTime;
  uint64_t Dev = 0, Ino = 0;
};

class Dir final : public FileSystem, public OpenChecker, public EntryStater {
 public:
  // root in the host's path form; empty means the current directory.
  explicit Dir(std::string root);

  base::Error Mkdir(const base::Context& ctx, const std::string& name, uint32_t perm) override;
  base::Result<FilePtr> OpenFile(const base::Context& ctx, const std::string& name, int flags,
                                 uint32_t perm) override;
  base::Error RemoveAll(const base::Context& ctx, const std::string& name) override;
  base::Error Rename(const base::Context& ctx, const std::string& oldName,
                     const std::string& newName) override;
  base::Result<FileInfoPtr> Stat(const base::Context& ctx, const std::string& name) override;
  // Regular files and folders: the read permission, as opening for reading checks it.
  base::Error CheckOpen(const base::Context& ctx, const std::string& name,
                        const FileInfo& fi) override;
  // A folder's entry from the folder's descriptor, with CheckOpen's answer found alongside.
  base::Result<FileInfoPtr> StatEntry(const base::Context& ctx, File& folder,
                                      const std::string& name, std::string_view entry) override;

  // The host path a name maps to, below the root; none for a name with a NUL byte.
  std::optional<std::string> Resolve(std::string_view name) const;

 private:
  struct at;
  base::Result<at> open(const std::string& name, const char* op) const;

  std::string root_;
  std::string cleanRoot_;  // root_ cleaned ("." when empty)
};

}  // namespace xnet::webdav
