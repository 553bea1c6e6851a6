// The firewall tweaker's apply task, its netsh runs and the parent side of the kill-switch child.
#include "wgengine/router/osrouter/firewall.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/format.h"
#include "util/backoff/backoff.h"
#include "winapi/errors.h"
#include "winapi/knownfolders.h"

namespace wgengine::router::osrouter {

namespace {

bool wantsKillswitch(const Prefixes& routes) {
  if (!routes) return false;
  for (const auto& p : *routes) {
    if (p.Bits() == 0) return true;
  }
  return false;
}

// An absent list and an empty one both permit nothing.
bool sameRoutes(const Prefixes& a, const Prefixes& b) {
  static const std::vector<base::netip::Prefix> none;
  return (a ? *a : none) == (b ? *b : none);
}

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

// A line longer than this is logged in pieces, so the child cannot make the reader grow without
// bound.
constexpr size_t kMaxChildLine = 64 * 1024;

// Logs the child's output line by line as "fw-child: %s" until the pipe ends; owns fd. A last
// piece without a line break is dropped.
void readChildOutput(int fd, types::logger::Logf logf) {
  char buf[4096];
  std::string line;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] != '\n' && line.size() < kMaxChildLine) {
        line += buf[i];
        continue;
      }
      if (std::string t = trimSpace(line); !t.empty()) logf("fw-child: %s", t);
      line.clear();
      if (buf[i] != '\n') line += buf[i];
    }
  }
  ::close(fd);
}

}  // namespace

std::string encodePermittedRoutes(const Prefixes& routes) {
  if (!routes) return "null\n";
  std::string out = "[";
  for (size_t i = 0; i < routes->size(); i++) {
    if (i > 0) out += ',';
    out += '"' + (*routes)[i].String() + '"';
  }
  return out + "]\n";
}

firewallTweaker::firewallTweaker(types::logger::Logf logf, winapi::GUID tunGUID)
    : logf_(types::logger::WithPrefix(std::move(logf), "firewall: ")), tunGUID_(tunGUID) {}

firewallTweaker::~firewallTweaker() {
  // Only reached once no apply task runs; a child left recorded sees the end of its input.
  if (fwProc_) stopChild();
}

void firewallTweaker::set(std::vector<std::string> local, const Prefixes& routes,
                          Prefixes localRoutes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (local.empty()) {
    logf_("marking for removal");
  } else {
    logf_("marking allowed %v", local);
  }
  wantLocal_ = std::move(local);
  localRoutes_ = std::move(localRoutes);
  wantKillswitch_ = wantsKillswitch(routes);
  if (running_) return;
  logf_("[v1] starting netsh task");
  running_ = true;
  std::thread([self = shared_from_this()] { self->doAsyncSet(); }).detach();
}

void firewallTweaker::doAsyncSet() {
  util::backoff::Backoff bo("win-firewall", logf_, base::Duration(60 * base::Second));
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (known_ && lastLocal_ == wantLocal_ && lastKillswitch_ == wantKillswitch_ &&
        sameRoutes(lastLocalRoutes_, localRoutes_)) {
      running_ = false;
      logf_("[v1] ending netsh task");
      cv_.notify_all();
      return;
    }
    std::vector<std::string> local = wantLocal_;
    bool killswitch = wantKillswitch_;
    bool clear = !known_ || !lastLocal_.empty() || local.empty();
    bool procRule = !didProcRule_;
    Prefixes routes = localRoutes_;
    lock.unlock();

    base::Error err = doSet(local, killswitch, clear, procRule, routes);
    if (err) logf_("set failed: %v", err);
    bo.BackOff(base::Background(), err);

    lock.lock();
    lastLocal_ = std::move(local);
    lastLocalRoutes_ = std::move(routes);
    lastKillswitch_ = killswitch;
    known_ = err == nullptr;
  }
}

base::Error firewallTweaker::doSet(const std::vector<std::string>& local, bool killswitch,
                                   bool clear, bool procRule, const Prefixes& allowedRoutes) {
  if (clear) {
    logf_("clearing Brackwood-In firewall rules...");
    auto [d, err] = runFirewall({"delete", "rule", "name=Brackwood-In", "dir=in"});
    (void)err;
    logf_("cleared Brackwood-In firewall rules in %v", d);
  }
  if (procRule) {
    logf_("deleting any prior Brackwood-Process rule...");
    if (auto [d, err] = runFirewall({"delete", "rule", "name=Brackwood-Process", "dir=in"}); !err) {
      logf_("removed old Brackwood-Process rule in %v", d);
    }
    if (auto exe = winapi::ExecutablePath(); !exe) {
      logf_("failed to find Executable for Brackwood-Process rule: %v", exe.error());
    } else {
      logf_("adding Brackwood-Process rule to allow UDP for %q ...", *exe);
      auto [d, err] = runFirewall({"add", "rule", "name=Brackwood-Process", "dir=in",
                                   "action=allow", "edge=yes", "program=" + *exe, "protocol=udp",
                                   "profile=any", "enable=yes"});
      if (err) {
        logf_("error adding Brackwood-Process rule: %v", err);
      } else {
        {
          std::lock_guard<std::mutex> lock(mu_);
          didProcRule_ = true;
        }
        logf_("added Brackwood-Process rule in %v", d);
      }
    }
  }
  for (const std::string& addr : local) {
    logf_("adding Brackwood-In rule to allow %v ...", addr);
    auto [d, err] = runFirewall({"add", "rule", "name=Brackwood-In", "dir=in", "action=allow",
                                 "localip=" + addr, "profile=private,domain", "enable=yes"});
    if (err) {
      logf_("error adding Brackwood-In rule to allow %v: %v", addr, err);
      return err;
    }
    logf_("added Brackwood-In rule to allow %v in %v", addr, d);
  }

  if (!killswitch) {
    if (fwProc_) stopChild();
    return nullptr;
  }
  if (!fwProc_) {
    if (base::Error err = startChild()) return err;
  }
  std::string value = encodePermittedRoutes(allowedRoutes);
  base::Error err = fwProc_->WriteStdin(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
  // A child that has ended can never take a value again: reap and forget it, so that the retry
  // starts a new one instead of failing on the same dead pipe for as long as the exit node stays.
  if (err) stopChild();
  return err;
}

base::Error firewallTweaker::startChild() {
  auto exe = winapi::ExecutablePath();
  if (!exe) return exe.error();
  winapi::Command cmd;
  cmd.path = *exe;
  cmd.args = {"/firewall", tunGUID_.String()};
  cmd.stdin_mode = winapi::Stdio::kPipe;
  cmd.stdout_mode = winapi::Stdio::kPipe;
  cmd.stderr_to_stdout = true;
  cmd.detached = true;
  auto proc = winapi::Process::Start(cmd);
  if (!proc) return proc.error();
  // The reader owns a descriptor of its own: it lives as long as the child writes, which may be
  // after this tweaker has forgotten the child.
  int out = ::dup((*proc)->StdoutFd());
  (*proc)->CloseStdout();
  if (out >= 0) {
    std::thread(readChildOutput, out, logf_).detach();
  } else {
    logf_("fw-child output: %v", winapi::MakeLinuxErrno(errno));
  }
  fwProc_ = std::move(*proc);
  return nullptr;
}

void firewallTweaker::stopChild() {
  fwProc_->CloseStdin();
  (void)fwProc_->Wait();
  fwProc_.reset();
}

std::pair<base::Duration, base::Error> firewallTweaker::runFirewall(
    std::vector<std::string> args) {
  base::Time start = base::Now();
  winapi::Command cmd;
  cmd.path = getNetshPath();
  cmd.args = {"advfirewall", "firewall"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stdin_mode = winapi::Stdio::kNull;
  cmd.stdout_mode = winapi::Stdio::kPipe;
  cmd.stderr_to_stdout = true;
  cmd.detached = true;
  base::Error err;
  std::string out;
  if (auto proc = winapi::Process::Start(cmd); !proc) {
    err = proc.error();
  } else {
    uint8_t buf[4096];
    for (;;) {
      auto n = (*proc)->ReadStdout(buf);
      if (!n || *n == 0) break;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
    if (base::Error werr = (*proc)->Wait()) err = base::Errorf("%w: %v", werr, out);
  }
  return {base::Since(start).Round(base::Millisecond), err};
}

const std::string& firewallTweaker::getNetshPath() {
  std::call_once(netshPathOnce_, [this] {
    netshPath_ = "netsh";
    std::string dir = winapi::KnownFolder("System");
    if (dir.empty()) {
      logf_("getNetshPath: error getting FOLDERID_System: %v",
            winapi::MakeErrno(winapi::ERROR_FILE_NOT_FOUND));
      return;
    }
    std::string candidate = dir + "/netsh.exe";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) {
      netshPath_ = candidate;
    } else if (errno != ENOENT) {
      logf_("getNetshPath: error checking for existence of %q: %v", candidate,
            winapi::MakeLinuxErrno(errno));
    }
  });
  return netshPath_;
}

bool firewallTweaker::WaitIdleForTest(base::Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::nanoseconds(d.Nanoseconds()), [&] { return !running_; });
}

pid_t firewallTweaker::ChildPidForTest() { return fwProc_ ? fwProc_->Pid() : 0; }

}  // namespace wgengine::router::osrouter
