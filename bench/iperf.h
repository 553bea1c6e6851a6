// iperf3 between two network namespaces for the tunnel benchmarks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "testing/nettest/nettest.h"

namespace bench {

// The receiver's rate in bit/s of iperf3's JSON report (the sum over its streams); 0 when the
// report has none.
inline double IperfReceivedBps(const std::string& json) {
  const auto at = json.rfind("\"sum_received\"");
  if (at == std::string::npos) return 0;
  const auto bps = json.find("\"bits_per_second\":", at);
  if (bps == std::string::npos) return 0;
  return std::strtod(json.c_str() + bps + 18, nullptr);
}

// The receiver's rate in bit/s of a run of iperf3 from client to a one-off server in server
// listening on addr, with the given streams and seconds; 0 (with the output on stderr) when it
// fails. The client connects to dial when given (an address the path rewrites to addr).
inline double Iperf(const ::testing::nettest::Netns& server,
                    const ::testing::nettest::Netns& client, const std::string& addr, int streams,
                    int seconds = 3, const std::string& dial = "") {
  namespace nt = ::testing::nettest;
  auto srv = server.Start("exec iperf3 -s -1 -B " + addr);
  nt::Eventually([&] { return server.Run("ss -ltn | grep -q " + addr + ":5201").first == 0; },
                 5 * base::Second);
  const std::string to = dial.empty() ? addr : dial;
  auto [rc, out] = client.Run(
      base::Sprintf("timeout %d iperf3 -c %s -t %d -J -P %d", seconds + 27, to, seconds, streams));
  if (rc != 0) {
    std::fprintf(stderr, "iperf3 to %s failed: %s\n", to.c_str(), out.c_str());
    return 0;
  }
  return IperfReceivedBps(out);
}

}  // namespace bench
