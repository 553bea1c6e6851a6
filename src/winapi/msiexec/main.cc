// msiexec: the Windows Installer stand-in in the system folder.
//
//   msiexec.exe /i <package> /passive /norestart /l*v <log>
//
// Installs a package made by wixl: its files are extracted (msiextract) into a staging folder
// below the machine root and moved to their places there (<root>/Program Files/...). A
// Brackwood among them that is already installed is asked to quit (--quit) before its files
// are replaced, and the new one is started with --show afterwards. Only one installation runs
// at a time on the machine (a lock in the run folder).
//
// Exit codes (sent as the statuses of winapi/msi.h): 0 installed, 1602 interrupted (SIGINT or
// SIGTERM), 1603 a package that cannot be installed, 1618 another installation holds the lock, 1622
// the log cannot be written, 1639 another command line. LK_MSIEXEC_HOLD, for tests, names a FIFO
// read to its end before the package is touched, so that a test can act while the installation
// runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "winapi/knownfolders.h"
#include "winapi/msi.h"
#include "winapi/process.h"

namespace {

constexpr uint32_t kSuccess = 0, kUserExit = winapi::ERROR_INSTALL_USEREXIT,
                   kFailure = winapi::ERROR_INSTALL_FAILURE,
                   kInProgress = winapi::ERROR_INSTALL_ALREADY_RUNNING,
                   kLogFailure = winapi::ERROR_INSTALL_LOG_FAILURE,
                   kBadCommandLine = winapi::ERROR_INVALID_COMMAND_LINE;

volatile std::sig_atomic_t interrupted = 0;
void OnSignal(int) { interrupted = 1; }

int logFd = -1;

void Log(std::string_view text) {
  std::string line = "MSI (s) [" + base::Now().FormatRFC3339() + "]: ";
  line.append(text);
  line.push_back('\n');
  if (logFd >= 0 && write(logFd, line.data(), line.size()) < 0) {
    // Nothing more can be said about a log that fails mid-way.
  }
}

uint32_t Finish(uint32_t code, std::string_view why) {
  Log(why);
  Log("Product: Ostrel -- Installation operation completed with status " + std::to_string(code) +
      ".");
  return code;
}

// Reads the FIFO at path to its end; false when a signal ended the wait.
bool Hold(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != EINTR;
  char buf[64];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR && !interrupted) continue;
    break;
  }
  close(fd);
  return !interrupted;
}

bool IsCompoundFile(const std::string& path) {
  static const unsigned char kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[8];
  bool ok = read(fd, head, 8) == 8 && std::memcmp(head, kMagic, 8) == 0;
  close(fd);
  return ok;
}

// The files msiextract put below staging, as paths relative to it; false on its failure.
bool Extract(const std::string& pkg, const std::string& staging, std::vector<std::string>* out) {
  winapi::Command cmd;
  cmd.path = "msiextract";
  cmd.args = {"-C", staging, pkg};
  cmd.stdin_mode = winapi::Stdio::kNull;
  cmd.stderr_to_stdout = false;
  cmd.detached = false;
  auto p = winapi::Process::Start(cmd);
  if (!p) return false;
  std::string listing;
  char buf[4096];
  for (;;) {
    auto n = (*p)->ReadStdout(std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    if (!n || *n == 0) break;
    listing.append(buf, *n);
  }
  if ((*p)->Wait()) return false;
  for (size_t start = 0, end; start < listing.size(); start = end + 1) {
    end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string rel = listing.substr(start, end - start);
    if (rel.empty()) continue;
    if (rel[0] == '/' || ("/" + rel + "/").find("/../") != std::string::npos) return false;
    struct stat st;
    if (lstat((staging + "/" + rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out->push_back(std::move(rel));
  }
  return !out->empty();
}

bool IsBrackwood(const std::string& rel) {
  return rel == "Brackwood" || rel.ends_with("/Brackwood");
}

void RunTray(const std::string& path, const char* flag, bool wait) {
  if (access(path.c_str(), X_OK) != 0) return;
  winapi::Command cmd;
  cmd.path = path;
  cmd.args = {flag};
  cmd.stdin_mode = winapi::Stdio::kNull;
  cmd.stdout_mode = winapi::Stdio::kNull;
  auto p = winapi::Process::Start(cmd);
  if (!p) {
    Log("Could not start " + path + ": " + p.error().String());
    return;
  }
  if (wait) (*p)->Wait();
}

uint32_t Install(const std::string& pkg) {
  std::string root = winapi::Root();
  std::string lockPath = winapi::RunDir() + "/msiexec.lock";
  int lock = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) lock = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (lock < 0) return Finish(kFailure, "Cannot open the installer lock " + lockPath);
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    return Finish(kInProgress, "Another installation is in progress.");
  }
  Log("Installing package " + pkg);
  if (const char* hold = std::getenv("LK_MSIEXEC_HOLD"); hold && *hold && !Hold(hold)) {
    return Finish(kUserExit, "Installation interrupted.");
  }
  if (!IsCompoundFile(pkg))
    return Finish(kFailure, "The package is not a Windows Installer package.");

  std::string staging = root + "/.msiexec-XXXXXX";
  if (!mkdtemp(staging.data())) return Finish(kFailure, "Cannot make a staging folder.");
  std::vector<std::string> files;
  bool extracted = Extract(pkg, staging, &files);
  auto cleanup = [&] { std::system(("rm -rf '" + staging + "'").c_str()); };
  if (!extracted) {
    cleanup();
    return Finish(kFailure, "The package cannot be opened or holds no files.");
  }
  if (interrupted) {
    cleanup();
    return Finish(kUserExit, "Installation interrupted.");
  }
  for (const std::string& rel : files) {
    if (IsBrackwood(rel)) RunTray(root + "/" + rel, "--quit", true);
  }
  for (const std::string& rel : files) {
    std::string dst = root + "/" + rel;
    base::MkdirAll(dst.substr(0, dst.rfind('/')), 0755);
    // Windows runs any file; the installed ones get the mode that lets them run here.
    ::chmod((staging + "/" + rel).c_str(), 0755);
    if (rename((staging + "/" + rel).c_str(), dst.c_str()) != 0) {
      cleanup();
      return Finish(kFailure, "Cannot place " + dst + ": " + std::strerror(errno));
    }
    Log("File installed: " + dst);
  }
  cleanup();
  for (const std::string& rel : files) {
    if (IsBrackwood(rel)) RunTray(root + "/" + rel, "--show", false);
  }
  return Finish(kSuccess, "Installation completed successfully.");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto is = [](const std::string& a, std::string_view sw) { return base::EqualFoldASCII(a, sw); };
  if (args.size() != 6 || !is(args[0], "/i") || !is(args[2], "/passive") ||
      !is(args[3], "/norestart") || !is(args[4], "/l*v")) {
    return winapi::MsiExitStatus(kBadCommandLine);
  }
  logFd = open(args[5].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (logFd < 0) return winapi::MsiExitStatus(kLogFailure);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: a signal ends a wait
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  uint32_t code = Install(args[1]);
  close(logFd);
  return winapi::MsiExitStatus(code);
}
