/*
 * Turns a PacketListener into one that returns PacketConn. The adapter shares ownership of the
 * wrapped listener and forwards each ListenPacket call to it. A connection that already implements
 * PacketConn is handed through; another kind is wrapped in addrPortConn, which owns it and
 * forwards its calls.
 */
#include "types/nettype/nettype.h"

namespace types::nettype {
namespace {

// Presents a base::net::PacketConn, whose ReadFrom and WriteTo already carry AddrPort values,
// as a PacketConn.
class addrPortConn final : public PacketConn {
 public:
  explicit addrPortConn(std::unique_ptr<base::net::PacketConn> c) : c_(std::move(c)) {}

  base::Result<std::pair<size_t, base::netip::AddrPort>> ReadFromUDPAddrPort(
      std::span<uint8_t> p) override {
    return c_->ReadFrom(p);
  }
  base::Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> p,
                                          base::netip::AddrPort dst) override {
    return c_->WriteTo(p, dst);
  }
  base::net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::Error Close() override { return c_->Close(); }
  base::Error SetDeadline(base::Time t) override { return c_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  std::unique_ptr<base::net::PacketConn> c_;
};

class packetListenerAdapter final : public PacketListenerWithNetIP {
 public:
  explicit packetListenerAdapter(std::shared_ptr<PacketListener> ln) : ln_(std::move(ln)) {}

  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context& ctx,
                                                         std::string_view network,
                                                         std::string_view address) override {
    auto c = ln_->ListenPacket(ctx, network, address);
    if (!c) return base::Unexpected(c.error());
    // Must come before the cast and the wrapping: addrPortConn dereferences its connection without
    // a check.
    if (!*c) base::Fatal("nettype: ListenPacket returned neither a connection nor an error");
    // The two connection interfaces are unrelated types, so only a runtime cast can find the
    // second one on the same object.
    if (auto* own = dynamic_cast<PacketConn*>(c->get())) {
      // Ownership moves to the new pointer, which deletes through PacketConn's virtual destructor.
      // Without the release, both pointers would delete the object.
      c->release();
      return std::unique_ptr<PacketConn>(own);
    }
    return std::make_unique<addrPortConn>(std::move(*c));
  }

 private:
  std::shared_ptr<PacketListener> ln_;
};

}  // namespace

std::unique_ptr<PacketListenerWithNetIP> MakePacketListenerWithNetIP(
    std::shared_ptr<PacketListener> ln) {
  return std::make_unique<packetListenerAdapter>(std::move(ln));
}

}  // namespace types::nettype
