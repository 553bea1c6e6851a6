/*
 * Tests the listener adapter against two fake listeners. udpListener opens real loopback sockets,
 * or yields an error or a null connection on demand, which covers wrapping, error passing and the
 * fatal case. dualListener returns a connection that implements both interfaces, which covers the
 * path where nothing is wrapped.
 */
#include "types/nettype/nettype.h"

#include <gtest/gtest.h>

#include "base/net/net.h"

namespace types::nettype {
namespace {

const base::Error& ErrRefused = base::Sentinel("listen refused");

// Opens real UDP sockets, failing for one network, or returning nothing at all when broken.
class udpListener final : public PacketListener {
 public:
  // When set, ListenPacket reports success but carries a null pointer.
  bool broken = false;
  base::Result<std::unique_ptr<base::net::PacketConn>> ListenPacket(
      const base::Context&, std::string_view network, std::string_view address) override {
    if (broken) return std::unique_ptr<base::net::PacketConn>();
    if (network == "udp6") return base::Unexpected(ErrRefused);
    return base::net::ListenPacket(network, address);
  }
};

TEST(Nettype, AdapterCarriesDatagramsOverUDP) {
  auto ln = MakePacketListenerWithNetIP(std::make_shared<udpListener>());
  auto a = ln->ListenPacket(base::Background(), "udp4", "127.0.0.1:0");
  auto b = ln->ListenPacket(base::Background(), "udp4", "127.0.0.1:0");
  ASSERT_TRUE(a.has_value()) << a.error().String();
  ASSERT_TRUE(b.has_value()) << b.error().String();
  // Port 0 lets the system choose a free port, so the real destination has to be read back from
  // the bound socket.
  const base::netip::AddrPort bAddr = (*b)->LocalAddr().IP;
  ASSERT_TRUE(bAddr.IsValid());

  const uint8_t msg[] = {'p', 'i', 'n', 'g'};
  auto n = (*a)->WriteToUDPAddrPort(msg, bAddr);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 4u);

  // Bounds the read below, so a lost datagram fails the test after five seconds instead of hanging
  // it.
  ASSERT_FALSE((*b)->SetReadDeadline(base::Now().Add(5 * base::Second)));
  uint8_t buf[16];
  auto got = (*b)->ReadFromUDPAddrPort(buf);
  ASSERT_TRUE(got.has_value()) << got.error().String();
  EXPECT_EQ(got->first, 4u);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), got->first), "ping");
  // The sender must come through the wrapper as the address and port that a is bound to.
  EXPECT_EQ(got->second, (*a)->LocalAddr().IP);

  // Deadlines reach the socket.
  ASSERT_FALSE((*b)->SetDeadline(base::Now().Add(-base::Second)));
  auto late = (*b)->ReadFromUDPAddrPort(buf);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::net::IsTimeout(late.error()));

  EXPECT_FALSE((*a)->Close());
  EXPECT_FALSE((*b)->Close());
}

TEST(Nettype, AdapterPassesErrorsUnchanged) {
  auto ln = MakePacketListenerWithNetIP(std::make_shared<udpListener>());
  auto c = ln->ListenPacket(base::Background(), "udp6", "[::1]:0");
  ASSERT_FALSE(c.has_value());
  // Compares with the sentinel itself, so an adapter that wrapped or reworded the error would be
  // noticed.
  EXPECT_EQ(c.error(), ErrRefused);
}

// A transport that already is a PacketConn comes back as itself, not wrapped.
class dualConn final : public base::net::PacketConn, public PacketConn {
 public:
  // The I/O methods only need to exist, as the test checks the object's identity and sends no
  // traffic.
  base::Result<std::pair<size_t, base::netip::AddrPort>> ReadFrom(std::span<uint8_t>) override {
    return base::Unexpected(base::net::ErrClosed);
  }
  base::Result<size_t> WriteTo(std::span<const uint8_t>, base::netip::AddrPort) override {
    return base::Unexpected(base::net::ErrClosed);
  }
  base::Result<std::pair<size_t, base::netip::AddrPort>> ReadFromUDPAddrPort(
      std::span<uint8_t> p) override {
    return ReadFrom(p);
  }
  base::Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> p,
                                          base::netip::AddrPort dst) override {
    return WriteTo(p, dst);
  }
  // From here on, each override serves both bases, which declare these methods with the same
  // signature.
  base::Error Close() override { return nullptr; }
  base::net::Addr LocalAddr() const override { return {}; }
  base::Error SetDeadline(base::Time) override { return nullptr; }
  base::Error SetReadDeadline(base::Time) override { return nullptr; }
  base::Error SetWriteDeadline(base::Time) override { return nullptr; }
};

class dualListener final : public PacketListener {
 public:
  // Does not own the connection; it is valid only while the pointer returned by ListenPacket, or
  // the one the adapter makes from it, is alive.
  dualConn* made = nullptr;
  base::Result<std::unique_ptr<base::net::PacketConn>> ListenPacket(const base::Context&,
                                                                    std::string_view,
                                                                    std::string_view) override {
    auto c = std::make_unique<dualConn>();
    made = c.get();
    return std::unique_ptr<base::net::PacketConn>(std::move(c));
  }
};

TEST(Nettype, ConnAlreadyAPacketConnIsNotWrapped) {
  auto inner = std::make_shared<dualListener>();
  auto ln = MakePacketListenerWithNetIP(inner);
  auto c = ln->ListenPacket(base::Background(), "udp", ":0");
  ASSERT_TRUE(c.has_value());
  // The cast selects the PacketConn base within the object. As the second base it can sit at a
  // different address from the object's start, so the comparison must be made on that type.
  EXPECT_EQ(c->get(), static_cast<PacketConn*>(inner->made));
}

TEST(NettypeDeathTest, NoConnectionAndNoErrorIsFatal) {
  auto inner = std::make_shared<udpListener>();
  inner->broken = true;
  auto ln = MakePacketListenerWithNetIP(inner);
  // gtest runs the statement in a child process and matches the text against its error output, so
  // the test process survives the fatal exit.
  EXPECT_DEATH((void)ln->ListenPacket(base::Background(), "udp4", "127.0.0.1:0"),
               "neither a connection nor an error");
}

}  // namespace
}  // namespace types::nettype
