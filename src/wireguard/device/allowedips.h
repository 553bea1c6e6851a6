// Cryptokey routing: a compressed binary trie per address family mapping IP prefixes to peers
// (longest-prefix match), the per-peer source test, and the engine's per-packet peer seam.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/netip/netip.h"
#include "base/sync.h"
#include "wireguard/device/noise_types.h"

namespace wireguard::device {

class Device;
class Peer;
struct TrieEntry;

// What owns trie nodes: a peer, or the placeholder of a private test table.
struct TrieOwner {
  std::list<TrieEntry*> trieEntries;  // guarded by the lock of the table holding the nodes
};

struct TrieEntry {
  TrieOwner* peer = nullptr;  // none for an internal branching node
  std::array<TrieEntry*, 2> child{};
  TrieEntry** parentBit = nullptr;  // the slot pointing at this node
  uint8_t parentBitType = 2;        // which child slot (0, 1), or 2 for a root
  uint8_t cidr = 0;
  uint8_t bitAtByte = 0;
  uint8_t bitAtShift = 0;
  uint8_t keyLen = 0;  // 4 or 16
  std::array<uint8_t, 16> bits{};
  std::list<TrieEntry*>::iterator perPeerElem;
};

// (source, destination, packet) → the peer's key, or none.
using PeerByIPPacketFunc = std::function<std::optional<NoisePublicKey>(
    const base::netip::Addr& src, const base::netip::Addr& dst, std::span<const uint8_t> pkt)>;

// What the lookups of one TUN read share: the function or trie read once, and the last answer
// (by destination for the trie and for a function that looks at the destination alone, else by
// key), as if the read were looked up at once.
struct PacketLookupMemo {
  bool started = false;  // whether fn was read
  std::shared_ptr<const PeerByIPPacketFunc> fn;
  bool fnByDst = false;  // fn's answer depends on the destination alone
  bool haveDst = false, haveKey = false;
  base::netip::Addr dst;
  NoisePublicKey key{};
  std::shared_ptr<Peer> peer;
};

class AllowedIPs {
 public:
  AllowedIPs() = default;
  AllowedIPs(const AllowedIPs&) = delete;
  AllowedIPs& operator=(const AllowedIPs&) = delete;
  ~AllowedIPs();

  // Adds prefix for owner; a prefix another owner holds moves to this one.
  void Insert(const base::netip::Prefix& prefix, TrieOwner* owner);
  // Replaces all of owner's prefixes by prefixes, inserted in order.
  void setPeerPrefixes(TrieOwner* owner, std::span<const base::netip::Prefix> prefixes);
  // Removes all of owner's prefixes.
  void RemoveByPeer(TrieOwner* owner);
  // The owner of the longest prefix holding addr, or none.
  TrieOwner* Lookup(const base::netip::Addr& addr);
  // The peer of an outbound packet: the engine's function when installed, else the trie; with
  // byDst, whether the answer depended on dst alone (the trie's).
  std::shared_ptr<Peer> LookupFromPacket(const base::netip::Addr& src, const base::netip::Addr& dst,
                                         std::span<const uint8_t> pkt);
  // LookupFromPacket for one packet of a read, reusing memo's answers; the peer stays in memo,
  // which the caller clears after the read.
  Peer* LookupFromPacket(const base::netip::Addr& src, const base::netip::Addr& dst,
                         std::span<const uint8_t> pkt, PacketLookupMemo& memo);
  // Installs (or clears, with an empty function) the engine's per-packet function; byDst: its
  // answer depends on the destination alone, so one read's packets to one destination share a
  // call.
  void SetPeerByIPPacketFunc(Device* d, PeerByIPPacketFunc fn, bool byDst = false);

 private:
  void insertLocked(const base::netip::Prefix& prefix, TrieOwner* owner);
  void removeByPeerLocked(TrieOwner* owner);
  TrieEntry* lookupLocked(const base::netip::Addr& addr);

  base::RWMutex mu_;  // guards both tries and the function
  TrieEntry* ipv4_ = nullptr;
  TrieEntry* ipv6_ = nullptr;
  // Shared so a lookup takes it without copying the function.
  std::shared_ptr<const PeerByIPPacketFunc> peerByIPPacketFunc_;
  bool peerByIPPacketByDst_ = false;
  Device* device_ = nullptr;
};

// A test of whether an address lies in one of prefixes (a private trie for more than 4).
std::function<bool(const base::netip::Addr&)> mkIPInCIDRsTestFunc(
    std::vector<base::netip::Prefix> prefixes);

}  // namespace wireguard::device
