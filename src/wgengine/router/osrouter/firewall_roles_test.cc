// The roles this test binary takes when the router starts it as its kill-switch child, or when a
// test starts it as a daemon of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/format.h"
#include "wf/wf.h"
#include "wgengine/router/osrouter/firewall_testutil_test.h"
#include "wgengine/router/osrouter/osrouter.h"
#include "wireguard/tun/native.h"

namespace wgengine::router::osrouter {
namespace {

void appendLine(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << "\n";
}

// Lines on standard error without date or time, as the child writes them.
types::logger::Logf stderrLog() {
  return [](std::string_view format, std::span<const types::logger::Arg> args) {
    std::string line = types::logger::FormatLine(format, args);
    if (!line.ends_with('\n')) line += '\n';
    [[maybe_unused]] ssize_t n = write(2, line.data(), line.size());
  };
}

// The stand-in child: records its arguments and each line it reads, writes on both streams, and
// ends at the end of its input as the real child does.
[[noreturn]] void fakeChild(const std::string& dir, const std::vector<std::string>& args) {
  std::string rec = base::Sprintf("%s/child-%d", dir, getpid());
  appendLine(rec, "start " + args[1] + " " + args[2]);
  std::cout << "stand-in child ready" << std::endl;
  std::cerr << "  stand-in child on stderr \t" << std::endl;
  for (std::string line; std::getline(std::cin, line);) appendLine(rec, "got " + line);
  appendLine(rec, "eof");
  std::cerr << "parent process died or requested exit, exiting (EOF)\nunfinished" << std::flush;
  std::_Exit(1);
}

// A daemon of its own in the current namespace: a tunnel named args[2] whose router gets both
// default routes, the local address 100.64.0.1/32 and the permitted route args[3]; it prints
// "ready" and lives for at most two minutes.
[[noreturn]] void daemonRole(const std::vector<std::string>& args) {
  auto d = wireguard::tun::CreateTUNWithRequestedGUID(args[2], nullptr, 1280);
  if (!d) {
    std::cerr << "tun: " << d.error().String() << std::endl;
    std::_Exit(2);
  }
  NewOpts opts;
  opts.Logf = stderrLog();
  opts.Tun = std::shared_ptr<wireguard::tun::Device>(std::move(*d));
  auto r = newUserspaceRouter(opts);
  if (!r) std::_Exit(3);
  (void)(*r)->Up();
  Config cfg;
  cfg.LocalAddrs = {*base::netip::ParsePrefix("100.64.0.1/32")};
  cfg.Routes = {*base::netip::ParsePrefix("0.0.0.0/0"), *base::netip::ParsePrefix("::/0")};
  cfg.LocalRoutes = {*base::netip::ParsePrefix(args[3])};
  (void)(*r)->Set(&cfg);
  std::cout << "ready" << std::endl;
  std::this_thread::sleep_for(std::chrono::minutes(2));
  std::_Exit(0);
}

class Roles : public ::testing::Environment {
 public:
  void SetUp() override {
    std::ifstream f("/proc/self/cmdline");
    std::vector<std::string> args;
    for (std::string a; std::getline(f, a, '\0');) args.push_back(a);
    if (args.size() == 3 && args[1] == "/firewall") {
      if (const char* dir = std::getenv(kFakeChildEnv)) fakeChild(dir, args);
      std::_Exit(wf::RunKillswitchChild(args[2], 0, stderrLog()));
    }
    if (args.size() == 4 && args[1] == "osrouter-daemon-role") daemonRole(args);
  }
};
[[maybe_unused]] const auto* kRoles = ::testing::AddGlobalTestEnvironment(new Roles);

}  // namespace
}  // namespace wgengine::router::osrouter
