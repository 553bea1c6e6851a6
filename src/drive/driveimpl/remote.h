// The daemon's side of serving its shares to peers: the permission gate of the peer API's
// drive path and the proxy from there, through one composite child per share, to the file
// server child's loopback address.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "drive/drive.h"
#include "drive/driveimpl/compositedav/compositedav.h"
#include "types/logger/logger.h"

namespace drive::driveimpl {

class FileSystemForRemote final : public drive::FileSystemForRemote {
 public:
  explicit FileSystemForRemote(types::logger::Logf logf);
  ~FileSystemForRemote() override;

  // The address for shares without one of their own.
  void SetFileServerAddr(const std::string& addr) override;
  // The address of the file server that serves shares ("" drops theirs).
  void SetShareFileServerAddr(const std::vector<std::string>& shares, const std::string& addr);
  void SetShares(const std::vector<Share>& shares) override;
  void ServeHTTPWithPerms(const Permissions& perms, base::http::ResponseWriter& w,
                          base::http::Request& r) override;
  base::Error Close() override;

  // The token and address of the file server that serves a share (its own, else the one for
  // every share): "unknown share %v", "unable to determine address for share %v", "invalid
  // address for share %v".
  base::Result<std::pair<std::string, std::string>> TokenAndAddr(const std::string& share) const;

 private:
  std::shared_ptr<compositedav::Child> newChild(const std::string& share);

  types::logger::Logf logf_;
  mutable std::shared_mutex mu_;
  std::string fileServerTokenAndAddr_;                          // guarded by mu_
  std::map<std::string, std::string, std::less<>> shareAddrs_;  // by share name, guarded by mu_
  std::vector<Share> shares_;                                   // sorted by name, guarded by mu_
  std::map<std::string, std::shared_ptr<compositedav::Child>, std::less<>>
      children_;  // guarded by mu_
  // Lets the children's dialers outlive this file system without reaching into it.
  std::shared_ptr<FileSystemForRemote*> self_;
};

// The file system the daemon keeps in its DriveForRemote slot.
std::shared_ptr<drive::FileSystemForRemote> NewFileSystemForRemote(types::logger::Logf logf);

}  // namespace drive::driveimpl
