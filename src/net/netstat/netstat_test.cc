#include "net/netstat/netstat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "gtest/gtest.h"
#include "winapi/iphlpapi.h"

namespace net::netstat {
namespace {

std::vector<uint8_t> Table4(uint32_t count,
                            const std::vector<winapi::MIB_TCPROW_OWNER_MODULE>& rows) {
  std::vector<uint8_t> b(8 + rows.size() * sizeof rows[0]);
  std::memcpy(b.data(), &count, 4);
  if (!rows.empty()) std::memcpy(b.data() + 8, rows.data(), rows.size() * sizeof rows[0]);
  return b;
}

std::vector<uint8_t> Table6(uint32_t count,
                            const std::vector<winapi::MIB_TCP6ROW_OWNER_MODULE>& rows) {
  std::vector<uint8_t> b(8 + rows.size() * sizeof rows[0]);
  std::memcpy(b.data(), &count, 4);
  if (!rows.empty()) std::memcpy(b.data() + 8, rows.data(), rows.size() * sizeof rows[0]);
  return b;
}

winapi::MIB_TCPROW_OWNER_MODULE Row4(const char* local, uint16_t lport, uint32_t state) {
  winapi::MIB_TCPROW_OWNER_MODULE r{};
  inet_pton(AF_INET, local, &r.dwLocalAddr);
  r.dwLocalPort = htons(lport) | 0xABCD0000u;  // the high-order bytes are not part of the port
  inet_pton(AF_INET, "10.0.0.9", &r.dwRemoteAddr);
  r.dwRemotePort = htons(443);
  r.dwState = state;
  r.dwOwningPid = 4242;
  return r;
}

winapi::MIB_TCP6ROW_OWNER_MODULE Row6(const char* local, uint32_t scope, uint16_t lport) {
  winapi::MIB_TCP6ROW_OWNER_MODULE r{};
  inet_pton(AF_INET6, local, r.ucLocalAddr);
  r.dwLocalScopeId = scope;
  r.dwLocalPort = htons(lport);
  inet_pton(AF_INET6, "::", r.ucRemoteAddr);
  r.dwRemoteScopeId = scope;
  r.dwState = winapi::MIB_TCP_STATE_LISTEN;
  r.dwOwningPid = 7;
  return r;
}

TEST(ParseTable, ConvertsRows) {
  std::vector<Entry> out;
  auto b4 = Table4(2, {Row4("192.168.1.20", 8080, 2), Row4("0.0.0.0", 22, 5)});
  ASSERT_FALSE(detail::ParseTable(false, b4, out));
  auto b6 = Table6(2, {Row6("::ffff:10.1.2.3", 5, 80), Row6("fe80::1", 5, 443)});
  ASSERT_FALSE(detail::ParseTable(true, b6, out));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Local.String(), "192.168.1.20:8080");
  EXPECT_EQ(out[0].Remote.String(), "10.0.0.9:443");
  EXPECT_EQ(out[0].State, "LISTEN");
  EXPECT_EQ(out[0].Pid, 4242);
  EXPECT_EQ(out[1].State, "ESTABLISHED");
  EXPECT_EQ(out[2].Local.String(), "10.1.2.3:80");  // unmapped, and never zoned
  EXPECT_EQ(out[3].Local.String(), "[fe80::1%5]:443");
  EXPECT_EQ(out[3].Remote.Addr().String(), "::%5");
}

TEST(ParseTable, RowCountBoundedByBuffer) {
  auto full = Table4(2, {Row4("1.2.3.4", 1, 2), Row4("1.2.3.4", 2, 2)});
  struct Case {
    const char* name;
    bool v6;
    std::vector<uint8_t> buf;
  };
  std::vector<uint8_t> cut(full.begin(), full.end() - 1);
  std::vector<uint8_t> huge = full;
  uint32_t big = 0xFFFFFFFF;
  std::memcpy(huge.data(), &big, 4);
  std::vector<Case> cases = {
      {"empty", false, {}},
      {"short header", false, {1, 0}},
      {"count without padding", false, {1, 0, 0, 0, 0}},
      {"last row cut", false, cut},
      {"count past the end", false, huge},
      {"ipv4 rows read as ipv6", true, full},
  };
  for (const auto& c : cases) {
    std::vector<Entry> out;
    base::Error err = detail::ParseTable(c.v6, c.buf, out);
    EXPECT_TRUE(err) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
  std::vector<Entry> out;
  EXPECT_FALSE(detail::ParseTable(false, Table4(0, {}), out));
  EXPECT_FALSE(detail::ParseTable(false, std::vector<uint8_t>{0, 0, 0, 0},
                                  out));  // no rows, no padding needed
  EXPECT_TRUE(out.empty());
}

TEST(StateName, Table) {
  EXPECT_EQ(StateName(0), "");
  EXPECT_EQ(StateName(1), "CLOSED");
  EXPECT_EQ(StateName(4), "SYN-RECEIVED");
  EXPECT_EQ(StateName(11), "TIME-WAIT");
  EXPECT_EQ(StateName(12), "DELETE-TCB");
  EXPECT_EQ(StateName(13), "unknown-state-13");
}

// Reads the live table of this host and finds a listener and a connection of this process.
TEST(Get, SeesOwnSockets) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(l, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t port = ntohs(sa.sin_port);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  auto t = Get();
  ASSERT_TRUE(t) << t.error().String();
  const Entry* listener = nullptr;
  const Entry* client = nullptr;
  for (const Entry& e : t->Entries) {
    if (e.Local.Port() == port && e.State == "LISTEN") listener = &e;
    if (e.Remote.Port() == port && e.State == "ESTABLISHED") client = &e;
  }
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(listener->Local.String(), base::Sprintf("127.0.0.1:%d", port));
  EXPECT_EQ(listener->Pid, getpid());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Pid, getpid());
  auto name = listener->OSMetadata.GetModule();
  ASSERT_TRUE(name) << name.error().String();
  EXPECT_EQ(*name, std::filesystem::read_symlink("/proc/self/exe").filename().string());
  close(c);
  close(l);
}

}  // namespace
}  // namespace net::netstat
