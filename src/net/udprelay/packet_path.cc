// The relay server's data plane: the reader task of each socket, the classification of every
// datagram, the server side of the bind handshake and the forwarding between bound clients.

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "base/crypto/blake2s.h"
#include "base/endian.h"
#include "disco/disco.h"
#include "net/packet/geneve.h"
#include "net/stun/stun.h"
#include "net/udprelay/server.h"
#include "net/udprelay/server_endpoint.h"

namespace net::udprelay {
namespace {

// Receive room per datagram of a batch: the largest UDP payload. The buffer is allocated
// without being touched, so only the pages datagrams land in become resident.
constexpr size_t kSlotSize = 65535;
// Room a challenge datagram is built in (it is 160 bytes).
constexpr size_t kReplyRoom = 512;
// Magic, sender key and nonce: less cannot be a sealed control message.
constexpr size_t kMinSealedControl = disco::kHeaderLen + disco::kNonceLen;

// A STUN Binding message (second byte 0x01), such as the answer to one of discovery's probes.
// It goes to the network check whatever bytes 4 to 6 would say as a Geneve VNI.
bool looksLikeSTUNBinding(std::span<const uint8_t> b) { return net::stun::Is(b) && b[1] == 0x01; }

bool macEqual(const disco::Challenge& a, const disco::Challenge& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Checks of a bind or an answer against the endpoint: its VNI, the other client as remote key.
bool bindMatches(const disco::BindUDPRelayEndpointCommon& m, const serverEndpoint& e,
                 const types::key::DiscoPublic& otherKey) {
  return m.VNI == e.vni && m.RemoteKey == otherKey;
}

using SecretList = std::vector<std::array<uint8_t, 32>>;

// The bind handshake, under the endpoint lock: a bind gets a challenge back (in reply), an
// answer whose MAC matches binds the sender's source address. Returns the destination of the
// reply, invalid when nothing is sent.
AddrPort handleDiscoControlMsg(serverEndpoint& e, AddrPort src, int senderIndex,
                               const disco::Message& msg, const DiscoPublic& serverDisco,
                               const SecretList& secrets, base::Time now, endpointUpdater& updater,
                               std::vector<uint8_t>& reply) {
  std::lock_guard lk(e.mu);
  endpointState state = e.stateLocked();
  if (state == endpointState::closed || senderIndex < 0 || senderIndex > 1) return {};
  const DiscoPublic& otherKey = e.discoPubKeys[1 - senderIndex];
  if (const auto* bind = std::get_if<disco::BindUDPRelayEndpoint>(&msg)) {
    if (!bindMatches(*bind, e, otherKey) || bind->Generation == 0 || secrets.empty()) return {};
    e.inProgressGeneration[senderIndex] = bind->Generation;
    disco::BindUDPRelayEndpointChallenge ch;
    ch.VNI = e.vni;
    ch.Generation = bind->Generation;
    ch.RemoteKey = otherKey;
    auto mac = blakeMACFromBindMsg(secrets.front(), src, ch.VNI, ch.Generation, ch.RemoteKey);
    if (!mac) return {};
    ch.Challenge = *mac;
    reply.clear();
    reply.resize(net::packet::GeneveFixedHeaderLength);
    net::packet::GeneveHeader gh;
    gh.Protocol = net::packet::GeneveProtocolDisco;
    gh.VNI.Set(e.vni);
    gh.Control = true;
    if (gh.Encode(reply)) return {};
    reply.insert(reply.end(), disco::kMagic.begin(), disco::kMagic.end());
    serverDisco.AppendTo(reply);
    std::vector<uint8_t> plain;
    ch.AppendMarshal(plain);
    auto box = e.discoSharedSecrets[senderIndex].Seal(plain);
    if (!box) return {};
    reply.insert(reply.end(), box->begin(), box->end());
    return src;
  }
  if (const auto* ans = std::get_if<disco::BindUDPRelayEndpointAnswer>(&msg)) {
    if (!bindMatches(*ans, e, otherKey)) return {};
    uint32_t& inProgress = e.inProgressGeneration[senderIndex];
    if (inProgress == 0 || inProgress != ans->Generation) return {};
    for (const auto& secret : secrets) {
      auto mac = blakeMACFromBindMsg(secret, src, ans->VNI, ans->Generation, ans->RemoteKey);
      if (!mac) return {};
      if (!macEqual(*mac, ans->Challenge)) continue;
      e.boundAddrPorts[senderIndex] = src;
      updater.updateEndpoint(state, e.stateLocked());
      e.lastSeen[senderIndex] = now;
      inProgress = 0;
      break;
    }
  }
  return {};
}

// Opens a control message (b: the bytes after the Geneve header) from one of the endpoint's
// clients and runs the handshake on it.
AddrPort handleSealedDiscoControlMsg(serverEndpoint& e, AddrPort src, std::span<const uint8_t> b,
                                     base::Time now, const DiscoPublic& serverDisco,
                                     const SecretList& secrets, endpointUpdater& updater,
                                     std::vector<uint8_t>& reply) {
  if (b.size() < kMinSealedControl || !disco::LooksLikeSealed(b)) return {};
  DiscoPublic sender = disco::SealedSender(b);
  int idx;
  if (sender == e.discoPubKeys[0]) {
    idx = 0;
  } else if (sender == e.discoPubKeys[1]) {
    idx = 1;
  } else {
    return {};
  }
  auto plain = e.discoSharedSecrets[idx].Open(b.subspan(disco::kHeaderLen));
  if (!plain) return {};
  auto msg = disco::Parse(*plain);
  if (!msg) return {};
  return handleDiscoControlMsg(e, src, idx, *msg, serverDisco, secrets, now, updater, reply);
}

// Forwards a data datagram of one bound client to the other, unchanged. Returns the other
// client's address, invalid when the datagram is dropped.
AddrPort handleDataPacket(serverEndpoint& e, AddrPort src, size_t size, base::Time now) {
  std::lock_guard lk(e.mu);
  if (!e.isBoundLocked() || e.closed) return {};
  for (int i = 0; i < 2; i++) {
    if (src != e.boundAddrPorts[i]) continue;
    e.lastSeen[i] = now;
    e.packetsRx[i]++;
    e.bytesRx[i] += size;
    return e.boundAddrPorts[1 - i];
  }
  return {};
}

}  // namespace

base::Result<disco::Challenge> blakeMACFromBindMsg(std::span<const uint8_t, 32> secret,
                                                   AddrPort src, uint32_t vni, uint32_t generation,
                                                   const DiscoPublic& remoteKey) {
  // 4 + 4 + 32, the address (16 bytes and a zone of at most 255), and the port.
  uint8_t in[4 + 4 + 32 + 16 + 255 + 2];
  size_t n = 0;
  base::PutBe32(in, vni);
  base::PutBe32(in + 4, generation);
  n = 8;
  std::vector<uint8_t> key;
  remoteKey.AppendTo(key);
  std::memcpy(in + n, key.data(), 32);
  n += 32;
  const base::netip::Addr& a = src.Addr();
  if (a.Is4()) {
    auto b4 = a.As4();
    std::memcpy(in + n, b4.data(), 4);
    n += 4;
  } else {
    auto b16 = a.As16();
    std::memcpy(in + n, b16.data(), 16);
    n += 16;
    std::string zone(a.Zone());
    size_t z = std::min(zone.size(), size_t(255));
    std::memcpy(in + n, zone.data(), z);
    n += z;
  }
  in[n++] = uint8_t(src.Port());
  in[n++] = uint8_t(src.Port() >> 8);
  auto mac = base::crypto::Blake2sMac256(secret, std::span<const uint8_t>(in, n));
  if (!mac) return base::Unexpected(mac.error());
  disco::Challenge out;
  std::memcpy(out.data(), mac->data(), out.size());
  return out;
}

Server::PacketResult Server::handlePacket(AddrPort src, std::span<const uint8_t> b,
                                          std::vector<uint8_t>& reply) {
  std::shared_ptr<const vniTable> t = serverEndpointByVNI_.Load();
  return handlePacketIn(*t, src, b, reply);
}

Server::PacketResult Server::handlePacketIn(const vniTable& t, AddrPort src,
                                            std::span<const uint8_t> b,
                                            std::vector<uint8_t>& reply) {
  if (looksLikeSTUNBinding(b)) {
    if (netChecker_) netChecker_->ReceiveSTUNPacket(b, src);
    return {};
  }
  if (b.size() < size_t(net::packet::GeneveFixedHeaderLength)) return {};
  bool control = (b[1] & 0x80) != 0;
  uint16_t protocol = uint16_t(b[2] << 8 | b[3]);
  uint32_t vni = uint32_t(b[4]) << 16 | uint32_t(b[5]) << 8 | b[6];
  auto it = t.find(vni);
  if (it == t.end()) return {};
  serverEndpoint& e = *it->second;
  base::Time now = clock_->Now();
  if (!control) {
    AddrPort dst = handleDataPacket(e, src, b.size(), now);
    return {b, dst, dst.IsValid()};
  }
  if (protocol != net::packet::GeneveProtocolDisco) return {};
  std::shared_ptr<const secretList> secrets = getMACSecrets(now);
  AddrPort dst =
      handleSealedDiscoControlMsg(e, src, b.subspan(net::packet::GeneveFixedHeaderLength), now,
                                  discoPublic_, *secrets, *metrics_, reply);
  return {reply, dst, false};
}

// ---- Reader tasks ----

void Server::startPacketReaders() {
  std::lock_guard lk(readersMu_);
  auto partner = [](const std::vector<std::shared_ptr<Conn>>& v, size_t i) {
    if (v.empty()) return std::shared_ptr<Conn>();
    return v[std::min(i, v.size() - 1)];
  };
  for (size_t i = 0; i < uc4_.size(); i++) {
    readers_.emplace_back(
        [this, c = uc4_[i], o = partner(uc6_, i)] { packetReadLoop(c, o, true); });
  }
  for (size_t i = 0; i < uc6_.size(); i++) {
    readers_.emplace_back(
        [this, c = uc6_[i], o = partner(uc4_, i)] { packetReadLoop(c, o, false); });
  }
}

namespace {

// Datagrams of one batch bound for one address.
struct destination {
  AddrPort dst;
  std::vector<std::span<uint8_t>> bufs;
};

}  // namespace

void Server::packetReadLoop(std::shared_ptr<Conn> readFrom, std::shared_ptr<Conn> otherConn,
                            bool readFromIsV4) {
  // Everything the loop needs is made here, once: the per-batch work allocates nothing except
  // when a batch needs more destinations or challenge buffers than any batch before it.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kMaxBatch * kSlotSize]);
  std::span<uint8_t> bufSpan(buf.get(), kMaxBatch * kSlotSize);
  std::vector<ReceivedPacket> table(kMaxBatch);
  std::vector<destination> dests;
  std::vector<std::vector<uint8_t>> replies;
  net::packet::GeneveHeader noGeneve;
  for (;;) {
    auto n = readFrom->ReadBatch(bufSpan, table);
    if (!n) {
      if (!closing_.load()) {
        logf_("error reading from socket(%v): %v", readFrom->LocalAddr().String(), n.error());
      }
      // Leave before closing: Close waits for the other tasks, never for this one.
      closeImpl(false);
      return;
    }
    // One snapshot per batch: its endpoints stay alive until the batch is written.
    std::shared_ptr<const vniTable> t = serverEndpointByVNI_.Load();
    size_t usedDests = 0;
    size_t usedReplies = 0;
    uint64_t bytes4 = 0, packets4 = 0, bytes6 = 0, packets6 = 0;
    for (size_t i = 0; i < *n; i++) {
      const ReceivedPacket& rp = table[i];
      if (rp.Size == 0) continue;
      std::span<uint8_t> pkt = bufSpan.subspan(rp.Offset, rp.Size);
      if (usedReplies == replies.size()) replies.emplace_back().reserve(kReplyRoom);
      std::vector<uint8_t>& reply = replies[usedReplies];
      PacketResult r = handlePacketIn(*t, rp.Source, pkt, reply);
      if (!r.dst.IsValid()) continue;
      bool dst4 = r.dst.Addr().Is4();
      if (dst4 != readFromIsV4 && !otherConn) {
        logf_("[unexpected] packet from: %v produced packet to: %v while otherSocket is nil",
              rp.Source, r.dst);
        continue;
      }
      std::span<uint8_t> out = pkt;
      if (r.isData) {
        (dst4 ? bytes4 : bytes6) += pkt.size();
        (dst4 ? packets4 : packets6)++;
      } else {
        out = std::span<uint8_t>(reply);
        usedReplies++;
      }
      size_t d = 0;
      while (d < usedDests && dests[d].dst != r.dst) d++;
      if (d == usedDests) {
        if (d == dests.size()) dests.emplace_back().bufs.reserve(kMaxBatch);
        dests[d].dst = r.dst;
        dests[d].bufs.clear();
        usedDests++;
      }
      dests[d].bufs.push_back(out);
    }
    for (size_t d = 0; d < usedDests; d++) {
      Conn& c = dests[d].dst.Addr().Is4() == readFromIsV4 ? *readFrom : *otherConn;
      // A write error loses this destination's datagrams of the batch; nothing else.
      (void)c.WriteBatchTo(dests[d].bufs, dests[d].dst, noGeneve, 0);
    }
    metrics_->countForwarded(readFromIsV4, true, bytes4, packets4);
    metrics_->countForwarded(readFromIsV4, false, bytes6, packets6);
  }
}

}  // namespace net::udprelay
