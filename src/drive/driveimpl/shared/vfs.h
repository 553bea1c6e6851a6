// Read-only virtual folders for the WebDAV handler: a sorted list of named children at the top
// (optionally below one fixed folder), every top-level name answered as a folder, every change
// refused. Also the in-memory folder file and fixed file information they are made of.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/time.h"
#include "xnet/webdav/webdav.h"

namespace drive::driveimpl::shared {

namespace webdav = xnet::webdav;

// File information with fixed values; offers the birth-time operation.
class StaticFileInfo final : public webdav::FileInfo, public webdav::BirthTimer {
 public:
  std::string Named;
  int64_t Sized = 0;
  uint32_t Moded = 0;
  base::Time BirthedTime;
  base::Error BirthedTimeErr;
  base::Time ModdedTime;
  bool Dir = false;

  std::string Name() const override { return Named; }
  int64_t Size() const override { return Sized; }
  uint32_t Mode() const override { return Moded; }
  base::Time ModTime() const override { return ModdedTime; }
  bool IsDir() const override { return Dir; }
  base::Result<base::Time> BirthTime(const base::Context&) const override {
    if (BirthedTimeErr) return base::Unexpected(BirthedTimeErr);
    return BirthedTime;
  }
};

// An open folder that lives in memory: its entries come from LoadChildren on the first Readdir
// and are handed out once.
class DirFile final : public webdav::File {
 public:
  DirFile(webdav::FileInfoPtr info,
          std::function<base::Result<std::vector<webdav::FileInfoPtr>>()> load)
      : Info(std::move(info)), LoadChildren(std::move(load)) {}

  webdav::FileInfoPtr Info;
  std::function<base::Result<std::vector<webdav::FileInfoPtr>>()> LoadChildren;

  base::Error Close() override { return nullptr; }
  base::io::IoResult Read(std::span<uint8_t> p) override;
  base::io::IoResult Write(std::span<const uint8_t> p) override;
  webdav::ReaddirResult Readdir(int count) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  base::Result<webdav::FileInfoPtr> Stat() override { return Info; }

 private:
  std::mutex loadChildrenMu_;                  // guards loading children_
  std::vector<webdav::FileInfoPtr> children_;  // the entries not yet read
  bool loadedChildren_ = false;
};

// One entry of a virtual folder.
struct Child {
  std::string Name;
  // Whether the entry is listed now; absent: always.
  std::function<bool()> Available;
};

// The virtual folder file system. Children must be sorted by Name (byte order).
class FS final : public webdav::FileSystem {
 public:
  std::vector<Child> Children;
  base::Clock* Clock = nullptr;  // absent: the system clock
  std::string StaticRoot;

  base::Error Mkdir(const base::Context& ctx, const std::string& name, uint32_t perm) override;
  base::Result<webdav::FilePtr> OpenFile(const base::Context& ctx, const std::string& name,
                                         int flags, uint32_t perm) override;
  base::Error RemoveAll(const base::Context& ctx, const std::string& name) override;
  base::Error Rename(const base::Context& ctx, const std::string& oldName,
                     const std::string& newName) override;
  base::Result<webdav::FileInfoPtr> Stat(const base::Context& ctx,
                                         const std::string& name) override;

 private:
  base::Time now() const;
  std::shared_ptr<StaticFileInfo> folderInfo(std::string_view name) const;
  // The name with "/<StaticRoot>" cut off, and whether what is left is the root.
  std::pair<std::string, bool> trimStaticRoot(const std::string& name) const;
  const Child* childFor(const std::string& rest) const;
};

}  // namespace drive::driveimpl::shared
