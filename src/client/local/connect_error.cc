#include "client/local/connect_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "base/format.h"
#include "winapi/errors.h"

namespace client::local {

namespace {

// The contents of /proc/<pid>/<file> (at most 4 KiB); empty when unreadable.
std::string ReadProcFile(int dirfd, const char* pid, const char* file) {
  std::string path = base::Sprintf("%s/%s", pid, file);
  int fd = openat(dirfd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out(4096, '\0');
  ssize_t n = read(fd, out.data(), out.size());
  close(fd);
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

bool IsDaemonFile(std::string_view name) {
  if (name == kDaemonFileName) return true;
  constexpr std::string_view kExe = "ostreld.exe";
  if (name.size() != kExe.size()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != kExe[i]) return false;
  }
  return true;
}

bool PipeMissing(const base::Error& err) { return base::Is(err, winapi::ErrFileNotFound); }

}  // namespace

base::Result<std::vector<ProcessInfo>> ListProcesses() {
  int dirfd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0)
    return base::Unexpected(base::Errorf("open /proc: %w", winapi::MakeLinuxErrno(errno)));
  DIR* d = fdopendir(dirfd);
  if (d == nullptr) {
    int e = errno;
    close(dirfd);
    return base::Unexpected(base::Errorf("read /proc: %w", winapi::MakeLinuxErrno(e)));
  }
  std::vector<ProcessInfo> out;
  while (struct dirent* de = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(de->d_name, &end, 10);
    if (end == de->d_name || *end != '\0' || pid <= 0) continue;
    // A process may end while it is read: it is then left out.
    std::string cmdline = ReadProcFile(dirfd, de->d_name, "cmdline");
    std::string first = cmdline.substr(0, cmdline.find('\0'));
    std::string name;
    if (!first.empty()) {
      size_t slash = first.rfind('/');
      name = slash == std::string::npos ? first : first.substr(slash + 1);
    }
    if (name.empty()) {
      name = ReadProcFile(dirfd, de->d_name, "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
    }
    if (name.empty()) continue;
    out.push_back(ProcessInfo{int(pid), std::move(name)});
  }
  closedir(d);
  return out;
}

base::Error fixLarkspiredConnectErrorWith(const base::Error& err, const ProcessLister& list) {
  auto procs = list();
  if (!procs) {
    return base::NewError(
        "failed to connect to local Larkspired process and failed to enumerate processes while "
        "looking for it");
  }
  for (const ProcessInfo& p : *procs) {
    if (!IsDaemonFile(p.exe)) continue;
    return base::Errorf(
        "failed to connect to local larkspired (which appears to be running as %v, pid %v). Got "
        "error: %w",
        p.exe, p.pid, err);
  }
  if (PipeMissing(err)) {
    return base::NewError(
        "failed to connect to local larkspired process; is the Larkspire service running?");
  }
  return base::Errorf("failed to connect to local larkspired (no larkspired process found): %w",
                      err);
}

base::Error fixLarkspiredConnectErrorImpl(const base::Error& err) {
  return fixLarkspiredConnectErrorWith(err, ListProcesses);
}

}  // namespace client::local
