// Test helpers that run Debian's tools (scapy under /usr/bin/python3, tshark) on packets.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "testing/tmpdir.h"

namespace net::packet::testing {

// Runs cmd with stdin fed from input; returns its stdout, or nullopt when it did not exit 0.
inline std::optional<std::string> RunWithInput(const std::string& cmd, const std::string& input) {
  ::testing::TmpName path("lkpkt-in-XXXXXX");
  int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  if (::write(fd, input.data(), input.size()) != ssize_t(input.size())) {
    ::close(fd);
    ::unlink(path);
    return std::nullopt;
  }
  ::close(fd);
  std::string full = cmd + " < " + path;
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  if (p) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  }
  int rc = p ? pclose(p) : -1;
  ::unlink(path);
  if (rc != 0) return std::nullopt;
  return out;
}

// A script in net/packet/testdata, found beside this header.
inline std::string ToolPath(const std::string& name) {
  // __FILE__ is relative to the build directory, the parent of LK_BINDIR, or absolute.
  std::string here = __FILE__;
  if (here[0] != '/') here = std::string(LK_BINDIR) + "/../" + here;
  return here.substr(0, here.rfind('/')) + "/testdata/" + name;
}

inline bool HaveScapy() {
  return std::system("/usr/bin/python3 -c 'import scapy.all' >/dev/null 2>&1") == 0;
}

inline std::string Hex(std::span<const uint8_t> b) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

inline std::vector<uint8_t> Unhex(std::string_view s) {
  std::vector<uint8_t> out;
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(v(s[i]) << 4 | v(s[i + 1])));
  return out;
}

// scapy's verdict on every checksum of each packet: "ok" or "bad <layers>", one per packet.
inline std::vector<std::string> ScapyChecksums(const std::vector<std::vector<uint8_t>>& pkts) {
  std::string in;
  for (auto& p : pkts) in += Hex(p) + "\n";
  auto out = RunWithInput("/usr/bin/python3 " + ToolPath("check_sums.py"), in);
  std::vector<std::string> lines;
  if (!out) return lines;
  size_t start = 0;
  while (start < out->size()) {
    size_t nl = out->find('\n', start);
    if (nl == std::string::npos) nl = out->size();
    lines.push_back(out->substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Writes packets as a raw-IP pcap (link type 101) for tshark; returns its path.
inline std::string WriteRawPcap(const std::vector<std::vector<uint8_t>>& pkts) {
  ::testing::TmpName path("lkpkt-XXXXXX.pcap");
  int fd = mkstemps(path, 5);
  ::close(fd);
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  u32(0xa1b2c3d4);
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(65535);
  u32(101);
  for (auto& p : pkts) {
    u32(0);
    u32(0);
    u32(uint32_t(p.size()));
    u32(uint32_t(p.size()));
    f.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
  }
  return path;
}

}  // namespace net::packet::testing
