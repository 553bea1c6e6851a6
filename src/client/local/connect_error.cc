#include "client/local/connect_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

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

std::string PipeDialError::Message() const {
  return base::Sprintf("dial pipe %s: %v", file_, err_);
}

std::vector<int> ServingPIDs(const std::string& file) {
  // The inodes of the sockets listening (state 01, "unconnected") at that path.
  std::vector<std::string> inodes;
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string num, ref, proto, flags, type, st, inode, path;
    if (!(f >> num >> ref >> proto >> flags >> type >> st >> inode >> path)) continue;
    if (path == file && flags == "00010000") inodes.push_back("socket:[" + inode + "]");
  }
  std::vector<int> pids;
  if (inodes.empty()) return pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return pids;
  while (struct dirent* de = readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(de->d_name, &end, 10);
    if (end == de->d_name || *end != '\0' || pid <= 0) continue;
    const std::string fdDir = base::Sprintf("/proc/%d/fd", int(pid));
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // ended, or another user's
    bool holds = false;
    while (struct dirent* fe = readdir(fds)) {
      if (fe->d_name[0] == '.') continue;
      char target[64];
      const std::string link = fdDir + "/" + fe->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      for (const std::string& want : inodes) holds = holds || want == target;
      if (holds) break;
    }
    closedir(fds);
    if (holds) pids.push_back(int(pid));
  }
  closedir(d);
  return pids;
}

base::Error fixLarkspiredConnectErrorWith(const base::Error& err, const ProcessLister& list,
                                          const ServerLister& servers) {
  // The pipe this client dialled, when the error says; then only its servers count.
  const PipeDialError* pipe = base::As<PipeDialError>(err);
  std::vector<int> serving;
  if (pipe && servers) serving = servers(pipe->File());
  auto procs = list();
  if (!procs) {
    return base::NewError(
        "failed to connect to local Larkspired process and failed to enumerate processes while "
        "looking for it");
  }
  for (const ProcessInfo& p : *procs) {
    if (!IsDaemonFile(p.exe)) continue;
    if (pipe && std::find(serving.begin(), serving.end(), p.pid) == serving.end()) continue;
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
  return fixLarkspiredConnectErrorWith(err, ListProcesses, ServingPIDs);
}

}  // namespace client::local
