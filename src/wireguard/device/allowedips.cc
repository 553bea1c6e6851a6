/*
 * Maps IP prefixes to owners in two binary tries, one for each address family, and finds the
 * longest prefix holding an address. A child's cidr is larger than its parent's, so the last owned
 * node met on the way down is the best match. Nodes without an owner exist only as branching
 * points and keep two children; insertion and removal both maintain this. Each owned node is also
 * in its owner's list, which lets removal find nodes without searching the trie. Changes hold mu_
 * exclusively, lookups hold it shared.
 */
#include "wireguard/device/allowedips.h"

#include <bit>
#include <mutex>
#include <shared_mutex>

#include "base/endian.h"
#include "base/errors.h"
#include "wireguard/device/device.h"

namespace wireguard::device {
namespace {

struct Key {
  std::array<uint8_t, 16> b{};
  uint8_t len = 0;
};

Key KeyOf(const base::netip::Addr& a) {
  Key k;
  if (a.Is4()) {
    auto b4 = a.As4();
    std::copy(b4.begin(), b4.end(), k.b.begin());
    k.len = 4;
  } else {
    k.b = a.As16();
    k.len = 16;
  }
  return k;
}

using base::Be64;

// Counts equal leading bits, giving 32 or 128 for equal keys. Be64 reads eight bytes even for
// IPv4, which the 16-byte arrays behind both pointers allow.
int CommonBits(const uint8_t* a, const uint8_t* b, int len) {
  if (len == 4) {
    uint32_t x = uint32_t(Be64(a) >> 32) ^ uint32_t(Be64(b) >> 32);
    return std::countl_zero(x);
  }
  if (len != 16) base::Fatal("Wrong size bit string");
  uint64_t x = Be64(a) ^ Be64(b);
  if (x != 0) return std::countl_zero(x);
  return 64 + std::countl_zero(Be64(a + 8) ^ Be64(b + 8));
}

// Clears the bits past cidr. For cidr 11, byte 0 keeps 8 bits, byte 1 keeps 3 (0xFF00 >> 3 ends in
// 0xE0) and later bytes become zero.
void Mask(std::array<uint8_t, 16>& bits, int cidr, int len) {
  for (int i = 0; i < len; i++) {
    int keep = std::min(8, std::max(0, cidr - 8 * i));
    bits[i] &= uint8_t(0xFF00 >> keep);
  }
}

// Reads the first bit after n's prefix, which picks the child. n must be shorter than a full
// address: at cidr 128 the index would be 16, past the end of the key.
int Choose(const TrieEntry* n, const uint8_t* key) {
  return (key[n->bitAtByte] >> n->bitAtShift) & 1;
}

// A null owner makes a branching node, which goes into no owner's list.
TrieEntry* NewNode(TrieOwner* owner, const Key& k, int cidr) {
  auto* n = new TrieEntry;
  n->peer = owner;
  n->cidr = uint8_t(cidr);
  n->bitAtByte = uint8_t(cidr / 8);
  n->bitAtShift = uint8_t(7 - cidr % 8);
  n->keyLen = k.len;
  n->bits = k.b;
  Mask(n->bits, cidr, k.len);
  if (owner != nullptr) {
    owner->trieEntries.push_back(n);
    n->perPeerElem = std::prev(owner->trieEntries.end());
  }
  return n;
}

void SetParent(TrieEntry* n, TrieEntry** slot, uint8_t type) {
  n->parentBit = slot;
  n->parentBitType = type;
  *slot = n;
}

// The node owning a child slot: the slot is child[type] inside it.
TrieEntry* OwnerOfSlot(TrieEntry** slot, uint8_t type) {
  auto* base =
      reinterpret_cast<char*>(slot) - offsetof(TrieEntry, child) - sizeof(TrieEntry*) * type;
  return reinterpret_cast<TrieEntry*>(base);
}

void FreeTree(TrieEntry* n) {
  if (n == nullptr) return;
  FreeTree(n->child[0]);
  FreeTree(n->child[1]);
  delete n;
}

}  // namespace

// Nodes are freed without touching the owners' lists, so an owner may be destroyed before its
// table.
AllowedIPs::~AllowedIPs() {
  FreeTree(ipv4_);
  FreeTree(ipv6_);
}

void AllowedIPs::Insert(const base::netip::Prefix& prefix, TrieOwner* owner) {
  std::unique_lock lock(mu_);
  insertLocked(prefix, owner);
}

// One exclusive lock spans both steps, so no lookup sees the owner with its old prefixes gone and
// the new ones not yet in.
void AllowedIPs::setPeerPrefixes(TrieOwner* owner, std::span<const base::netip::Prefix> prefixes) {
  std::unique_lock lock(mu_);
  removeByPeerLocked(owner);
  for (const auto& p : prefixes) insertLocked(p, owner);
}

void AllowedIPs::RemoveByPeer(TrieOwner* owner) {
  std::unique_lock lock(mu_);
  removeByPeerLocked(owner);
}

void AllowedIPs::insertLocked(const base::netip::Prefix& prefix, TrieOwner* owner) {
  if (!prefix.IsValid()) base::Fatal("inserting unknown address type");
  Key k = KeyOf(prefix.Addr());
  int cidr = prefix.Bits();
  Mask(k.b, cidr, k.len);
  TrieEntry** root = k.len == 4 ? &ipv4_ : &ipv6_;
  if (*root == nullptr) {
    SetParent(NewNode(owner, k, cidr), root, 2);
    return;
  }
  // Placement search.
  TrieEntry* node = *root;
  TrieEntry* placement = nullptr;
  while (node != nullptr && node->cidr <= cidr &&
         CommonBits(node->bits.data(), k.b.data(), k.len) >= node->cidr) {
    if (node->cidr == cidr) {
      if (node->peer == owner) return;
      // The old owner's entry must go through perPeerElem before that iterator is overwritten;
      // otherwise removing the old owner would later detach a node it no longer owns.
      if (node->peer != nullptr) node->peer->trieEntries.erase(node->perPeerElem);
      node->peer = owner;
      owner->trieEntries.push_back(node);
      node->perPeerElem = std::prev(owner->trieEntries.end());
      return;
    }
    // Ends up as the deepest node whose prefix is shorter than the new one and contains it.
    placement = node;
    node = node->child[Choose(node, k.b.data())];
  }
  TrieEntry* nn = NewNode(owner, k, cidr);
  TrieEntry** slot;
  uint8_t slotType;
  if (placement != nullptr) {
    slotType = uint8_t(Choose(placement, k.b.data()));
    slot = &placement->child[slotType];
    if (*slot == nullptr) {
      SetParent(nn, slot, slotType);
      return;
    }
  } else {
    slot = root;
    slotType = 2;
  }
  TrieEntry* down = *slot;
  int c = std::min(CommonBits(down->bits.data(), k.b.data(), k.len), cidr);
  // The new prefix contains the node already in the slot, so it goes in above that node, with no
  // branching node needed.
  if (c == nn->cidr) {
    int bit = Choose(nn, down->bits.data());
    SetParent(down, &nn->child[bit], uint8_t(bit));
    SetParent(nn, slot, slotType);
    return;
  }
  TrieEntry* internal = NewNode(nullptr, k, c);
  int dbit = Choose(internal, down->bits.data());
  SetParent(down, &internal->child[dbit], uint8_t(dbit));
  int nbit = Choose(internal, k.b.data());
  SetParent(nn, &internal->child[nbit], uint8_t(nbit));
  SetParent(internal, slot, slotType);
}

void AllowedIPs::removeByPeerLocked(TrieOwner* owner) {
  for (auto it = owner->trieEntries.begin(); it != owner->trieEntries.end();) {
    TrieEntry* node = *it;
    // Erasing first moves the iterator on before the node can be deleted.
    it = owner->trieEntries.erase(it);
    node->peer = nullptr;
    // With two children the node is still needed to branch, so it stays as an ownerless one.
    if (node->child[0] != nullptr && node->child[1] != nullptr) continue;
    TrieEntry* child = node->child[0] != nullptr ? node->child[0] : node->child[1];
    *node->parentBit = child;
    if (child != nullptr) {
      child->parentBit = node->parentBit;
      child->parentBitType = node->parentBitType;
    }
    // If a child took the node's place, the parent still has as many children as before; a root
    // has no parent to tidy.
    if (child != nullptr || node->parentBitType == 2) {
      delete node;
      continue;
    }
    // Only valid for types 0 and 1, since a root slot lies in AllowedIPs and not in a TrieEntry.
    // Type 2 has left the loop above.
    TrieEntry* parent = OwnerOfSlot(node->parentBit, node->parentBitType);
    delete node;
    // An owned parent may have one child or none. An ownerless one has just lost one of its two,
    // so the remaining child replaces it.
    if (parent->peer != nullptr) continue;
    TrieEntry* other = parent->child[0] != nullptr ? parent->child[0] : parent->child[1];
    if (other == nullptr) continue;  // cannot happen: internal nodes keep two children
    *parent->parentBit = other;
    other->parentBit = parent->parentBit;
    other->parentBitType = parent->parentBitType;
    delete parent;
  }
}

TrieEntry* AllowedIPs::lookupLocked(const base::netip::Addr& addr) {
  Key k = KeyOf(addr);
  TrieEntry* node = k.len == 4 ? ipv4_ : ipv6_;
  TrieEntry* found = nullptr;
  while (node != nullptr && CommonBits(node->bits.data(), k.b.data(), k.len) >= node->cidr) {
    if (node->peer != nullptr) found = node;
    // A full-length prefix has no next bit to choose by.
    if (node->bitAtByte == k.len) break;
    node = node->child[Choose(node, k.b.data())];
  }
  return found;
}

TrieOwner* AllowedIPs::Lookup(const base::netip::Addr& addr) {
  if (!addr.IsValid()) return nullptr;
  std::shared_lock lock(mu_);
  TrieEntry* e = lookupLocked(addr);
  return e != nullptr ? e->peer : nullptr;
}

std::shared_ptr<Peer> AllowedIPs::LookupFromPacket(const base::netip::Addr& src,
                                                   const base::netip::Addr& dst,
                                                   std::span<const uint8_t> pkt) {
  mu_.RLock();
  if (peerByIPPacketFunc_) {
    // The copied pointer keeps the function alive if it is replaced during the call, which runs
    // without the lock.
    std::shared_ptr<const PeerByIPPacketFunc> fn = peerByIPPacketFunc_;
    Device* d = device_;
    mu_.RUnlock();
    auto key = (*fn)(src, dst, pkt);
    if (!key) return nullptr;
    return d->LookupPeer(*key);
  }
  if (!dst.IsValid()) base::Fatal("looking up unknown address type");
  TrieEntry* e = lookupLocked(dst);
  std::shared_ptr<Peer> p;
  // The cast requires that tables used for packets hold only Peer owners; tables with plain
  // TrieOwner entries must use Lookup. The strong reference is taken before the lock is released.
  if (e != nullptr) p = static_cast<Peer*>(e->peer)->shared_from_this();
  mu_.RUnlock();
  return p;
}

Peer* AllowedIPs::LookupFromPacket(const base::netip::Addr& src, const base::netip::Addr& dst,
                                   std::span<const uint8_t> pkt, PacketLookupMemo& memo) {
  // Reading the function once gives all packets sharing this memo the same one, even if another is
  // installed meanwhile.
  if (!memo.started) {
    mu_.RLock();
    memo.fn = peerByIPPacketFunc_;
    memo.fnByDst = peerByIPPacketByDst_;
    mu_.RUnlock();
    memo.started = true;
  }
  if (memo.fn) {
    if (memo.fnByDst) {
      if (memo.haveDst && dst == memo.dst) return memo.peer.get();
      memo.dst = dst;
      memo.haveDst = true;
    }
    auto key = (*memo.fn)(src, dst, pkt);
    if (!key) {
      // Remembered for the destination (by-destination function) as no peer.
      memo.peer = nullptr;
      // If the key stayed marked as held, a later answer with that same key would skip LookupPeer
      // and return the null peer.
      memo.haveKey = false;
      return nullptr;
    }
    if (!memo.haveKey || *key != memo.key) {
      memo.peer = device_->LookupPeer(*key);
      memo.key = *key;
      memo.haveKey = true;
    }
    return memo.peer.get();
  }
  if (memo.haveDst && dst == memo.dst) return memo.peer.get();
  if (!dst.IsValid()) base::Fatal("looking up unknown address type");
  mu_.RLock();
  TrieEntry* e = lookupLocked(dst);
  memo.peer = e != nullptr ? static_cast<Peer*>(e->peer)->shared_from_this() : nullptr;
  mu_.RUnlock();
  memo.dst = dst;
  memo.haveDst = true;
  return memo.peer.get();
}

void AllowedIPs::SetPeerByIPPacketFunc(Device* d, PeerByIPPacketFunc fn, bool byDst) {
  std::unique_lock lock(mu_);
  peerByIPPacketFunc_ = fn ? std::make_shared<const PeerByIPPacketFunc>(std::move(fn)) : nullptr;
  // Must follow the assignment above: clearing the function then clears the flag too, whatever
  // byDst says.
  peerByIPPacketByDst_ = byDst && peerByIPPacketFunc_;
  device_ = d;
}

std::function<bool(const base::netip::Addr&)> mkIPInCIDRsTestFunc(
    std::vector<base::netip::Prefix> prefixes) {
  switch (prefixes.size()) {
    case 0:
      return [](const base::netip::Addr&) { return false; };
    case 1:
      return [p = prefixes[0]](const base::netip::Addr& a) { return p.Contains(a); };
    case 2:
    case 3:
    case 4:
      return [ps = std::move(prefixes)](const base::netip::Addr& a) {
        for (const auto& p : ps) {
          if (p.Contains(a)) return true;
        }
        return false;
      };
    default:
      break;
  }
  struct Table {
    AllowedIPs trie;
    TrieOwner placeholder;
  };
  // Shared because std::function needs a copyable callable and AllowedIPs cannot be copied; copies
  // of the test use one table.
  auto t = std::make_shared<Table>();
  for (const auto& p : prefixes) t->trie.Insert(p, &t->placeholder);
  return [t](const base::netip::Addr& a) { return t->trie.Lookup(a) == &t->placeholder; };
}

}  // namespace wireguard::device
