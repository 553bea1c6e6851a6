// The Noise IK initiator: "Noise_IK_25519_ChaChaPoly_BLAKE2s" with the protocol-version prologue.
#include <cstring>
#include <mutex>

#include "base/crypto/blake2s.h"
#include "base/crypto/hkdf.h"
#include "base/crypto/x25519.h"
#include "base/defer.h"
#include "base/endian.h"
#include "base/format.h"
#include "control/controlbase/controlbase.h"

namespace control::controlbase {
namespace {

using base::crypto::ChaCha20Poly1305;
using base::crypto::SymmetricKey;
using base::crypto::X25519PrivateKey;
using base::crypto::X25519PublicKey;

// At 33 bytes the name is one longer than a BLAKE2s digest, so Noise starts from its hash instead
// of padding it. Changing a single character breaks agreement with the server.
constexpr std::string_view kProtocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
// Repeating this nonce is acceptable only because each handshake key serves one operation, which
// singleUseCHP enforces.
constexpr std::array<uint8_t, 12> kZeroNonce{};

std::mutex ephemeralMu;
std::function<X25519PrivateKey()> ephemeralGen;  // guarded by ephemeralMu
std::optional<std::string> prologueOverride;     // guarded by ephemeralMu

std::string Prologue(uint16_t version) {
  std::lock_guard<std::mutex> l(ephemeralMu);
  if (prologueOverride) return *prologueOverride;
  return protocolVersionPrologue(version);
}

// The generator runs with ephemeralMu held, so it must not call the seam setters or it would lock
// the same mutex twice.
X25519PrivateKey NewEphemeral() {
  std::lock_guard<std::mutex> l(ephemeralMu);
  if (ephemeralGen) return ephemeralGen();
  return types::key::NewMachine().UntypedBytes();
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A ChaCha20-Poly1305 key that serves exactly one seal or open, with the all-zero nonce.
class singleUseCHP {
 public:
  explicit singleUseCHP(const SymmetricKey& k) : key_(k) {}
  base::Result<size_t> Seal(std::span<const uint8_t> pt, std::span<const uint8_t> ad,
                            std::span<uint8_t> out) {
    auto c = Take();
    return c.Seal(kZeroNonce, pt, ad, out);
  }
  base::Result<size_t> Open(std::span<const uint8_t> ct, std::span<const uint8_t> ad,
                            std::span<uint8_t> out) {
    auto c = Take();
    return c.Open(kZeroNonce, ct, ad, out);
  }

 private:
  // Seal and Open share the flag, so sealing and then opening with one object is fatal too. It is
  // set before the cipher is built, so a failed operation also uses up the key.
  ChaCha20Poly1305 Take() {
    if (used_) base::Fatal("Attempted reuse of singleUseAEAD");
    used_ = true;
    return std::move(*ChaCha20Poly1305::New(key_.Bytes()));
  }
  SymmetricKey key_;
  bool used_ = false;
};

// The handshake's running hash and chaining key.
class symmetricState {
 public:
  // Hash and chaining key both start as the digest of the protocol name and diverge from the first
  // MixHash or MixDH on.
  void Initialize() {
    checkFinished();
    h_ = base::crypto::Blake2s256(Bytes(kProtocolName));
    std::memcpy(ck_.data(), h_.data(), 32);
  }
  // Replaces h_ with BLAKE2s(h_ || data). Both peers must mix the same pieces in the same order,
  // or the next tag will not verify.
  void MixHash(std::span<const uint8_t> data) {
    checkFinished();
    base::crypto::Blake2s b;
    b.Write(std::span<const uint8_t>(h_.data(), 32));
    b.Write(data);
    h_ = b.Sum();
  }
  // Mixes the X25519 result of priv and pub into the chaining key; yields a one-use key.
  base::Result<singleUseCHP> MixDH(const X25519PrivateKey& priv, std::span<const uint8_t> pub) {
    checkFinished();
    // pub must hold at least 32 bytes; first<32> does not check at run time. A failed exchange
    // returns before ck_ changes.
    auto shared = base::crypto::X25519(priv, X25519PublicKey(pub.first<32>()));
    if (!shared) return base::Unexpected(base::Errorf("computing X25519: %w", shared.error()));
    // The first output becomes the new chaining key and the second the one-use key, so each key
    // depends on every exchange before it.
    auto ks = base::crypto::Kdf2(ck_.Bytes(), shared->Bytes());
    ck_ = ks[0];
    return singleUseCHP(ks[1]);
  }
  void EncryptAndHash(singleUseCHP& key, std::span<uint8_t> out, std::span<const uint8_t> pt) {
    checkFinished();
    if (out.size() != pt.size() + kTagLen)
      base::Fatal("ciphertext is wrong size for given plaintext");
    // The hash so far is the associated data, which ties the ciphertext to all that came before
    // it. It must be used before MixHash changes it.
    auto r = key.Seal(pt, std::span<const uint8_t>(h_.data(), 32), out);
    if (!r) base::Fatal("sealing handshake payload: " + r.error().String());
    MixHash(out);
  }
  // Mirrors EncryptAndHash: it opens under the old hash and then mixes the ciphertext, not the
  // plaintext. A size mismatch or bad tag is returned as an error and leaves h_ unchanged.
  base::Error DecryptAndHash(singleUseCHP& key, std::span<uint8_t> pt,
                             std::span<const uint8_t> ct) {
    checkFinished();
    if (ct.size() != pt.size() + kTagLen) {
      return base::NewError("plaintext is wrong size for given ciphertext");
    }
    auto r = key.Open(ct, std::span<const uint8_t>(h_.data(), 32), pt);
    if (!r) return r.error();
    MixHash(ct);
    return nullptr;
  }
  // Finishes the handshake: the initiator's send and receive ciphers.
  std::pair<ChaCha20Poly1305, ChaCha20Poly1305> Split() {
    checkFinished();
    finished_ = true;
    // No new secret goes in; both keys come from the final chaining key. The first encrypts from
    // initiator to responder, the second the other way, so swapping them would break both
    // directions.
    auto ks = base::crypto::Kdf2(ck_.Bytes(), {});
    return {std::move(*ChaCha20Poly1305::New(ks[0].Bytes())),
            std::move(*ChaCha20Poly1305::New(ks[1].Bytes()))};
  }
  // Makes no check of its own, so it may follow Split.
  void Finish() { finished_ = true; }
  std::array<uint8_t, 32> H() const {
    std::array<uint8_t, 32> out;
    std::memcpy(out.data(), h_.data(), 32);
    return out;
  }

 private:
  void checkFinished() const {
    if (finished_) base::Fatal("attempted to use symmetricState after Split was called");
  }
  bool finished_ = false;
  base::crypto::Blake2sDigest h_{};
  SymmetricKey ck_;
};

using base::Be16;
using base::PutBe16;

}  // namespace

// A server that mixes another version gets a different hash and cannot open the first sealed
// field.
std::string protocolVersionPrologue(uint16_t version) {
  return base::Sprintf("Larkspire Control Protocol v%d", version);
}

namespace internal {
// The generator stays in place for every later call until it is replaced or set to null.
void SetEphemeralForTest(std::function<X25519PrivateKey()> gen) {
  std::lock_guard<std::mutex> l(ephemeralMu);
  ephemeralGen = std::move(gen);
}
void SetPrologueForTest(std::optional<std::string> prologue) {
  std::lock_guard<std::mutex> l(ephemeralMu);
  prologueOverride = std::move(prologue);
}
}  // namespace internal

base::Result<Initiation> ClientDeferred(const types::key::MachinePrivate& machineKey,
                                        const types::key::MachinePublic& controlKey,
                                        uint16_t protocolVersion) {
  // std::function requires a copyable target, so the continuation holds its state through shared
  // pointers and copies of it refer to one handshake.
  auto s = std::make_shared<symmetricState>();
  s->Initialize();
  s->MixHash(Bytes(Prologue(protocolVersion)));
  auto controlBytes = controlKey.UntypedBytes();
  // In the IK pattern the server's static key is known beforehand: it is hashed but not sent.
  s->MixHash(controlBytes);

  Initiation init{};
  uint8_t* m = init.msg.data();
  PutBe16(m, protocolVersion);
  m[2] = kMsgTypeInitiation;
  // The length leaves out the five header bytes: 101 - 5 = 96. The fields follow at 5 (ephemeral),
  // 37 (sealed static) and 85 (tag), ending at 101.
  PutBe16(m + 3, kInitiationSize - 5);

  auto ephemeral = std::make_shared<X25519PrivateKey>(NewEphemeral());
  auto ephPub = base::crypto::X25519PublicFromPrivate(*ephemeral);
  std::memcpy(m + 5, ephPub.data(), 32);
  s->MixHash(std::span<const uint8_t>(m + 5, 32));

  auto es = s->MixDH(*ephemeral, controlBytes);
  if (!es) return base::Unexpected(base::Errorf("computing es: %w", es.error()));
  auto machinePub = machineKey.Public().UntypedBytes();
  // The machine's public key travels sealed under the es key, 32 bytes growing to 48, so only the
  // holder of the server's private key can read it.
  s->EncryptAndHash(*es, std::span<uint8_t>(m + 37, 48), machinePub);

  auto ss = s->MixDH(machineKey.UntypedBytes(), controlBytes);
  if (!ss) return base::Unexpected(base::Errorf("computing ss: %w", ss.error()));
  // The payload is empty, so just a tag is sent. Its key depends on the machine's private key and
  // so proves that the sender holds it.
  s->EncryptAndHash(*ss, std::span<uint8_t>(m + 85, 16), {});

  // Copied because the continuation may run after the caller's machineKey is gone.
  auto machinePriv = std::make_shared<X25519PrivateKey>(machineKey.UntypedBytes());
  auto ran = std::make_shared<std::atomic<bool>>(false);
  init.cont = [s, ephemeral, machinePriv, controlKey, protocolVersion, ran](
                  const base::Context& ctx,
                  std::unique_ptr<base::net::Conn> conn) -> base::Result<std::unique_ptr<Conn>> {
    // The flag is shared by all copies of the continuation, and exchange lets just one of two
    // simultaneous calls through.
    if (ran->exchange(true)) base::Fatal("controlbase: handshake continuation run twice");
    base::Defer finish([&] { s->Finish(); });  // whatever the outcome; Split finishes too
    bool deadlineSet = false;
    if (auto dl = ctx.Deadline()) {
      if (auto err = conn->SetDeadline(*dl)) {
        return base::Unexpected(base::Errorf("setting conn deadline: %w", err));
      }
      deadlineSet = true;
    }
    // The raw pointer stays valid after conn moves into the channel, which owns it.
    base::net::Conn* raw = conn.get();
    // The context's deadline covers the handshake alone; left in place it would later cut off the
    // established channel. On error returns conn is still alive here, since parameters outlive
    // locals.
    base::Defer clearDeadline([&] {
      if (deadlineSet) raw->SetDeadline(base::Time());
    });

    std::array<uint8_t, kResponseSize> resp{};
    // Reads exactly the header, so record bytes that follow a response stay in the connection for
    // the channel.
    if (auto r = base::io::ReadFull(*conn, std::span<uint8_t>(resp.data(), kHeaderLen)); r.err) {
      return base::Unexpected(base::Errorf("reading response header: %w", r.err));
    }
    uint16_t len = Be16(resp.data() + 1);
    switch (resp[0]) {
      case kMsgTypeResponse: {
        // Must come before the body is read: resp has room for 48 bytes after the header, and len
        // comes from the wire.
        if (len != kResponseSize - kHeaderLen) {
          return base::Unexpected(
              base::Errorf("wrong length %d received for handshake response", len));
        }
        if (auto r = base::io::ReadFull(*conn, std::span<uint8_t>(resp.data() + 3, len)); r.err) {
          return base::Unexpected(r.err);
        }
        std::span<const uint8_t> respEph(resp.data() + 3, 32);
        s->MixHash(respEph);
        // No field is sealed under the ee key, so it goes unused; the call matters for advancing
        // the chaining key before se.
        auto ee = s->MixDH(*ephemeral, respEph);
        if (!ee) return base::Unexpected(base::Errorf("computing ee: %w", ee.error()));
        auto se = s->MixDH(*machinePriv, respEph);
        if (!se) return base::Unexpected(base::Errorf("computing se: %w", se.error()));
        // The 16 bytes at offset 35 are a tag over an empty payload. Opening it shows that the
        // server holds the private key of controlKey and saw the same messages.
        if (auto err = s->DecryptAndHash(*se, {}, std::span<const uint8_t>(resp.data() + 35, 16))) {
          return base::Unexpected(base::Errorf("decrypting payload: %w", err));
        }
        // By now the hash covers both messages, including the response tag.
        auto h = s->H();
        auto [c1, c2] = s->Split();
        return std::make_unique<Conn>(std::move(conn), protocolVersion, controlKey, h,
                                      std::move(c1), std::move(c2));
      }
      case kMsgTypeError: {
        // The 16-bit length caps this allocation at 65535 bytes.
        std::string text(len, '\0');
        if (auto r = base::io::ReadFull(
                *conn, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), len));
            r.err) {
          return base::Unexpected(base::Errorf("reading server error: %w", r.err));
        }
        return base::Unexpected(base::Errorf("server error: %q", text));
      }
      default:
        return base::Unexpected(base::Errorf("unexpected response message type %d", resp[0]));
    }
  };
  return init;
}

}  // namespace control::controlbase
