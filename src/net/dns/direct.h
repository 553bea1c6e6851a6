// The direct manager: points a Unix-style system at given name servers by writing its
// /etc/resolv.conf, saving the file it found first and putting it back when DNS is turned off.
// It works on a whole-file file system, so the same code edits the machine's own files and
// those of a system it reaches only through commands (a WSL distribution).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/reflect.h"
#include "base/sync.h"
#include "base/time.h"
#include "feature/feature.h"
#include "net/dns/config.h"
#include "types/logger/logger.h"

namespace health {
class Tracker;
struct Warnable;
}  // namespace health
namespace util::eventbus {
class Bus;
class Client;
template <class T>
class Publisher;
}  // namespace util::eventbus

namespace net::dns {

inline constexpr std::string_view resolvConf = "/etc/resolv.conf";
inline constexpr std::string_view backupConf = "/etc/resolv.pre-larkspire-backup.conf";

// A file system read and written whole; paths are absolute Unix paths. A missing file is
// reported with an error that isNotExist recognises.
class wholeFileFS {
 public:
  virtual ~wholeFileFS() = default;
  // The path under which an outside watcher sees path.
  virtual std::string ActualPath(std::string_view path) = 0;
  virtual base::Error Chmod(std::string_view path, mode_t mode) = 0;
  virtual base::Result<std::string> ReadFile(std::string_view path) = 0;
  virtual base::Error Remove(std::string_view path) = 0;
  // Renames oldPath to newPath, replacing newPath.
  virtual base::Error Rename(std::string_view oldPath, std::string_view newPath) = 0;
  // Whether path is a regular file.
  virtual base::Result<bool> Stat(std::string_view path) = 0;
  virtual base::Error Truncate(std::string_view path) = 0;
  // Creates or replaces path with data and mode.
  virtual base::Error WriteFile(std::string_view path, std::string_view data, mode_t mode) = 0;
};

// Whether err reports a missing file.
bool isNotExist(const base::Error& err);
// The error of a missing file at path, as op saw it.
base::Error notExistError(std::string_view op, std::string_view path);

// The machine's own file system, every path taken below prefix ("" for the root).
class directFS final : public wholeFileFS {
 public:
  explicit directFS(std::string prefix = "") : prefix_(std::move(prefix)) {}
  std::string ActualPath(std::string_view path) override;
  base::Error Chmod(std::string_view path, mode_t mode) override;
  base::Result<std::string> ReadFile(std::string_view path) override;
  base::Error Remove(std::string_view path) override;
  base::Error Rename(std::string_view oldPath, std::string_view newPath) override;
  base::Result<bool> Stat(std::string_view path) override;
  base::Error Truncate(std::string_view path) override;
  base::Error WriteFile(std::string_view path, std::string_view data, mode_t mode) override;

 private:
  std::string prefix_;
};

// Published when another program overwrote the managed resolv.conf.
struct TrampleDNS {
  base::Time LastTrample;
  int64_t TramplesInTimeout = 0;  // tramples in the current window, this one included
  LK_RECORD(TrampleDNS, LK_FIELD(LastTrample), LK_FIELD(TramplesInTimeout));
};

// "resolv-conf-overwritten": another program replaced the resolv.conf this system wrote.
extern const health::Warnable* const resolvConfOverwrittenWarnable;

// A watcher of file in dir: calls onChange on each change of it while ctx lives. Optional; a
// platform that watches files sets it at start.
extern feature::Hook<base::Error(const base::Context& ctx, std::string dir, std::string file,
                                 std::function<void()> onChange)>
    HookDNSWatchFile;

class directManager : public std::enable_shared_from_this<directManager> {
 public:
  ~directManager();
  directManager(const directManager&) = delete;
  directManager& operator=(const directManager&) = delete;

  // Writes a resolv.conf of cfg's name servers and search domains (saving the foreign file
  // first), or, for an empty cfg, puts the saved file back.
  base::Error SetDNS(const OSConfig& cfg);

  // The file system that holds resolv.conf.
  wholeFileFS& fs() const { return *fs_; }

  // Compares resolv.conf with what was written; reports and publishes a foreign change.
  void checkForFileTrample();

 private:
  friend std::shared_ptr<directManager> newDirectManagerOnFS(
      types::logger::Logf, std::shared_ptr<health::Tracker>, std::shared_ptr<util::eventbus::Bus>,
      std::shared_ptr<wholeFileFS>);
  directManager() = default;

  void setWant(std::optional<std::string> want);
  base::Error backupConfig();
  base::Result<bool> restoreBackup();
  base::Result<bool> ownedByLarkspire();
  base::Error rename(std::string_view oldPath, std::string_view newPath);
  // Writes data to path through fs: a temporary file beside it, then rename.
  base::Error atomicWriteFile(wholeFileFS& fs, std::string_view path, std::string_view data,
                              mode_t mode);
  void runFileWatcher();

  types::logger::Logf logf_;
  std::shared_ptr<health::Tracker> health_;
  std::shared_ptr<wholeFileFS> fs_;
  // Set after the first failed Rename: from then on renames copy and delete.
  bool renameBroken_ = false;
  // Tramples seen in the current window; the timer clears it on its own task.
  std::atomic<int64_t> trampleCount_{0};
  base::Clock* clock_ = &base::RealClock();
  base::Timer trampleTimer_;
  std::shared_ptr<util::eventbus::Client> eventClient_;
  std::shared_ptr<util::eventbus::Publisher<TrampleDNS>> trampleDNSPub_;
  base::Context ctx_;
  base::CancelFunc ctxClose_;
  std::thread watcher_;

  base::Mutex mu_;  // guards wantResolvConf_ and lastWarnContents_
  std::optional<std::string> wantResolvConf_;    // the text last written; none: not managing
  std::optional<std::string> lastWarnContents_;  // the foreign content already reported
};

// A direct manager over fs; health and bus may be null. With a bus it publishes TrampleDNS.
std::shared_ptr<directManager> newDirectManagerOnFS(types::logger::Logf logf,
                                                    std::shared_ptr<health::Tracker> health,
                                                    std::shared_ptr<util::eventbus::Bus> bus,
                                                    std::shared_ptr<wholeFileFS> fs);

// A direct manager of the machine's own /etc/resolv.conf.
std::shared_ptr<directManager> newDirectManager(types::logger::Logf logf,
                                                std::shared_ptr<health::Tracker> health,
                                                std::shared_ptr<util::eventbus::Bus> bus);

}  // namespace net::dns
