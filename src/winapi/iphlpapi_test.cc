/*
 * Tests the decoding of socket diagnosis replies with hand-built messages, and the size query of
 * GetExtendedTcpTable on the running system. Msg frames a payload and DiagMsg fills it with one
 * socket. ParseDiagMessages puts sockets in its output vector and returns whether the end of the
 * dump was reached, or an error.
 */
#include "winapi/iphlpapi.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstring>

#include "gtest/gtest.h"
#include "winapi/errors.h"

namespace winapi {
namespace {

// A nonzero len is written to the header as it stands, so a test can claim a size the buffer does
// not have.
std::vector<uint8_t> Msg(uint16_t type, std::span<const uint8_t> payload, uint32_t len = 0) {
  nlmsghdr h{};
  h.nlmsg_len = len != 0 ? len : uint32_t(NLMSG_HDRLEN + payload.size());
  h.nlmsg_type = type;
  std::vector<uint8_t> b(NLMSG_ALIGN(NLMSG_HDRLEN + payload.size()));
  std::memcpy(b.data(), &h, sizeof h);
  std::memcpy(b.data() + NLMSG_HDRLEN, payload.data(), payload.size());
  return b;
}

// The port is stored in network order, while the parsed sport is expected in host order.
std::vector<uint8_t> DiagMsg(uint16_t port) {
  inet_diag_msg m{};
  m.idiag_family = 2;
  m.idiag_state = 10;
  m.id.idiag_sport = htons(port);
  m.idiag_inode = 99;
  std::vector<uint8_t> p(sizeof m);
  std::memcpy(p.data(), &m, sizeof m);
  return Msg(SOCK_DIAG_BY_FAMILY, p);
}

TEST(ParseDiagMessages, WellFormed) {
  std::vector<uint8_t> buf = DiagMsg(80);
  auto second = DiagMsg(443);
  buf.insert(buf.end(), second.begin(), second.end());
  std::vector<iphlp_detail::DiagSocket> out;
  auto done = iphlp_detail::ParseDiagMessages(buf, out);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].sport, 443);
  EXPECT_EQ(out[1].inode, 99u);
  EXPECT_EQ(iphlp_detail::MibState(out[0].state), MIB_TCP_STATE_LISTEN);

  auto end = Msg(NLMSG_DONE, std::vector<uint8_t>(4));
  done = iphlp_detail::ParseDiagMessages(end, out);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
}

TEST(ParseDiagMessages, Garbled) {
  auto ok = DiagMsg(80);
  // The header still claims the full length, 8 bytes more than are left.
  std::vector<uint8_t> cut(ok.begin(), ok.end() - 8);
  auto overlong = Msg(SOCK_DIAG_BY_FAMILY, std::vector<uint8_t>(8), 4096);
  // A length of 4 is less than the 16-byte header itself.
  auto undersized = Msg(SOCK_DIAG_BY_FAMILY, std::vector<uint8_t>(8), 4);
  auto short_payload = Msg(SOCK_DIAG_BY_FAMILY, std::vector<uint8_t>(8));
  int32_t eperm = -1;
  // Here a kernel error fails the whole parse.
  auto kernel_err = Msg(NLMSG_ERROR, std::span(reinterpret_cast<uint8_t*>(&eperm), 4));
  for (const auto& buf : {cut, overlong, undersized, short_payload, kernel_err}) {
    std::vector<iphlp_detail::DiagSocket> out;
    EXPECT_FALSE(iphlp_detail::ParseDiagMessages(buf, out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(GetExtendedTcpTable, SizeProtocol) {
  uint32_t size = 0;
  // An unknown family is refused even though the buffer is missing too, so this check comes before
  // the size answer.
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, true, 7, TCP_TABLE_OWNER_MODULE_ALL, 0),
            ERROR_INVALID_PARAMETER);
  ASSERT_EQ(GetExtendedTcpTable(nullptr, &size, true, AF_INET_WIN, TCP_TABLE_OWNER_MODULE_ALL, 0),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GE(size, 8u);
  // The rows start 8 bytes in; with no sockets the size may be just 8, and the remainder is still
  // 0.
  EXPECT_EQ((size - 8) % sizeof(MIB_TCPROW_OWNER_MODULE), 0u);
  MIB_TCPROW_OWNER_MODULE row{};
  uint32_t msize = 0;
  EXPECT_EQ(GetOwnerModuleFromTcpEntry(&row, TCPIP_OWNER_MODULE_INFO_BASIC, nullptr, &msize),
            ERROR_NOT_FOUND);  // no owner
}

}  // namespace
}  // namespace winapi
