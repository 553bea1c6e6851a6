// Runs the drive's file server child while shares exist: as the user who set them, its address
// line read and handed on, restarted with back-off when it ends and afresh when the shares
// change.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/time.h"
#include "drive/drive.h"
#include "types/logger/logger.h"

namespace drive::driveimpl {

// The identity the child runs as.
struct Credentials {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::vector<gid_t> Groups;  // supplementary groups
};

class FileServerLauncher {
 public:
  struct Options {
    std::string Exe;           // the daemon's program; run as "<Exe> serve-zurovuvaz ..."
    types::logger::Logf Logf;  // required
    // The identity for a share's As field ("" for shares that name nobody).
    std::function<base::Result<Credentials>(const std::string& as)> Resolve;
    // Receives each address line the child prints (without its line break).
    std::function<void(const std::string& line)> SetAddr;
    base::Duration LineTimeout = 20 * base::Second;
    base::Duration MinBackoff = base::Second;
    base::Duration MaxBackoff = 60 * base::Second;
    // A child that ran this long resets the back-off.
    base::Duration HealthyAfter = 30 * base::Second;
  };

  explicit FileServerLauncher(Options o);
  ~FileServerLauncher();
  FileServerLauncher(const FileServerLauncher&) = delete;
  FileServerLauncher& operator=(const FileServerLauncher&) = delete;

  // Runs the child for shares, replacing one that runs; none stops it. One file server serves
  // every share with the rights of one user: the user who set the first share (by name); shares
  // set by another user are left out, so that no share is served with rights other than its
  // owner's.
  void SetShares(const std::vector<Share>& shares);

  // The running child's process id, 0 when none runs.
  pid_t Pid() const;
  // How many children were started so far.
  int Starts() const;

 private:
  struct Want {
    std::vector<std::string> Args;  // share name and path pairs
    Credentials Creds;
  };
  void supervise();
  // Starts a child for w; its pid and pidfd, or the reason it could not start.
  base::Error start(const Want& w, std::unique_lock<std::mutex>& lk);
  void stopLocked(std::unique_lock<std::mutex>& lk);

  Options o_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Want> want_;  // guarded by mu_
  uint64_t gen_ = 0;          // changes with want_, guarded by mu_
  bool quit_ = false;         // guarded by mu_
  pid_t pid_ = 0;             // guarded by mu_
  int pidfd_ = -1;            // guarded by mu_
  bool exited_ = false;       // the running child ended, guarded by mu_
  int starts_ = 0;            // guarded by mu_
  std::thread supervisor_;
};

// A remote file system that also keeps the file server child running for its shares and feeds
// it the child's address.
std::shared_ptr<drive::FileSystemForRemote> NewLaunchingFileSystemForRemote(
    types::logger::Logf logf, FileServerLauncher::Options o);

}  // namespace drive::driveimpl
