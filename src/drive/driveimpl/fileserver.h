// The drive file server: a loopback WebDAV server that serves each share's folder below a
// secret first path level, run as a process of its own; and the name-normalising file system
// its shares are served through.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/net/conn.h"
#include "xnet/webdav/webdav.h"

namespace drive::driveimpl {

// How many infinite-depth listings a file server walks at once, for all peers together.
inline constexpr int kMaxDeepWalks = 16;

// Finds existing names that differ from the asked one only in Unicode normalisation: a
// decomposed name reaches the file stored composed, and the other way round. A name with no
// such twin is passed on as it came.
class NormalizingFS final : public xnet::webdav::FileSystem,
                            public xnet::webdav::OpenChecker,
                            public xnet::webdav::EntryStater {
 public:
  explicit NormalizingFS(std::shared_ptr<xnet::webdav::FileSystem> fs) : fs_(std::move(fs)) {}
  base::Error Mkdir(const base::Context& ctx, const std::string& name, uint32_t perm) override;
  base::Result<xnet::webdav::FilePtr> OpenFile(const base::Context& ctx, const std::string& name,
                                               int flags, uint32_t perm) override;
  base::Error RemoveAll(const base::Context& ctx, const std::string& name) override;
  base::Error Rename(const base::Context& ctx, const std::string& oldName,
                     const std::string& newName) override;
  base::Result<xnet::webdav::FileInfoPtr> Stat(const base::Context& ctx,
                                               const std::string& name) override;
  // The wrapped file system's check and entry lookup, when it has them (a listed entry's name
  // is the stored one: nothing to normalise).
  base::Error CheckOpen(const base::Context& ctx, const std::string& name,
                        const xnet::webdav::FileInfo& fi) override;
  base::Result<xnet::webdav::FileInfoPtr> StatEntry(const base::Context& ctx,
                                                    xnet::webdav::File& folder,
                                                    const std::string& name,
                                                    std::string_view entry) override;

  // The name to use for name.
  std::string Resolve(const base::Context& ctx, const std::string& name);

 private:
  std::shared_ptr<xnet::webdav::FileSystem> fs_;
};

class FileServer {
 public:
  // Listens on 127.0.0.1 with a port the system picks, below a fresh secret token. Errors:
  // "listen: ...".
  static base::Result<std::unique_ptr<FileServer>> New();
  ~FileServer();

  // "<token>|<address>", the line the file server child prints.
  std::string Addr() const;
  // Replaces every share: name -> folder.
  void SetShares(const std::map<std::string, std::string>& shares);
  // Token check, then the share's WebDAV handler with the path below the share.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r);
  // Serves on the listener, with bounds on connections, header sizes and idle time, until
  // Close.
  base::Error Serve();
  base::Error Close();

 private:
  FileServer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string token_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<xnet::webdav::Handler>, std::less<>> shares_;  // by mu_
};

}  // namespace drive::driveimpl
