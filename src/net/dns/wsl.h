// WSL DNS: points every installed WSL distribution at the given name servers by writing its
// /etc/resolv.conf through a direct manager, after turning off WSL's own generation of that
// file in /etc/wsl.conf. Each file operation inside a distribution runs one command there
// through wsl.exe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/time.h"
#include "net/dns/config.h"
#include "net/dns/direct.h"
#include "types/logger/logger.h"

namespace health {
class Tracker;
}

namespace net::dns {

// The block appended to /etc/wsl.conf so that WSL leaves resolv.conf alone.
inline constexpr std::string_view wslConfBlock =
    "# added by brackwood\n[network]\ngenerateResolvConf = false\n";

// A prepared wsl.exe command.
struct wslCommand {
  std::vector<std::string> args;       // after the program name
  std::optional<std::string> stdinData;  // none: no input
  base::Duration timeout{};            // 0: none
  // Collect standard output and standard error together (else only standard output, with
  // standard error kept for the error text).
  bool combined = false;
};

// The path of wsl.exe: the System folder's.
std::string wslExePath();

// Runs cmd to completion, as the console user when the daemon runs as LocalSystem and someone
// is at the console. stdoutOut receives the output (both streams when cmd.combined). A failure
// is "wslRun([args]): <error>", and for a command that printed on standard error that text
// ends the error.
base::Error wslRun(const wslCommand& cmd, std::string* stdoutOut = nullptr);
// Runs cmd with both output streams collected: the output, decoded from UTF-16 when it is
// that, and the error of a failed run.
std::pair<std::string, base::Error> wslCombinedOutput(wslCommand cmd);
// The installed distributions, by "wsl.exe -l" (10 s at most).
base::Result<std::vector<std::string>> wslDistros();

// A distribution's file system, reached through one command per operation as user.
class wslFS final : public wholeFileFS {
 public:
  wslFS(std::string user, std::string distro) : user(std::move(user)), distro(std::move(distro)) {}

  std::string ActualPath(std::string_view path) override { return std::string(path); }
  base::Error Chmod(std::string_view path, mode_t mode) override;
  base::Result<std::string> ReadFile(std::string_view path) override;
  base::Error Remove(std::string_view path) override;
  base::Error Rename(std::string_view oldPath, std::string_view newPath) override;
  base::Result<bool> Stat(std::string_view path) override;
  base::Error Truncate(std::string_view path) override;
  base::Error WriteFile(std::string_view path, std::string_view data, mode_t mode) override;

  // The wsl.exe command that runs words in the distribution, without a shell.
  wslCommand cmd(std::vector<std::string> words) const;

  std::string user;  // "root"
  std::string distro;
};

class wslManager {
 public:
  wslManager(types::logger::Logf logf, std::shared_ptr<health::Tracker> health)
      : logf(std::move(logf)), health(std::move(health)) {}

  // Applies cfg to every distribution; only listing them can fail it.
  base::Error SetDNS(const OSConfig& cfg);
  bool SupportsSplitDNS() { return false; }
  base::Error Close() { return SetDNS(OSConfig{}); }

  // Adds the block to each distribution's /etc/wsl.conf that does not set generateResolvConf;
  // whether any file changed.
  bool setWSLConf(const std::map<std::string, std::shared_ptr<directManager>>& managers);

  types::logger::Logf logf;
  std::shared_ptr<health::Tracker> health;
};

}  // namespace net::dns
