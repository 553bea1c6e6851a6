// Driving h2load from a benchmark: a shell command's output, and the request rate of one run.
#pragma once

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

namespace bench {

// The output (stdout and stderr) of cmd run by sh.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// Requests per second that h2load reports for requests to url with the extra flags (on up to
// four threads), or 0 (with h2load's output on stderr) when a request failed or, with proto
// given, the run used another application protocol.
inline double H2load(const std::string& flags, const std::string& url, int requests,
                     const std::string& proto = "") {
  const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency() / 2));
  const std::string out = Shell("timeout 120 h2load " + flags + " -n " + std::to_string(requests) +
                                " -t " + std::to_string(threads) + " " + url);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(finished in [0-9.]+m?s, ([0-9.]+) req/s)")) ||
      out.find(std::to_string(requests) + " succeeded") == std::string::npos ||
      (!proto.empty() && out.find("Application protocol: " + proto) == std::string::npos)) {
    std::fprintf(stderr, "h2load against %s failed:\n%s\n", url.c_str(), out.c_str());
    return 0;
  }
  return std::stod(m[1]);
}

}  // namespace bench
