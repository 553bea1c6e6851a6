#include "net/dns/wsl.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/context.h"
#include "base/errno.h"
#include "base/format.h"
#include "net/dns/text_internal.h"
#include "winapi/knownfolders.h"
#include "winapi/process.h"
#include "winapi/sid.h"
#include "winapi/sysinfo.h"
#include "winapi/token.h"
#include "winapi/wtsapi.h"

namespace net::dns {

namespace {

constexpr uint32_t kNoConsoleSession = 0xFFFFFFFF;
constexpr base::Duration kListTimeout = 10 * base::Second;

// Feeds input to the child and collects its output streams until both end or the deadline
// passes (then the child is killed).
base::Error pump(winapi::Process& p, std::string_view input, std::string& out, std::string& errOut,
                 std::optional<base::Time> deadline) {
  int in = p.StdinFd();
  if (in >= 0) {
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    if (input.empty()) p.CloseStdin(), in = -1;
  }
  int fds[2] = {p.StdoutFd(), p.StderrFd()};
  std::string* sinks[2] = {&out, &errOut};
  char buf[4096];
  while (in >= 0 || fds[0] >= 0 || fds[1] >= 0) {
    pollfd pf[3];
    int n = 0;
    if (in >= 0) pf[n++] = {in, POLLOUT, 0};
    for (int fd : fds) {
      if (fd >= 0) pf[n++] = {fd, POLLIN, 0};
    }
    int timeoutMs = -1;
    if (deadline) {
      const base::Duration left = deadline->Sub(base::Now());
      if (left <= base::Duration()) {
        (void)p.Kill();
        return base::DeadlineExceeded;
      }
      timeoutMs = int(left / base::Millisecond) + 1;
    }
    const int r = ::poll(pf, nfds_t(n), timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::ErrnoErr(errno);
    for (int i = 0; i < n; i++) {
      if (pf[i].revents == 0) continue;
      if (pf[i].fd == in) {
        const ssize_t w = ::write(in, input.data(), input.size());
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (w < 0) {
          p.CloseStdin(), in = -1;  // the child stopped reading; its exit status tells
          continue;
        }
        input.remove_prefix(size_t(w));
        if (input.empty()) p.CloseStdin(), in = -1;
        continue;
      }
      const int k = pf[i].fd == fds[0] ? 0 : 1;
      const ssize_t got = ::read(fds[k], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[k] = -1;
        continue;
      }
      sinks[k]->append(buf, size_t(got));
    }
  }
  return nullptr;
}

}  // namespace

std::string wslExePath() { return winapi::KnownFolder("System") + "/wsl.exe"; }

base::Error wslRun(const wslCommand& c, std::string* stdoutOut) {
  const std::string path = wslExePath();
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  auto fail = [&](const base::Error& err) { return base::Errorf("wslRun(%v): %w", argv, err); };

  // As LocalSystem the command runs as the user at the console, when there is one.
  std::optional<winapi::Token> token;
  if (auto acct = winapi::LookupAccountSid(winapi::Token::Process().User());
      acct && acct->name == "SYSTEM") {
    const uint32_t session = winapi::WTSGetActiveConsoleSessionId();
    if (session != kNoConsoleSession) {
      auto t = winapi::WTSQueryUserToken(session);
      if (!t) return fail(t.error());
      token = *t;
    }
  }

  // Windows starts it with CREATE_NO_WINDOW; a child here has no window to hide.
  winapi::Command cmd;
  cmd.path = path;
  cmd.args = c.args;
  cmd.stdin_mode = c.stdinData ? winapi::Stdio::kPipe : winapi::Stdio::kNull;
  cmd.stdout_mode = winapi::Stdio::kPipe;
  cmd.stderr_to_stdout = c.combined;
  cmd.stderr_pipe = !c.combined;
  auto p = winapi::Process::Start(cmd);
  if (!p) return fail(p.error());
  std::optional<base::Time> deadline;
  if (c.timeout > base::Duration()) deadline = base::Now().Add(c.timeout);
  std::string out, errText;
  base::Error err = pump(**p, c.stdinData.value_or(""), out, errText, deadline);
  base::Error waitErr = (*p)->Wait();
  if (!err) err = waitErr;
  if (stdoutOut) *stdoutOut = std::move(out);
  if (!err) return nullptr;
  if (std::string_view e = trimSpace(errText); !e.empty()) err = base::Errorf("%w: %s", err, e);
  return fail(err);
}

std::pair<std::string, base::Error> wslCombinedOutput(wslCommand cmd) {
  cmd.combined = true;
  std::string out;
  base::Error err = wslRun(cmd, &out);
  return {maybeUnUTF16(out), err};
}

base::Result<std::vector<std::string>> wslDistros() {
  wslCommand list;
  list.args = {"-l"};
  list.timeout = kListTimeout;
  auto [out, err] = wslCombinedOutput(list);
  if (err) return base::Unexpected(base::Errorf("%v: %q", err, out));
  std::vector<std::string> names;
  std::string_view rest = out;
  bool header = true;
  while (!rest.empty()) {
    const size_t nl = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(std::min(nl + 1, rest.size()));
    if (std::exchange(header, false)) continue;
    line = trimSpace(line);
    if (line.ends_with(" (Default)")) line.remove_suffix(std::string_view(" (Default)").size());
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

// --- a distribution's file system ---

namespace {

// Exit status 1 of the command inside the distribution.
bool exitedWith1(const base::Error& err) {
  const auto* e = base::As<winapi::ExitError>(err);
  return e && e->ExitCode() == 1;
}

std::string bits(mode_t mode) { return base::Sprintf("%04o", unsigned(mode)); }

}  // namespace

wslCommand wslFS::cmd(std::vector<std::string> words) const {
  wslCommand c;
  c.args = {"-u", user, "-d", distro, "-e"};
  c.args.insert(c.args.end(), std::make_move_iterator(words.begin()),
                std::make_move_iterator(words.end()));
  return c;
}

base::Result<bool> wslFS::Stat(std::string_view path) {
  base::Error err = wslRun(cmd({"test", "-f", std::string(path)}));
  if (!err) return true;
  if (exitedWith1(err)) return base::Unexpected(notExistError("stat", path));
  return base::Unexpected(err);
}

base::Result<std::string> wslFS::ReadFile(std::string_view path) {
  // Standard output only: wsl.exe prints its own warnings on standard error, and they must
  // not become part of the file (they end the error text instead).
  std::string out;
  base::Error err = wslRun(cmd({"cat", "--", std::string(path)}), &out);
  if (!err) return out;
  if (exitedWith1(err)) return base::Unexpected(notExistError("open", path));
  return base::Unexpected(err);
}

base::Error wslFS::WriteFile(std::string_view path, std::string_view data, mode_t mode) {
  wslCommand c = cmd({"tee", "--", std::string(path)});
  c.stdinData = std::string(data);
  if (base::Error err = wslRun(c)) return err;  // tee's copy of the input is dropped
  return Chmod(path, mode);
}

base::Error wslFS::Chmod(std::string_view path, mode_t mode) {
  return wslRun(cmd({"chmod", "--", bits(mode), std::string(path)}));
}

base::Error wslFS::Rename(std::string_view oldPath, std::string_view newPath) {
  return wslRun(cmd({"mv", "--", std::string(oldPath), std::string(newPath)}));
}

base::Error wslFS::Remove(std::string_view path) {
  return wslRun(cmd({"rm", "--", std::string(path)}));
}

base::Error wslFS::Truncate(std::string_view path) { return WriteFile(path, "", 0644); }

// --- the updater ---

base::Error wslManager::SetDNS(const OSConfig& cfg) {
  auto distros = wslDistros();
  if (!distros) return distros.error();
  if (distros->empty()) return nullptr;
  std::map<std::string, std::shared_ptr<directManager>> managers;
  for (const std::string& d : *distros) {
    managers[d] = newDirectManagerOnFS(logf, health, nullptr, std::make_shared<wslFS>("root", d));
  }
  if (!cfg.IsZero() && setWSLConf(managers)) {
    // WSL reads wsl.conf when a distribution starts.
    wslCommand shutdown;
    shutdown.args = {"--shutdown"};
    auto [out, err] = wslCombinedOutput(shutdown);
    if (err) logf("WSL SetDNS shutdown: %v: %s", err, out);
  }
  for (const auto& [name, m] : managers) {
    if (base::Error err = m->SetDNS(cfg)) logf("WSL(%q) SetDNS: %v", name, err);
  }
  return nullptr;
}

bool wslManager::setWSLConf(const std::map<std::string, std::shared_ptr<directManager>>& managers) {
  constexpr std::string_view kWSLConf = "/etc/wsl.conf";
  bool changed = false;
  for (const auto& [name, m] : managers) {
    auto b = m->fs().ReadFile(kWSLConf);
    if (!b && !isNotExist(b.error())) {
      logf("WSL(%q) wsl.conf: read: %v", name, b.error());
      continue;
    }
    std::string text = b ? std::move(*b) : std::string();
    const auto ini = parseIni(text);
    if (auto net = ini.find("network");
        net != ini.end() && net->second.contains("generateResolvConf")) {
      continue;
    }
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += wslConfBlock;
    if (base::Error err = m->fs().WriteFile(kWSLConf, text, 0644)) {
      logf("WSL(%q) wsl.conf: write: %v", name, err);
      continue;
    }
    changed = true;
  }
  return changed;
}

}  // namespace net::dns
