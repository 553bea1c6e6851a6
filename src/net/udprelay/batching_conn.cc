/*
 * Adapts a PacketConn to the relay's Conn interface. The batch methods go through the socket's
 * BatchConn side when the cast in the constructor finds one, and otherwise fall back to single
 * reads and writes; the remaining methods forward to the socket. Message arrays live on the stack,
 * so calls share no state here beyond the socket itself.
 */
#include "net/udprelay/batching_conn.h"

#include <algorithm>

#include "base/format.h"

namespace net::udprelay {
namespace {

class batchingConn final : public Conn {
 public:
  explicit batchingConn(std::shared_ptr<base::net::PacketConn> pc)
      : pc_(std::move(pc)), bc_(dynamic_cast<base::net::BatchConn*>(pc_.get())) {}

  base::Result<size_t> ReadBatch(std::span<uint8_t> buf, std::span<ReceivedPacket> table) override {
    // Besides having nowhere to store a result, an empty table would make m zero and the division
    // below undefined.
    if (table.empty()) return base::Unexpected(base::NewError("ReadBatch: no table entries"));
    if (bc_ == nullptr) {
      auto r = pc_->ReadFrom(buf);
      if (!r) return base::Unexpected(r.error());
      table[0] = ReceivedPacket{0, r->first, r->second};
      return size_t(1);
    }
    size_t m = std::min(table.size(), kMaxBatch);
    // 65536 bytes over 128 entries gives 512 bytes each, so entry 3 starts at 1536. A remainder is
    // left unused: 2000 bytes over 3 entries gives 666 each. The caller must size buf so that a
    // share holds its largest datagram.
    size_t region = buf.size() / m;
    base::net::Message msgs[kMaxBatch];
    for (size_t i = 0; i < m; i++) msgs[i].Buf = buf.subspan(i * region, region);
    auto r = bc_->ReadBatch(std::span(msgs, m));
    if (!r) return base::Unexpected(r.error());
    for (size_t i = 0; i < *r; i++) {
      // A datagram cut to fit its share is useless to every reader: it carries nothing.
      size_t size = msgs[i].Truncated ? 0 : msgs[i].N;
      // The offset must repeat the split used for msgs[i].Buf. A cut datagram still takes up an
      // entry and counts in the result, and an empty one looks the same to the reader.
      table[i] = ReceivedPacket{i * region, size, msgs[i].Addr};
    }
    return *r;
  }

  base::Error WriteBatchTo(std::span<const std::span<uint8_t>> bufs, base::netip::AddrPort dst,
                           const net::packet::GeneveHeader& geneve, size_t offset) override {
    // Picks the bytes to send for one buffer. Without a VNI, offset skips the room kept for a
    // header: offset 8 in a 108-byte buffer sends 100 bytes. With a VNI, offset is ignored and the
    // header is written over the start of the caller's own buffer.
    auto payload = [&](std::span<uint8_t> b) -> base::Result<std::span<uint8_t>> {
      if (!geneve.VNI.IsSet()) {
        if (offset > b.size()) return base::Unexpected(base::NewError("short buffer"));
        return b.subspan(offset);
      }
      if (base::Error e = geneve.Encode(b)) return base::Unexpected(e);
      return b;
    };
    if (bc_ == nullptr) {
      for (std::span<uint8_t> b : bufs) {
        auto p = payload(b);
        // Buffers before the failing one have already been sent.
        if (!p) return p.error();
        if (auto r = pc_->WriteTo(*p, dst); !r) return r.error();
      }
      return nullptr;
    }
    base::net::Message msgs[kMaxBatch];
    for (size_t i = 0; i < bufs.size();) {
      // 300 buffers go out as 128, 128 and 44. A payload error drops its whole chunk, but earlier
      // chunks have gone.
      size_t n = std::min(bufs.size() - i, kMaxBatch);
      for (size_t k = 0; k < n; k++) {
        auto p = payload(bufs[i + k]);
        if (!p) return p.error();
        msgs[k].Buf = *p;
        msgs[k].Addr = dst;
      }
      auto r = bc_->WriteBatch(std::span(msgs, n));
      if (!r) return r.error();
      // A short count ends the call without a retry, so a caller that resends everything
      // duplicates the datagrams already sent.
      if (*r < n) return base::Errorf("sendmmsg: sent %d of %d datagrams", *r, n);
      i += n;
    }
    return nullptr;
  }

  base::Result<std::pair<size_t, base::netip::AddrPort>> ReadFromUDPAddrPort(
      std::span<uint8_t> b) override {
    return pc_->ReadFrom(b);
  }
  base::Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> b,
                                          base::netip::AddrPort dst) override {
    return pc_->WriteTo(b, dst);
  }
  base::net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  base::Error Close() override { return pc_->Close(); }
  base::Error SetDeadline(base::Time t) override { return pc_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return pc_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return pc_->SetWriteDeadline(t); }
  base::net::PacketConn& PacketConn() override { return *pc_; }

 private:
  // Must stay declared before bc_, whose initialiser reads it; it also keeps alive the object bc_
  // points into.
  std::shared_ptr<base::net::PacketConn> pc_;
  base::net::BatchConn* bc_;  // pc_'s batch side, or null
};

}  // namespace

std::shared_ptr<Conn> NewBatchingConn(std::shared_ptr<base::net::PacketConn> pc) {
  return std::make_shared<batchingConn>(std::move(pc));
}

}  // namespace net::udprelay
