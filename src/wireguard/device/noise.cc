// The Noise IKpsk2 handshake over Curve25519, ChaCha20-Poly1305 and BLAKE2s, and the rotation
// of a peer's keypairs when a session begins.
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/crypto/aead.h"
#include "base/crypto/blake2s.h"
#include "base/crypto/hkdf.h"
#include "base/crypto/random.h"
#include "base/crypto/x25519.h"
#include "base/format.h"
#include "wireguard/device/device.h"

namespace wireguard::device {
namespace {

using Hash = std::array<uint8_t, 32>;

// Both strings feed the starting hash on each side, so changing a single byte makes every
// handshake with another implementation fail.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// A view, not a copy: the characters must outlive the returned span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The state both sides start from: chainKey is the hash of the construction name, and hash covers
// that chainKey followed by the identifier. Neither depends on a key, so one copy serves all
// handshakes.
struct InitialValues {
  Hash chainKey;
  Hash hash;
  InitialValues() {
    chainKey = base::crypto::Blake2s256(Bytes(kConstruction));
    base::crypto::Blake2s h;
    h.Write(chainKey);
    h.Write(Bytes(kIdentifier));
    hash = h.Sum();
  }
};

const InitialValues& Initial() {
  // Built on first use. The language makes this initialization thread-safe, so concurrent
  // handshakes need no lock.
  static const InitialValues v;
  return v;
}

// A fixed nonce is acceptable because each handshake key comes fresh out of the KDF and seals a
// single message. Reusing one of those keys for a second seal would break the cipher.
constexpr std::array<uint8_t, 12> kZeroNonce{};

void mixHash(Hash& dst, const Hash& h, std::span<const uint8_t> data) {
  // One hasher per thread, reset by each Sum: a handshake mixes a dozen times, and making a
  // hasher allocates.
  thread_local base::crypto::Blake2s b;
  // h is absorbed before dst is written, so callers may pass the same hash as both, and most do.
  b.Write(h);
  b.Write(data);
  dst = b.Sum();
}

void Copy(Hash& dst, const base::crypto::SymmetricKey& k) { std::memcpy(dst.data(), k.data(), 32); }

// The old chain key keys the KDF, and its output then replaces it, so each secret mixed in depends
// on all the earlier ones.
void mixKey(Hash& c, std::span<const uint8_t> data) { Copy(c, base::crypto::Kdf1(c, data)); }

// (C, k) = KDF2(C, input).
base::crypto::SymmetricKey Kdf2Into(Hash& c, std::span<const uint8_t> input) {
  // The first output becomes the next chain key and the second encrypts one field. Knowing the
  // field's key doesn't reveal the chain key.
  auto out = base::crypto::Kdf2(c, input);
  Copy(c, out[0]);
  return out[1];
}

template <size_t N>
void Seal(std::array<uint8_t, N + 16>& out, const base::crypto::SymmetricKey& key,
          std::span<const uint8_t> plaintext, const Hash& ad) {
  // Encryption happens in place, so the plaintext goes into the front of out and the 16-byte tag
  // follows it. Seal<32> fills the 48-byte Static and Seal<12> the 28-byte Timestamp. The
  // plaintext must hold at least N bytes.
  std::memcpy(out.data(), plaintext.data(), N);
  // The handshake's one-shot seals and opens use a cipher on the stack: the same bits as a
  // session's, without a session cipher's allocation and selection.
  (void)base::crypto::ChaCha20Poly1305::New(key.Bytes())->SealInPlace(kZeroNonce, out, N, ad);
}

template <size_t N>
bool Open(std::array<uint8_t, N>& out, const base::crypto::SymmetricKey& key,
          std::span<const uint8_t, N + 16> sealed, const Hash& ad) {
  // Decrypts in a scratch buffer, so out stays untouched when authentication fails.
  std::array<uint8_t, N + 16> tmp;
  std::memcpy(tmp.data(), sealed.data(), N + 16);
  if (!base::crypto::ChaCha20Poly1305::New(key.Bytes())->OpenInPlace(kZeroNonce, tmp, ad))
    return false;
  std::memcpy(out.data(), tmp.data(), N);
  base::crypto::Wipe(tmp.data(), tmp.size());
  return true;
}

// The shared secret of sk and pk; false (and zeros) for a low-order pk.
bool sharedSecret(Hash& out, const NoisePrivateKey& sk, const NoisePublicKey& pk) {
  auto r =
      base::crypto::X25519(sk, base::crypto::X25519PublicKey(std::span<const uint8_t, 32>(pk)));
  if (!r) {
    out.fill(0);
    return false;
  }
  std::memcpy(out.data(), r->data(), 32);
  return true;
}

void Wipe(Hash& h) { base::crypto::Wipe(h.data(), h.size()); }

const base::Error& errInvalidPublicKey = base::Sentinel("invalid public key");

}  // namespace

// Does a full curve multiplication on each call, so keep the result when it's needed more than
// once.
NoisePublicKey PublicKeyOf(const NoisePrivateKey& k) {
  NoisePublicKey pk;
  auto p = base::crypto::X25519PublicFromPrivate(k);
  std::memcpy(pk.data(), p.data(), 32);
  return pk;
}

NoisePrivateKey NewPrivateKey() { return base::crypto::X25519GeneratePrivate(); }

std::string ToString(handshakeState s) {
  switch (s) {
    case handshakeState::handshakeZeroed:
      return "handshakeZeroed";
    case handshakeState::handshakeInitiationCreated:
      return "handshakeInitiationCreated";
    case handshakeState::handshakeInitiationConsumed:
      return "handshakeInitiationConsumed";
    case handshakeState::handshakeResponseCreated:
      return "handshakeResponseCreated";
    case handshakeState::handshakeResponseConsumed:
      return "handshakeResponseConsumed";
  }
  // Reached only for a value outside the enum: 9 prints as "Handshake(UNKNOWN:9)".
  return base::Sprintf("Handshake(UNKNOWN:%d)", int(s));
}

// ---- wire layouts
// ---------------------------------------------------------------------------------

void MessageInitiation::Marshal(std::span<uint8_t, MessageInitiationSize> out) const {
  // Integers are little-endian and the fields are packed without padding: 4+4+32+48+28+16+16 = 148
  // bytes. MAC1 starts at 116, so it can cover everything before it. Unmarshal must use the same
  // offsets.
  uint8_t* p = out.data();
  base::PutLe32(p, Type);
  base::PutLe32(p + 4, Sender);
  std::memcpy(p + 8, Ephemeral.data(), 32);
  std::memcpy(p + 40, Static.data(), 48);
  std::memcpy(p + 88, Timestamp.data(), 28);
  std::memcpy(p + 116, MAC1.data(), 16);
  std::memcpy(p + 132, MAC2.data(), 16);
}

// Only splits bytes into fields. The type is checked later by ConsumeMessageInitiation, and it is
// read as a full 32-bit word, so nonzero reserved bytes after the type byte also make it mismatch.
MessageInitiation MessageInitiation::Unmarshal(std::span<const uint8_t, MessageInitiationSize> in) {
  MessageInitiation m;
  const uint8_t* p = in.data();
  m.Type = base::Le32(p);
  m.Sender = base::Le32(p + 4);
  std::memcpy(m.Ephemeral.data(), p + 8, 32);
  std::memcpy(m.Static.data(), p + 40, 48);
  std::memcpy(m.Timestamp.data(), p + 88, 28);
  std::memcpy(m.MAC1.data(), p + 116, 16);
  std::memcpy(m.MAC2.data(), p + 132, 16);
  return m;
}

void MessageResponse::Marshal(std::span<uint8_t, MessageResponseSize> out) const {
  // The layout is 4+4+4+32+16+16+16 = 92 bytes. Empty carries only an authentication tag, because
  // its plaintext has length zero.
  uint8_t* p = out.data();
  base::PutLe32(p, Type);
  base::PutLe32(p + 4, Sender);
  base::PutLe32(p + 8, Receiver);
  std::memcpy(p + 12, Ephemeral.data(), 32);
  std::memcpy(p + 44, Empty.data(), 16);
  std::memcpy(p + 60, MAC1.data(), 16);
  std::memcpy(p + 76, MAC2.data(), 16);
}

MessageResponse MessageResponse::Unmarshal(std::span<const uint8_t, MessageResponseSize> in) {
  MessageResponse m;
  const uint8_t* p = in.data();
  m.Type = base::Le32(p);
  m.Sender = base::Le32(p + 4);
  m.Receiver = base::Le32(p + 8);
  std::memcpy(m.Ephemeral.data(), p + 12, 32);
  std::memcpy(m.Empty.data(), p + 44, 16);
  std::memcpy(m.MAC1.data(), p + 60, 16);
  std::memcpy(m.MAC2.data(), p + 76, 16);
  return m;
}

void MessageCookieReply::Marshal(std::span<uint8_t, MessageCookieReplySize> out) const {
  // The layout is 4+4+24+32 = 64 bytes. Cookie is a 16-byte value plus its 16-byte tag.
  uint8_t* p = out.data();
  base::PutLe32(p, Type);
  base::PutLe32(p + 4, Receiver);
  std::memcpy(p + 8, Nonce.data(), 24);
  std::memcpy(p + 32, Cookie.data(), 32);
}

MessageCookieReply MessageCookieReply::Unmarshal(
    std::span<const uint8_t, MessageCookieReplySize> in) {
  MessageCookieReply m;
  const uint8_t* p = in.data();
  m.Type = base::Le32(p);
  m.Receiver = base::Le32(p + 4);
  std::memcpy(m.Nonce.data(), p + 8, 24);
  std::memcpy(m.Cookie.data(), p + 32, 32);
  return m;
}

// ---- handshake
// ------------------------------------------------------------------------------------

base::Result<MessageInitiation> Device::CreateMessageInitiation(Peer& peer) {
  std::shared_lock id(staticIdentityMu);
  Handshake& hs = peer.handshake;
  std::unique_lock lock(hs.mutex);

  // Each initiation restarts the transcript with a new ephemeral key, so nothing of an earlier
  // attempt carries over.
  hs.hash = Initial().hash;
  hs.chainKey = Initial().chainKey;
  hs.localEphemeral = NewPrivateKey();
  // Binds the message to the intended responder, which mixes its own public key at the same point.
  // With any other key the hashes differ and Static won't open there.
  mixHash(hs.hash, hs.hash, hs.remoteStatic);

  MessageInitiation msg;
  msg.Type = MessageInitiationType;
  msg.Ephemeral = PublicKeyOf(hs.localEphemeral);
  mixKey(hs.chainKey, msg.Ephemeral);
  mixHash(hs.hash, hs.hash, msg.Ephemeral);

  Hash ss;
  if (!sharedSecret(ss, hs.localEphemeral, hs.remoteStatic))
    return base::Unexpected(errInvalidPublicKey);
  auto key = Kdf2Into(hs.chainKey, ss);
  Wipe(ss);
  // The transcript hash is the associated data, so a change to any earlier field makes this seal
  // fail to open. The ciphertext, not the plaintext, is mixed in next, as the receiver must be
  // able to do the same.
  Seal<32>(msg.Static, key, publicKey_, hs.hash);
  mixHash(hs.hash, hs.hash, msg.Static);

  // A zero static-static secret would add nothing secret to the chain key, so the handshake stops
  // here. ConsumeMessageInitiation refuses the same case.
  if (IsZero(hs.precomputedStaticStatic)) return base::Unexpected(errInvalidPublicKey);
  key = Kdf2Into(hs.chainKey, hs.precomputedStaticStatic);
  // The responder accepts only a timestamp later than the last one it took from this peer. The
  // time comes from the device clock, which tests can replace.
  tai64n::Timestamp ts = tai64n::Timestamp::Stamp(clock().Now());
  Seal<12>(msg.Timestamp, key, ts.b, hs.hash);

  // Dropping the old index first means a late response to an earlier initiation no longer finds
  // this handshake.
  indexTable.Delete(hs.localIndex);
  auto index = indexTable.NewIndexForHandshake(peer.shared_from_this(), &hs);
  if (!index) return base::Unexpected(index.error());
  hs.localIndex = *index;
  msg.Sender = *index;

  // The hash now covers the whole initiation up to the MACs. ConsumeMessageResponse continues from
  // exactly this value.
  mixHash(hs.hash, hs.hash, msg.Timestamp);
  hs.state = handshakeState::handshakeInitiationCreated;
  if (keyLogForTesting) {
    keyLogForTesting(
        SessionKeys{publicKey_, hs.remoteStatic, privateKey_, hs.localEphemeral, hs.presharedKey});
  }
  // MAC1 and MAC2 are not filled in here and must be added before sending.
  return msg;
}

std::shared_ptr<Peer> Device::ConsumeMessageInitiation(const MessageInitiation& msg,
                                                       const conn::EndpointPtr& src) {
  if (msg.Type != MessageInitiationType) return nullptr;
  // The identity is copied so that the curve operations below run without holding its lock.
  NoisePrivateKey sk;
  NoisePublicKey pk;
  {
    std::shared_lock id(staticIdentityMu);
    sk = privateKey_;
    pk = publicKey_;
  }
  // All work is done on local copies. The peer's handshake is written only after every check has
  // passed, so a forged message can't disturb one in progress.
  Hash hash, chainKey;
  mixHash(hash, Initial().hash, pk);
  mixHash(hash, hash, msg.Ephemeral);
  chainKey = Initial().chainKey;
  mixKey(chainKey, msg.Ephemeral);

  Hash ss;
  if (!sharedSecret(ss, sk, msg.Ephemeral)) return nullptr;
  auto key = Kdf2Into(chainKey, ss);
  Wipe(ss);
  NoisePublicKey peerPK;
  // Fails if the message was sealed for another public key or altered on the way.
  if (!Open<32>(peerPK, key, msg.Static, hash)) return nullptr;
  mixHash(hash, hash, msg.Static);

  // The claimed static key is not authenticated yet: anyone who knows our public key can seal
  // any key here. The endpoint learns it only after the timestamp opened under the static-static
  // key and the replay and flood checks passed (below).
  std::shared_ptr<Peer> peer = LookupPeer(peerPK);
  if (!peer || !peer->isRunning()) return nullptr;

  Handshake& hs = peer->handshake;
  tai64n::Timestamp ts;
  bool replay = false, flood = false;
  {
    // A shared lock is enough here, since this block only reads the handshake.
    std::shared_lock lock(hs.mutex);
    if (IsZero(hs.precomputedStaticStatic)) return nullptr;
    key = Kdf2Into(chainKey, hs.precomputedStaticStatic);
    if (!Open<12>(ts.b, key, msg.Timestamp, hash)) return nullptr;
    mixHash(hash, hash, msg.Timestamp);
    // An equal timestamp counts as a replay too: resending the same initiation gives ts ==
    // lastTimestamp, and After is false.
    replay = !ts.After(hs.lastTimestamp);
    // The bound is inclusive: an initiation arriving exactly HandshakeInitationRate after the last
    // accepted one is still dropped.
    flood = clock().Now().Sub(hs.lastInitiationConsumption) <= HandshakeInitationRate;
  }
  if (replay) {
    log.Verbosef("%s - ConsumeMessageInitiation: handshake replay @ %s", peer->String(),
                 ts.String());
    return nullptr;
  }
  if (flood) {
    log.Verbosef("%s - ConsumeMessageInitiation: handshake flood", peer->String());
    return nullptr;
  }
  // The cast gives null for a null src or for an endpoint type that doesn't want the key, and the
  // step is skipped.
  if (auto* aware = dynamic_cast<conn::InitiationAwareEndpoint*>(src.get())) {
    aware->InitiationMessagePublicKey(peerPK);
  }
  {
    std::unique_lock lock(hs.mutex);
    hs.hash = hash;
    hs.chainKey = chainKey;
    hs.remoteIndex = msg.Sender;
    hs.remoteEphemeral = msg.Ephemeral;
    // The lock was released after the checks, so another initiation may have been accepted
    // meanwhile. These two values therefore only move forward.
    if (ts.After(hs.lastTimestamp)) hs.lastTimestamp = ts;
    base::Time now = clock().Now();
    if (now.After(hs.lastInitiationConsumption)) hs.lastInitiationConsumption = now;
    hs.state = handshakeState::handshakeInitiationConsumed;
  }
  Wipe(hash);
  Wipe(chainKey);
  return peer;
}

base::Result<MessageResponse> Device::CreateMessageResponse(Peer& peer) {
  Handshake& hs = peer.handshake;
  std::unique_lock lock(hs.mutex);
  // The response continues from the hash, chain key and remote ephemeral stored by
  // ConsumeMessageInitiation, so it can be built only once per consumed initiation.
  if (hs.state != handshakeState::handshakeInitiationConsumed) {
    return base::Unexpected(base::NewError("handshake initiation must be consumed first"));
  }
  indexTable.Delete(hs.localIndex);
  auto index = indexTable.NewIndexForHandshake(peer.shared_from_this(), &hs);
  if (!index) return base::Unexpected(index.error());
  hs.localIndex = *index;

  MessageResponse msg;
  msg.Type = MessageResponseType;
  msg.Sender = hs.localIndex;
  // Echoes the initiator's Sender, which lets it find its pending handshake by index.
  msg.Receiver = hs.remoteIndex;
  hs.localEphemeral = NewPrivateKey();
  msg.Ephemeral = PublicKeyOf(hs.localEphemeral);
  // Hash and chain key are separate values, so mixing the hash before the key here gives the same
  // result as the opposite order in CreateMessageInitiation.
  mixHash(hs.hash, hs.hash, msg.Ephemeral);
  mixKey(hs.chainKey, msg.Ephemeral);

  Hash ss;
  // Two secrets follow: ephemeral with ephemeral, then our ephemeral with the initiator's static
  // key. The initiator computes the same pair from its own private halves, and the order must
  // match.
  if (!sharedSecret(ss, hs.localEphemeral, hs.remoteEphemeral)) {
    return base::Unexpected(errInvalidPublicKey);
  }
  mixKey(hs.chainKey, ss);
  if (!sharedSecret(ss, hs.localEphemeral, hs.remoteStatic)) {
    return base::Unexpected(errInvalidPublicKey);
  }
  mixKey(hs.chainKey, ss);
  Wipe(ss);

  // The preshared key yields three outputs: the next chain key, a value for the transcript hash,
  // and the key that seals Empty. If the two sides hold different preshared keys, the initiator
  // sees it as a failed open of Empty.
  auto out = base::crypto::Kdf3(hs.chainKey, hs.presharedKey.Bytes());
  Copy(hs.chainKey, out[0]);
  mixHash(hs.hash, hs.hash, out[1].Bytes());
  (void)base::crypto::ChaCha20Poly1305::New(out[2].Bytes())
      ->SealInPlace(kZeroNonce, msg.Empty, 0, hs.hash);
  mixHash(hs.hash, hs.hash, msg.Empty);
  hs.state = handshakeState::handshakeResponseCreated;
  if (keyLogForTesting) {
    std::shared_lock id(staticIdentityMu);
    keyLogForTesting(
        SessionKeys{publicKey_, hs.remoteStatic, privateKey_, hs.localEphemeral, hs.presharedKey});
  }
  return msg;
}

// Returns the peer on success. With a null peer, the flag is true when the index or handshake had
// already moved on, as with a duplicate response, and false for a response that is simply
// rejected.
std::pair<std::shared_ptr<Peer>, bool> Device::ConsumeMessageResponse(const MessageResponse& msg) {
  if (msg.Type != MessageResponseType) return {nullptr, false};
  IndexTableEntry entry = indexTable.Lookup(msg.Receiver);
  // Once BeginSymmetricSession has run, the index leads to a keypair instead of a handshake, so a
  // repeated response ends here with true.
  if (entry.handshake == nullptr) return {nullptr, entry.keypair != nullptr};
  NoisePrivateKey sk;
  {
    std::shared_lock id(staticIdentityMu);
    sk = privateKey_;
  }
  Handshake& hs = *entry.handshake;
  Hash hash, chainKey;
  {
    std::shared_lock lock(hs.mutex);
    if (hs.state != handshakeState::handshakeInitiationCreated) return {nullptr, false};
    // Copies are advanced so that a bad response leaves the stored state intact and the genuine
    // one can still be accepted.
    mixHash(hash, hs.hash, msg.Ephemeral);
    chainKey = hs.chainKey;
    mixKey(chainKey, msg.Ephemeral);
    Hash ss;
    if (!sharedSecret(ss, hs.localEphemeral, msg.Ephemeral)) return {nullptr, false};
    mixKey(chainKey, ss);
    if (!sharedSecret(ss, sk, msg.Ephemeral)) return {nullptr, false};
    mixKey(chainKey, ss);
    Wipe(ss);
    auto out = base::crypto::Kdf3(chainKey, hs.presharedKey.Bytes());
    Copy(chainKey, out[0]);
    mixHash(hash, hash, out[1].Bytes());
    // Opening works in place and msg is const, so the tag is copied first. The original is still
    // needed for the hash below.
    std::array<uint8_t, 16> empty = msg.Empty;
    if (!base::crypto::ChaCha20Poly1305::New(out[2].Bytes())->OpenInPlace(kZeroNonce, empty, hash))
      return {nullptr, false};
    mixHash(hash, hash, msg.Empty);
  }
  std::unique_lock lock(hs.mutex);
  // The shared lock was dropped, so the state must be checked again. Another thread may have
  // consumed the same response, or started a new initiation. The latter has the same state but a
  // new localIndex, so both are compared.
  if (hs.state != handshakeState::handshakeInitiationCreated || hs.localIndex != msg.Receiver) {
    Wipe(hash);
    Wipe(chainKey);
    return {nullptr, true};
  }
  hs.hash = hash;
  hs.chainKey = chainKey;
  hs.remoteIndex = msg.Sender;
  hs.state = handshakeState::handshakeResponseConsumed;
  Wipe(hash);
  Wipe(chainKey);
  return {entry.peer, false};
}

// Turns a finished handshake into a keypair. It succeeds once per handshake, because the state is
// zeroed on the way, and a call in any other state returns an error without changing anything.
base::Error Peer::BeginSymmetricSession() {
  std::unique_lock lock(handshake.mutex);
  Handshake& hs = handshake;
  base::crypto::SymmetricKey sendKey, recvKey;
  bool isInitiator;
  if (hs.state == handshakeState::handshakeResponseConsumed) {
    // Both sides derive the same two keys. The first is for initiator to responder and the second
    // for the reverse, so the responder's branch assigns them the other way round.
    auto k = base::crypto::Kdf2(hs.chainKey, {});
    sendKey = k[0];
    recvKey = k[1];
    isInitiator = true;
  } else if (hs.state == handshakeState::handshakeResponseCreated) {
    auto k = base::crypto::Kdf2(hs.chainKey, {});
    recvKey = k[0];
    sendKey = k[1];
    isInitiator = false;
  } else {
    return base::Errorf("invalid state for keypair derivation: %s", ToString(hs.state));
  }
  // The session keys are derived, so these secrets have no further use. Erasing them keeps past
  // traffic protected if memory or the static keys leak later.
  Wipe(hs.chainKey);
  Wipe(hs.hash);
  base::crypto::Wipe(hs.localEphemeral.data(), 32);
  hs.state = handshakeState::handshakeZeroed;

  auto kp = std::make_shared<Keypair>();
  kp->send = *chacha20poly1305New(sendKey.Bytes());
  kp->receive = *chacha20poly1305New(recvKey.Bytes());
  kp->created = device->clock().Now();
  kp->replayFilter.Reset();
  kp->isInitiator = isInitiator;
  kp->localIndex = hs.localIndex;
  kp->remoteIndex = hs.remoteIndex;
  // The same index number now stands for the keypair, since the remote side already learned it
  // from our message and addresses its data packets with it.
  device->indexTable.SwapIndexForKeypair(hs.localIndex, kp);
  // Clears our note of the index without freeing it. Otherwise the next handshake's
  // Delete(hs.localIndex) would remove the live keypair's entry.
  hs.localIndex = 0;

  std::unique_lock kl(keypairs.mu);
  auto deleteIndex = [&](const std::shared_ptr<Keypair>& k) {
    if (k) device->indexTable.Delete(k->localIndex);
  };
  // The response proved that the responder has the keys, so an initiator may use the new pair at
  // once.
  if (isInitiator) {
    // An unconfirmed pair from an earlier handshake is newer than current, so it becomes the
    // fallback. With previous A, current B, next C and new D, the result is previous C and current
    // D, and the indices of A and B are deleted. Without C, B would become previous and only A
    // would go.
    if (keypairs.nextOwner) {
      auto next = std::move(keypairs.nextOwner);
      keypairs.next.store(nullptr);
      deleteIndex(keypairs.previous);
      keypairs.previous = std::move(next);
      deleteIndex(keypairs.current);
    } else {
      deleteIndex(keypairs.previous);
      keypairs.previous = keypairs.current;
    }
    keypairs.current = kp;
  } else {
    // A responder can't yet know that its response arrived, so current stays in use and the new
    // pair waits in next. With previous A, current B, next C and new D, the result is current B
    // and next D, and A and C are dropped.
    deleteIndex(keypairs.nextOwner);
    keypairs.nextOwner = kp;
    // next mirrors nextOwner as a plain pointer that ReceivedWithKeypair can read without the
    // lock. The two must always be changed together under keypairs.mu.
    keypairs.next.store(kp.get());
    deleteIndex(keypairs.previous);
    keypairs.previous.reset();
  }
  return nullptr;
}

bool Peer::ReceivedWithKeypair(Keypair* kp) {
  // Cheap test without the lock, as most packets arrive on a pair that is already current. kp is
  // only compared by address, never dereferenced.
  if (keypairs.next.load() != kp) return false;
  std::unique_lock lock(keypairs.mu);
  // Another thread may have promoted the pair before we got the lock. Only the call that does the
  // promotion returns true.
  if (keypairs.next.load() != kp) return false;
  if (keypairs.previous) device->indexTable.Delete(keypairs.previous->localIndex);
  // Order matters: current must move out before nextOwner moves in. With previous A, current B and
  // next C, this leaves previous B and current C, so late packets under B can still be decrypted.
  keypairs.previous = std::move(keypairs.current);
  keypairs.current = std::move(keypairs.nextOwner);
  keypairs.next.store(nullptr);
  return true;
}

}  // namespace wireguard::device
