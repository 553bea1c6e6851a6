// ping: "ping [-n count] [-w timeout] target" with Windows' output lines and exit codes, run on
// iputils' ping. The exit code is 0 when any reply came back (also "Destination host
// unreachable" from a router, as on Windows), else 1.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

constexpr int kDataBytes = 32;  // Windows' default payload

void usage() {
  std::puts("\nUsage: ping [-n count] [-w timeout] target_name\n\n"
            "Options:\n"
            "    -n count       Number of echo requests to send.\n"
            "    -w timeout     Timeout in milliseconds to wait for each reply.");
}

bool parseCount(std::string_view s, long& out, long min, long max) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= min && out <= max;
}

// The value of "key=" in line, up to the next blank; empty when absent.
std::string_view field(std::string_view line, std::string_view key) {
  size_t i = line.find(key);
  if (i == std::string_view::npos) return {};
  std::string_view v = line.substr(i + key.size());
  return v.substr(0, v.find(' '));
}

// Runs argv with stdout and stderr into one pipe; returns the exit status (-1: not run).
int run(const std::vector<std::string>& args, std::string& out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int err = -1;
  for (const char* path : {"/usr/bin/ping", "/bin/ping"}) {
    err = posix_spawn(&pid, path, &fa, nullptr, argv.data(), environ);
    if (err == 0) break;
  }
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    return -1;
  }
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Windows' round-trip text: "time<1ms" below a millisecond, else "time=Nms".
std::string timeText(double ms) {
  if (ms < 1) return "time<1ms";
  return "time=" + std::to_string(long(std::lround(ms))) + "ms";
}

}  // namespace

int main(int argc, char** argv) {
  long count = 4, timeoutMs = 4000;
  std::string target;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "-n" || a == "-w") {
      if (i + 1 >= argc) {
        std::printf("Value must be supplied for option %s.\n", argv[i]);
        usage();
        return 1;
      }
      long& v = a == "-n" ? count : timeoutMs;
      if (!parseCount(argv[++i], v, a == "-n" ? 1 : 0, 4294967295L)) {
        std::printf("Bad value for option %s, valid range is from %d to 4294967295.\n",
                    std::string(a).c_str(), a == "-n" ? 1 : 0);
        return 1;
      }
    } else if (a.starts_with("-") || a.starts_with("/")) {
      std::printf("Bad option %s.\n", argv[i]);
      usage();
      return 1;
    } else if (target.empty()) {
      target = a;
    } else {
      std::printf("Bad parameter %s.\n", argv[i]);
      return 1;
    }
  }
  if (target.empty()) {
    usage();
    return 1;
  }

  // The target is one argument of its own ("--" first), never an option or shell text.
  char wait[32];
  std::snprintf(wait, sizeof wait, "%g", double(timeoutMs) / 1000);
  std::string out;
  int rc = run({"ping", "-n", "-c", std::to_string(count), "-W", wait, "-s",
                std::to_string(kDataBytes), "--", target},
               out);
  if (rc < 0) {
    std::puts("PING: transmit failed. General failure.");
    return 1;
  }

  std::string ip;
  bool v6 = false;
  long sent = 0, received = 0, errors = 0, replies = 0;
  double minMs = 0, maxMs = 0, sumMs = 0;
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    std::string_view line(out.data() + pos, (nl == std::string::npos ? out.size() : nl) - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    if (line.starts_with("PING ")) {
      // "PING name (ip) 32(60) bytes of data." / "PING name(ip) 32 data bytes"
      size_t o = line.find('('), c = line.find(')');
      if (o != std::string_view::npos && c > o) ip = line.substr(o + 1, c - o - 1);
      v6 = ip.find(':') != std::string::npos;
      std::printf("\nPinging %s with %d bytes of data:\n", ip.c_str(), kDataBytes);
    } else if (size_t f = line.find(" bytes from "); f != std::string_view::npos) {
      std::string_view from = line.substr(f + 12);
      from = from.substr(0, from.find(": "));
      double ms = std::strtod(std::string(field(line, "time=")).c_str(), nullptr);
      minMs = replies == 0 ? ms : std::min(minMs, ms);
      maxMs = std::max(maxMs, ms);
      sumMs += ms;
      replies++;
      if (v6) {
        std::printf("Reply from %.*s: %s\n", int(from.size()), from.data(), timeText(ms).c_str());
      } else {
        std::printf("Reply from %.*s: bytes=%d %s TTL=%.*s\n", int(from.size()), from.data(),
                    kDataBytes, timeText(ms).c_str(), int(field(line, "ttl=").size()),
                    field(line, "ttl=").data());
      }
    } else if (line.starts_with("From ") && line.find("Unreachable") != std::string_view::npos) {
      std::string_view from = line.substr(5);
      from = from.substr(0, from.find(' '));
      std::printf("Reply from %.*s: Destination host unreachable.\n", int(from.size()),
                  from.data());
    } else if (line.find(" packets transmitted, ") != std::string_view::npos) {
      sent = std::strtol(line.data(), nullptr, 10);
      received = std::strtol(line.data() + line.find(", ") + 2, nullptr, 10);
      if (size_t e = line.find(", +"); e != std::string_view::npos) {
        errors = std::strtol(line.data() + e + 3, nullptr, 10);
      }
    } else if (line.starts_with("ping: ") && ip.empty()) {
      // iputils could not resolve or use the target.
      std::printf("Ping request could not find host %s. Please check the name and try again.\n",
                  target.c_str());
      return 1;
    }
  }
  if (ip.empty()) {
    std::puts("PING: transmit failed. General failure.");
    return 1;
  }
  for (long i = received + errors; i < sent; i++) std::puts("Request timed out.");
  // Unreachable answers count as received on Windows.
  long got = received + errors;
  std::printf("\nPing statistics for %s:\n    Packets: Sent = %ld, Received = %ld, Lost = %ld "
              "(%ld%% loss),\n",
              ip.c_str(), sent, got, sent - got, sent > 0 ? (sent - got) * 100 / sent : 0);
  if (replies > 0) {
    std::printf("Approximate round trip times in milli-seconds:\n"
                "    Minimum = %ldms, Maximum = %ldms, Average = %ldms\n",
                std::lround(minMs), std::lround(maxMs), std::lround(sumMs / double(replies)));
  }
  return got > 0 ? 0 : 1;
}
