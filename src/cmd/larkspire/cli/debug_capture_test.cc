// debug capture and debug portmap run through the frame against canned LocalAPI answers: the
// requests they send, where the capture goes (a file, a packet analyzer shim on PATH), their
// errors; and the dissector script decoding a capture with tshark.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/format.h"
#include "cmd/larkspire/cli/cannedapi_test.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/debug.h"
#include "testing/tmpdir.h"

namespace cmd::larkspire::cli {
namespace {

namespace fs = std::filesystem;
using cannedapi::answer;

// Runs args through the frame: the error text, or "".
std::string run(std::vector<std::string> args) {
  base::Error err = RunWithContext(base::Background(), std::move(args));
  return err ? err.String() : "";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A directory of the test's own, removed at the end; TMPDIR and PATH point into it while the
// test runs.
class CaptureCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::TmpName tmpl("capturecmd-XXXXXX");
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl.str();
    fs::create_directory(dir_ / "bin");
    fs::create_directory(dir_ / "tmp");
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    oldTmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    answer("debug-capture", 200, kPcap);
    cannedapi::clearCalls();
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    setenv("TMPDIR", oldTmp_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Puts an executable "wireshark" running body on PATH.
  void Shim(const std::string& body) {
    const fs::path p = dir_ / "bin" / "wireshark";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // The temporary files the command left behind.
  size_t leftInTmp() const {
    return size_t(std::distance(fs::directory_iterator(dir_ / "tmp"), fs::directory_iterator()));
  }

  static constexpr const char* kPcap = "\xd4\xc3\xb2\xa1 stands for the stream";
  fs::path dir_;
  std::string oldPath_, oldTmp_;
};

TEST_F(CaptureCmd, ToAFileOrItsError) {
  const fs::path file = dir_ / "out.pcap";
  std::ofstream(file) << "an older and longer capture, truncated";
  EXPECT_EQ(run({"debug", "capture", "-o", file.string()}), "");
  EXPECT_EQ(readFile(file), kPcap);

  // The stream is opened first; the missing directory fails after that.
  cannedapi::clearCalls();
  const fs::path missing = dir_ / "nodir" / "x.pcap";
  EXPECT_EQ(run({"debug", "capture", "-o", missing.string()}),
            "open " + missing.string() + ": no such file or directory");
  EXPECT_EQ(cannedapi::routesCalled(), std::vector<std::string>{"debug-capture"});

  // A refusal is the command's error, before any file is made.
  answer("debug-capture", 403, "debug access denied\n");
  EXPECT_EQ(run({"debug", "capture", "-o", (dir_ / "no.pcap").string()}),
            "Access denied: debug access denied");
  EXPECT_FALSE(fs::exists(dir_ / "no.pcap"));
}

TEST_F(CaptureCmd, StartsTheAnalyzerWithTheDissectorOnItsInput) {
  // The shim keeps what it was given: its arguments, its input, and the script file's text
  // while it runs.
  const std::string d = dir_.string();
  Shim("echo \"$@\" > " + d + "/args\ncat > " + d + "/stdin\n" +
       "script=${2#lua_script:}\ncp \"$script\" " + d + "/script\nexit 0");
  EXPECT_EQ(run({"debug", "capture"}), "");
  const std::string args = readFile(dir_ / "args");
  const std::string prefix = "-X lua_script:" + (dir_ / "tmp" / "lk-dissector").string();
  EXPECT_TRUE(args.starts_with(prefix)) << args;
  EXPECT_TRUE(args.ends_with(" -k -i -\n")) << args;
  EXPECT_EQ(readFile(dir_ / "stdin"), kPcap);
  EXPECT_EQ(readFile(dir_ / "script"), captureDissector());
  EXPECT_EQ(leftInTmp(), 0u) << "the dissector file is removed";

  // The analyzer's failure is the command's; the file goes all the same.
  Shim("cat >/dev/null; exit 3");
  EXPECT_EQ(run({"debug", "capture"}), "exit status 3");
  EXPECT_EQ(leftInTmp(), 0u);
  // An analyzer that stops reading ends the command too.
  Shim("exit 0");
  EXPECT_EQ(run({"debug", "capture"}), "");

  fs::remove(dir_ / "bin" / "wireshark");
  EXPECT_EQ(run({"debug", "capture"}), "exec: \"wireshark\": executable file not found in $PATH");
  EXPECT_EQ(leftInTmp(), 0u) << "removed when the analyzer cannot start";
}

TEST(PortmapCmd, SendsItsFlagsAndChecksTheAddressPair) {
  answer("debug-portmap", 200, "");
  struct Case {
    std::vector<std::string> flags;
    std::string err, query;  // query empty: nothing sent
  } cases[] = {
      {{}, "", "duration=5s&log_http=false&type="},
      {{"--duration", "0", "--type", "pcp", "--log-http", "--gateway-addr", "10.0.0.1",
        "--self-addr", "10.0.0.2"},
       "",
       "duration=5s&gateway_and_self=10.0.0.1%2F10.0.0.2&log_http=true&type=pcp"},
      {{"--duration", "90s", "--type", "upnp"}, "", "duration=1m30s&log_http=false&type=upnp"},
      {{"--self-addr", "10.0.0.2"},
       "if one of --gateway-addr and --self-addr is provided, the other must be as well",
       ""},
      {{"--gateway-addr", "10.0.0.1"},
       "if one of --gateway-addr and --self-addr is provided, the other must be as well",
       ""},
      {{"--gateway-addr", "gw", "--self-addr", "10.0.0.2"},
       "invalid --gateway-addr: ParseAddr(\"gw\"): unable to parse IP",
       ""},
      {{"--gateway-addr", "10.0.0.1", "--self-addr", "10.0.0.300"},
       "invalid --self-addr: ParseAddr(\"10.0.0.300\"): IPv4 field has value >255",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    cannedapi::clearCalls();
    std::vector<std::string> args = {"debug", "portmap"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(run(args), c.err);
    EXPECT_EQ(cannedapi::routesCalled().size(), c.query.empty() ? 0u : 1u);
    EXPECT_EQ(cannedapi::queryOf("debug-portmap"), c.query);
  }
  answer("debug-portmap", 400, "unknown portmap debug type\n");
  EXPECT_EQ(run({"debug", "portmap", "--type", "nat"}), "HTTP 400: unknown portmap debug type\n");
}

// The dissector, run by tshark over a capture with one record of each kind, shows each path,
// the pre-NAT addresses, the IP packets and the disco metadata and messages.
TEST_F(CaptureCmd, DissectorDecodesTheFrames) {
  if (std::system("command -v tshark >/dev/null") != 0) {
    GTEST_SKIP() << "skipped: tshark is not installed";
  }
  std::string b;
  auto le16 = [&](int v) { b += char(v & 0xff), b += char(v >> 8); };
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) b += char(v >> (8 * i));
  };
  le32(0xa1b2c3d4), le16(2), le16(4), le32(0), le32(0), le32(65535), le32(147);
  const std::string ip4(
      "\x45\0\0\x1c\0\x01\0\0\x40\x01\x7c\xd2\x0a\0\0\x01\x0a\0\0\x02"
      "\x08\0\xf7\xff\0\0\0\0",
      28);
  std::string key;
  for (int i = 0; i < 32; i++) key += char(i);
  auto record = [&](int path, const std::string& src, const std::string& dst,
                    const std::string& pkt) {
    const size_t n = 4 + src.size() + dst.size() + pkt.size();
    le32(1), le32(2), le32(uint32_t(n)), le32(uint32_t(n));
    le16(path);
    b += char(src.size()) + src + char(dst.size()) + dst + pkt;
  };
  auto discoRecord = [&](bool varu, int port, const std::string& addr, const std::string& msg) {
    std::string r(1, varu ? 1 : 0);
    r += key;
    r += char(port & 0xff), r += char(port >> 8);
    r += char(addr.size()), r += '\0';
    r += addr;
    r += char(msg.size()), r += '\0';
    return r + msg;
  };
  const std::string ping = std::string("\x01\x00", 2) + std::string(12, 'T') + key;
  // The pong's source, 10.1.2.3 port 41641, as the wire carries it.
  const std::string pong = std::string("\x02\x00", 2) + std::string(12, 'U') +
                           std::string(10, '\0') + "\xff\xff\x0a\x01\x02\x03\xa2\xa9";
  record(0, "", "", ip4);
  record(1, "", std::string("\x64\x40\x00\x09", 4), ip4);
  record(254, "", "", discoRecord(false, 41641, "\x0a\x01\x02\x03", ping));
  record(254, "", "", discoRecord(true, 7, "\x7f\x03\x03\x28", pong));
  // A link-local source carries its zone after the address.
  const std::string zoned = std::string("\xfe\x80", 2) + std::string(13, '\0') + "\x05" + "eth0";
  record(254, "", "", discoRecord(false, 41641, zoned, ping));
  record(3, std::string(15, '\0') + "\x01", "", ip4);
  record(2, "", "", ip4);
  std::ofstream(dir_ / "t.pcap", std::ios::binary) << b;
  std::ofstream(dir_ / "d.lua") << captureDissector();

  const std::string cmd =
      ("tshark -X lua_script:" + (dir_ / "d.lua").string() + " -r " + (dir_ / "t.pcap").string() +
       " -T fields -E separator=, -e lkdebug.PATH -e lkdebug.SNAT_IP_6 -e lkdebug.DNAT_IP_4 "
       "-e ip.dst -e lkdisco.IS_VARU -e lkdisco.SRC_IP_4 -e lkdisco.SRC_IP_6 -e lkdisco.SRC_PORT "
       "-e lkdisco.VARU_PUB -e disco.TYPE -e disco.TXID -e disco.PONG_SRC "
       "-e disco.PONG_SRC_PORT -e disco.NODE_KEY 2>&1 | grep -v '^Running as user' >" +
       (dir_ / "fields").string());
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  const std::string out = readFile(dir_ / "fields");
  const std::string keyHex =
      "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d "
      "1e 1f";
  const std::string ping54 = "Ping,54 54 54 54 54 54 54 54 54 54 54 54,,,";
  EXPECT_EQ(out,
            "FromLocal,,,10.0.0.2,,,,,,,,,,\n"
            "FromPeer,,100.64.0.9,10.0.0.2,,,,,,,,,,\n"
            "Disco frame,,,,0,10.1.2.3,,41641,," +
                ping54 + keyHex +
                "\n"
                "Disco frame,,,,1,127.3.3.40,,7," +
                keyHex +
                ",Pong,55 55 55 55 55 55 55 55 55 55 55 55,::ffff:10.1.2.3,41641,\n"
                "Disco frame,,,,0,,fe80::5,41641,," +
                ping54 + keyHex +
                "\n"
                "Synthesized (Outbound / ToPeer),::1,,10.0.0.2,,,,,,,,,,\n"
                "Synthesized (Inbound / ToLocal),,,10.0.0.2,,,,,,,,,,\n");
}

}  // namespace
}  // namespace cmd::larkspire::cli
