// wsl.exe stand-in: see wsl.h.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "winapi/wsl/wsl.h"

namespace {

constexpr int kFailed = 255;  // the tool's own failure, apart from the command's exit status

int fail(const std::string& msg) {
  std::cerr << "wsl.exe: " << msg << "\n";
  return kFailed;
}

int run(const std::string& user, const std::string& distro, std::vector<char*> argv) {
  if (user != "root") return fail("only the user root is known: " + user);
  if (!winapi::wsl::ValidName(distro)) return fail("no distribution " + distro);
  const std::string etc = winapi::wsl::DistributionsDir() + "/" + distro + "/etc";
  if (access(etc.c_str(), F_OK) != 0) return fail("no distribution " + distro);
  if (std::ifstream warning(winapi::wsl::DistributionsDir() + "/warning"); warning) {
    std::cerr << warning.rdbuf() << std::flush;
  }
  if (geteuid() != 0) return fail("commands in a distribution run as root");
  if (unshare(CLONE_NEWNS) != 0) return fail(std::string("unshare: ") + strerror(errno));
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail(std::string("mount private: ") + strerror(errno));
  }
  if (mount(etc.c_str(), "/etc", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return fail(std::string("bind ") + etc + ": " + strerror(errno));
  }
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  return fail(std::string("exec ") + argv[0] + ": " + strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-l" || args[0] == "--list")) {
    const std::string out = winapi::wsl::ListOutput(winapi::wsl::Distributions());
    fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--shutdown") {
    std::ofstream log(winapi::wsl::DistributionsDir() + "/shutdowns", std::ios::app);
    log << "shutdown\n";
    return log.flush() ? 0 : fail("cannot record the shutdown");
  }
  // -u USER -d DISTRO -e COMMAND [ARG...]
  std::string user = "root", distro;
  int i = 1;
  for (; i < argc; i++) {
    const std::string a = argv[i];
    if ((a == "-u" || a == "--user") && i + 1 < argc) {
      user = argv[++i];
    } else if ((a == "-d" || a == "--distribution") && i + 1 < argc) {
      distro = argv[++i];
    } else if ((a == "-e" || a == "--exec") && i + 1 < argc) {
      return run(user, distro, std::vector<char*>(argv + i + 1, argv + argc));
    } else {
      break;
    }
  }
  return fail("usage: wsl.exe -l | --shutdown | -u USER -d DISTRIBUTION -e COMMAND [ARG...]");
}
