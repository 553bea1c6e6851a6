// Runs the drive's file server children while shares exist: one per user who set shares, each
// as that user serving that user's shares, its address line read and handed on, restarted with
// back-off when it ends and afresh when its shares change.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/sync.h"
#include "base/time.h"
#include "drive/drive.h"
#include "types/logger/logger.h"

namespace drive::driveimpl {

// The identity a child runs as.
struct Credentials {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::vector<gid_t> Groups;  // supplementary groups
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

class FileServerLauncher {
 public:
  struct Options {
    std::string Exe;           // the daemon's program; run as "<Exe> serve-zurovuvaz ..."
    types::logger::Logf Logf;  // required
    // The identity for a share's As field (an account name, never empty).
    std::function<base::Result<Credentials>(const std::string& as)> Resolve;
    // Receives each address line a child prints (without its line break) with the names of the
    // shares that child serves; an empty line when the child stops.
    std::function<void(const std::vector<std::string>& shares, const std::string& line)> SetAddr;
    base::Duration LineTimeout = 20 * base::Second;
    base::Duration MinBackoff = base::Second;
    base::Duration MaxBackoff = 60 * base::Second;
    // A child that ran this long resets the back-off.
    base::Duration HealthyAfter = 30 * base::Second;
    // How long a child may take to end after SIGTERM before it gets SIGKILL.
    base::Duration StopTimeout = 5 * base::Second;
  };

  explicit FileServerLauncher(Options o);
  ~FileServerLauncher();
  FileServerLauncher(const FileServerLauncher&) = delete;
  FileServerLauncher& operator=(const FileServerLauncher&) = delete;

  // Runs one child per user named in the shares' As fields, serving that user's shares with
  // that user's rights: a child whose shares changed is replaced, one whose user has no shares
  // left is stopped. Shares that name nobody, or a user without an identity, are not served.
  void SetShares(const std::vector<Share>& shares);

  // The process id of the child that serves as's shares, 0 when none runs.
  pid_t Pid(const std::string& as) const;
  // How many children were started so far.
  int Starts() const;

 private:
  // What one user's child runs.
  struct Want {
    std::vector<std::string> Names;  // the share names, sorted
    std::vector<std::string> Args;   // share name and path pairs
    Credentials Creds;
    friend bool operator==(const Want&, const Want&) = default;
  };
  struct Child;
  void supervise();
  // Aligns the children with want.
  void reconcile(std::map<std::string, Want> want, base::Time now);
  // Starts c's child; false when it could not start (c's next try is then set).
  bool start(Child& c, base::Time now);
  // Sends c's child SIGTERM; failed lengthens the back-off before its next start.
  void beginStop(Child& c, base::Time now, bool failed);
  // Reads what c's child printed so far; hands on its address line once complete.
  void readAddr(Child& c, base::Time now);
  // Whether c's child has ended; reaps it when it has.
  bool reap(Child& c, base::Time now);
  // Stops every child, waiting for each to end.
  void stopAll();
  void wake();

  Options o_;
  int wake_ = -1;  // an eventfd that SetShares and the destructor write to
  mutable base::Mutex mu_;
  std::map<std::string, Want> want_;   // by user, guarded by mu_
  uint64_t gen_ = 0;                   // changes with want_, guarded by mu_
  bool quit_ = false;                  // guarded by mu_
  std::map<std::string, pid_t> pids_;  // the running children by user, guarded by mu_
  int starts_ = 0;                     // guarded by mu_
  // The children by user; the supervisor's own.
  std::map<std::string, std::unique_ptr<Child>> children_;
  std::thread supervisor_;
};

// A remote file system that also keeps the file server children running for its shares and
// feeds it each child's address.
std::shared_ptr<drive::FileSystemForRemote> NewLaunchingFileSystemForRemote(
    types::logger::Logf logf, FileServerLauncher::Options o);

}  // namespace drive::driveimpl
