/*
 * Checks the buffer setters on a real loopback UDP socket by reading the options back from the
 * kernel, and checks that a packet connection of another network is accepted without error.
 */
#include "net/sockopts/sockopts.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/net/net.h"

namespace net::sockopts {
namespace {

// Reads one integer option through the raw descriptor. A failed read leaves 0, which matches
// neither size expected below.
int Opt(base::net::PacketConn& c, int opt) {
  int v = 0;
  dynamic_cast<base::net::SysConn&>(c).Control([&](int fd) {
    socklen_t l = sizeof v;
    getsockopt(fd, SOL_SOCKET, opt, &v, &l);
  });
  return v;
}

TEST(SockoptsTest, UDPBuffersAndNetReset) {
  auto pc = base::net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(pc);
  // A base::Error is true when it holds an error, so EXPECT_FALSE means success. The directions
  // get different sizes, so a mix-up between them would show.
  EXPECT_FALSE(SetBufferSize(**pc, WriteDirection, 64 << 10));
  EXPECT_FALSE(SetBufferSize(**pc, ReadDirection, 32 << 10));
  // Linux doubles the value it is given for its own bookkeeping.
  EXPECT_EQ(Opt(**pc, SO_SNDBUF), 128 << 10);
  EXPECT_EQ(Opt(**pc, SO_RCVBUF), 64 << 10);
  EXPECT_FALSE(SetICMPErrImmunity(**pc));
}

// A packet connection that is not UDP.
class OtherPacketConn final : public base::net::PacketConn {
 public:
  base::Result<std::pair<size_t, base::netip::AddrPort>> ReadFrom(std::span<uint8_t>) override {
    return base::Unexpected(base::NewError("no"));
  }
  base::Result<size_t> WriteTo(std::span<const uint8_t>, base::netip::AddrPort) override {
    return base::Unexpected(base::NewError("no"));
  }
  base::Error Close() override { return {}; }
  // Without the "udp" prefix, udpSysConn returns null before it tries the cast.
  base::net::Addr LocalAddr() const override { return base::net::Addr{"unixgram", {}, "/x"}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }
};

TEST(SockoptsTest, OtherConnectionsUnchanged) {
  OtherPacketConn c;
  EXPECT_FALSE(SetBufferSize(c, WriteDirection, 1));
  EXPECT_FALSE(SetICMPErrImmunity(c));
}

}  // namespace
}  // namespace net::sockopts
