/*
 * Runs the responder's side of a Noise IK handshake, then carries a byte stream over the
 * connection in sealed frames. Accept feeds each field of the initiation through Symmetric, whose
 * hash and chaining key must take in the same bytes in the same order as the initiator's, or the
 * next decryption fails. Its result holds the peer's key, the transport ciphers and the response,
 * which the caller has to send itself. NoiseConn takes over the ciphers and keeps a lock, buffer
 * and nonce counter per direction, so a Read and a Write can run at once.
 */
#include "testing/coordserver/noise.h"

#include <algorithm>
#include <cstring>

#include "base/crypto/blake2s.h"
#include "base/crypto/hkdf.h"
#include "base/crypto/x25519.h"
#include "base/format.h"
#include "base/io/io.h"

namespace testing::coordserver {
namespace {

namespace crypto = base::crypto;

constexpr std::string_view kProtocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
constexpr size_t kTag = 16;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Noise's symmetric state for the handshake. Every key it derives serves once, at nonce 0.
struct Symmetric {
  // h covers everything exchanged so far and is the associated data of each handshake seal; ck
  // gathers the Diffie-Hellman results.
  crypto::Blake2sDigest h{}, ck{};

  explicit Symmetric(uint16_t version) {
    // The name is 33 bytes, one more than a hash holds, so Noise has it hashed rather than
    // zero-padded.
    h = crypto::Blake2s256(Bytes(kProtocolName));
    ck = h;
    MixHash(Bytes(Prologue(version)));
  }

  void MixHash(std::span<const uint8_t> data) {
    crypto::Blake2s b;
    b.Write(h);
    b.Write(data);
    h = b.Sum();
  }

  // MixKey over the Diffie-Hellman result of priv and pub; returns the one-use key.
  base::Result<crypto::SymmetricKey> MixDH(const crypto::X25519PrivateKey& priv,
                                           std::span<const uint8_t> pub) {
    auto p = crypto::X25519PublicKey::FromBytes(pub);
    if (!p) return base::Unexpected(p.error());
    auto shared = crypto::X25519(priv, *p);
    if (!shared) return base::Unexpected(shared.error());
    auto [ck2, k] = crypto::Kdf2(ck, shared->Bytes());
    // Advancing ck makes each later key depend on all earlier exchanges.
    std::memcpy(ck.data(), ck2.data(), ck.size());
    return k;
  }

  // Opens against h as it stood before this field, then mixes in the ciphertext, not the
  // plaintext, as the sender did.
  base::Error Decrypt(const crypto::SymmetricKey& k, std::span<const uint8_t> sealed,
                      std::span<uint8_t> out) {
    auto c = crypto::ChaCha20Poly1305::New(k.Bytes());
    if (!c) return c.error();
    std::array<uint8_t, 12> zero{};
    auto n = c->Open(zero, sealed, h, out);
    if (!n) return n.error();
    MixHash(sealed);
    return nullptr;
  }

  // out must be exactly the plaintext size plus the tag, because all of it is mixed into h.
  base::Error Encrypt(const crypto::SymmetricKey& k, std::span<const uint8_t> plain,
                      std::span<uint8_t> out) {
    auto c = crypto::ChaCha20Poly1305::New(k.Bytes());
    if (!c) return c.error();
    std::array<uint8_t, 12> zero{};
    auto n = c->Seal(zero, plain, h, out);
    if (!n) return n.error();
    MixHash(out);
    return nullptr;
  }
};

// Four zero bytes, then the counter in big-endian order: 258 gives n[10] = 1 and n[11] = 2. Both
// ends must agree on this, as Noise's usual ChaChaPoly nonce is little-endian.
void PutNonce(std::array<uint8_t, 12>& n, uint64_t counter) {
  n.fill(0);
  for (int i = 0; i < 8; i++) n[4 + i] = uint8_t(counter >> (56 - 8 * i));
}

}  // namespace

// Mixed into the handshake hash, so a version altered in the clear header makes decryption fail.
std::string Prologue(uint16_t version) {
  return base::Sprintf("Larkspire Control Protocol v%d", int(version));
}

std::string ErrorMessage(std::string_view text) {
  // Keeps the size within the two length bytes; 300 bytes of text are announced as 1, 44.
  text = text.substr(0, 0xFFFF);
  std::string out;
  out.push_back(3);
  out.push_back(char(text.size() >> 8));
  out.push_back(char(text.size() & 0xFF));
  out.append(text);
  return out;
}

// After 5 header bytes come the ephemeral key (32), the sealed machine key (32 + 16) and the tag
// of an empty payload (16), together the 96 announced. A null ephemeral means a fresh key for each
// call; a given one makes the response repeatable.
base::Result<Accepted> Accept(std::span<const uint8_t> msg,
                              const types::key::MachinePrivate& serverKey,
                              const types::key::MachinePrivate* ephemeral) {
  if (msg.size() != kInitiationSize)
    return base::Unexpected(
        base::Errorf("initiation is %d bytes, want %d", msg.size(), kInitiationSize));
  if (msg[2] != 1)
    return base::Unexpected(base::Errorf("initiation has message type %d, want 1", msg[2]));
  if ((msg[3] << 8 | msg[4]) != 96)
    return base::Unexpected(
        base::Errorf("initiation announces %d bytes, want 96", msg[3] << 8 | msg[4]));
  Accepted a;
  a.version = uint16_t(msg[0] << 8 | msg[1]);
  Symmetric s(a.version);
  const auto sPriv = serverKey.UntypedBytes();
  // IK's initiator knows this key beforehand, so it is hashed though never sent.
  s.MixHash(serverKey.Public().UntypedBytes());

  auto ie = msg.subspan(5, 32);
  s.MixHash(ie);
  auto k = s.MixDH(sPriv, ie);
  if (!k) return base::Unexpected(base::Errorf("computing es: %w", k.error()));
  std::array<uint8_t, 32> is{};
  if (auto err = s.Decrypt(*k, msg.subspan(37, 48), is))
    return base::Unexpected(base::Errorf("decrypting machine key: %w", err));
  a.peer = types::key::MachinePublicFromRaw32(is);
  // Only the holder of the machine key's private half can derive this key, so a.peer is proven
  // once the empty payload opens.
  k = s.MixDH(sPriv, is);
  if (!k) return base::Unexpected(base::Errorf("computing ss: %w", k.error()));
  std::array<uint8_t, 0> none{};
  if (auto err = s.Decrypt(*k, msg.subspan(85, 16), none))
    return base::Unexpected(base::Errorf("decrypting payload: %w", err));

  const auto re = ephemeral ? ephemeral->UntypedBytes() : types::key::NewMachine().UntypedBytes();
  const auto rePub = crypto::X25519PublicFromPrivate(re);
  a.response[0] = 2;
  a.response[1] = 0;
  a.response[2] = 48;
  std::memcpy(&a.response[3], rePub.data(), 32);
  s.MixHash(rePub.Bytes());
  // Nothing is sealed between ee and se, so the returned key goes unused; the call matters for its
  // update of ck.
  if (auto ee = s.MixDH(re, ie); !ee)
    return base::Unexpected(base::Errorf("computing ee: %w", ee.error()));
  k = s.MixDH(re, is);
  if (!k) return base::Unexpected(base::Errorf("computing se: %w", k.error()));
  if (auto err = s.Encrypt(*k, none, std::span<uint8_t>(a.response).subspan(35, kTag)))
    return base::Unexpected(base::Errorf("sealing payload: %w", err));

  // The initiator sends with the first key, so the responder receives with it.
  auto [k1, k2] = crypto::Kdf2(s.ck, none);
  auto c1 = crypto::ChaCha20Poly1305::New(k1.Bytes());
  auto c2 = crypto::ChaCha20Poly1305::New(k2.Bytes());
  if (!c1 || !c2) return base::Unexpected(base::NewError("constructing transport ciphers"));
  a.rx.emplace(std::move(*c1));
  a.tx.emplace(std::move(*c2));
  a.handshakeHash = s.h;
  return a;
}

NoiseConn::NoiseConn(std::unique_ptr<base::net::Conn> c, Accepted a)
    : c_(std::move(c)),
      peer_(a.peer),
      version_(a.version),
      rx_(std::move(a.rx)),
      tx_(std::move(a.tx)) {}

// Needs rxMu_ held and rx_ set. An end of stream before a header is passed on as a plain EOF, but
// one after it is unexpected.
base::Error NoiseConn::ReadFrameLocked() {
  auto r = base::io::ReadFull(*c_, std::span<uint8_t>(rxBuf_).first(3));
  if (r.err) return r.err;
  if (rxBuf_[0] != 4)
    return base::Errorf("received message with unexpected type %d, want 4", rxBuf_[0]);
  const size_t len = size_t(rxBuf_[1]) << 8 | rxBuf_[2];
  if (3 + len > kMaxFrame)
    return base::Errorf("frame of %d bytes exceeds max allowed Noise frame size", 3 + len);
  if (len < kTag) return base::Errorf("frame of %d sealed bytes is shorter than a tag", len);
  r = base::io::ReadFull(*c_, std::span<uint8_t>(rxBuf_).subspan(3, len));
  if (r.err) return r.err == base::io::ErrEOF ? base::io::ErrUnexpectedEOF : r.err;
  // Stops before the counter could wrap and repeat a nonce.
  if (rxNonce_ == UINT64_MAX) return base::NewError("cipher exhausted");
  std::array<uint8_t, 12> nonce;
  PutNonce(nonce, rxNonce_++);
  auto n = rx_->OpenInPlace(nonce, std::span<uint8_t>(rxBuf_).subspan(3, len), {});
  if (!n) {
    // A frame that fails to open ends the receiving side: later Reads return ErrClosed.
    rx_.reset();
    return n.error();
  }
  rxPos_ = 3;
  rxEnd_ = 3 + *n;
  return nullptr;
}

base::io::IoResult NoiseConn::Read(std::span<uint8_t> p) {
  std::lock_guard lock(rxMu_);
  // Loops because a frame may hold only a tag and yield no data. Bytes left over from a frame wait
  // for the next call, so 10 bytes read into a 4-byte span arrive as 4, 4 and 2.
  while (rxPos_ == rxEnd_) {
    if (!rx_) return {0, base::net::ErrClosed};
    if (auto err = ReadFrameLocked()) return {0, err};
  }
  const size_t n = std::min(p.size(), rxEnd_ - rxPos_);
  std::memcpy(p.data(), &rxBuf_[rxPos_], n);
  rxPos_ += n;
  return {n, nullptr};
}

// Splits p into frames and returns the plaintext bytes whose frames were written in full. The
// first error is kept and returned by every later call, since a frame cut short would leave the
// peer out of step.
base::io::IoResult NoiseConn::Write(std::span<const uint8_t> p) {
  std::lock_guard lock(txMu_);
  if (txErr_) return {0, txErr_};
  if (!tx_) return {0, txErr_ = base::net::ErrClosed};
  size_t done = 0;
  while (done < p.size()) {
    const size_t chunk = std::min(kMaxFramePlaintext, p.size() - done);
    if (txNonce_ == UINT64_MAX) {
      tx_.reset();
      return {done, txErr_ = base::NewError("cipher exhausted")};
    }
    std::array<uint8_t, 12> nonce;
    PutNonce(nonce, txNonce_++);
    txBuf_[0] = 4;
    // The length counts the tag but not the header: 5 bytes of plaintext announce 21 and send 24.
    txBuf_[1] = uint8_t((chunk + kTag) >> 8);
    txBuf_[2] = uint8_t((chunk + kTag) & 0xFF);
    std::memcpy(&txBuf_[3], p.data() + done, chunk);
    auto sealed = tx_->SealInPlace(nonce, std::span<uint8_t>(txBuf_).subspan(3), chunk, {});
    if (!sealed) return {done, txErr_ = sealed.error()};
    auto w = c_->Write(std::span<const uint8_t>(txBuf_).first(3 + *sealed));
    if (w.err) {
      tx_.reset();
      txErr_ = w.err;
      return {done, w.err};
    }
    done += chunk;
  }
  return {done, nullptr};
}

base::Error NoiseConn::Close() {
  // Closed before locking, since a Read or Write waiting on the connection holds its mutex and
  // Close would wait behind it.
  auto err = c_->Close();
  {
    std::lock_guard lock(rxMu_);
    rx_.reset();
  }
  std::lock_guard lock(txMu_);
  tx_.reset();
  return err;
}

}  // namespace testing::coordserver
