// The coordination protocol's encrypted channel, client side: a Noise IK handshake (the
// machine key is the initiator's static key, the server's Noise key the responder's, known in
// advance) and Conn, a framed, encrypted byte stream over any reliable connection.
//
// The handshake is split in two: ClientDeferred builds the initiation message before any
// connection exists, so the dialer can carry it inside its HTTP upgrade request; the returned
// continuation reads the server's answer from the upgraded stream and yields the Conn.
//
// Wire forms (big-endian integers):
//   initiation  [version u16][type 1][len u16 = 96][ephemeral 32][sealed static 48][tag 16]
//   response    [type 2][len u16 = 48][ephemeral 32][tag 16]
//   error       [type 3][len u16][text]
//   record      [type 4][len u16 = plaintext + 16][ciphertext + tag], at most 4096 bytes
// Transport nonces are four zero bytes and a 64-bit big-endian counter per direction.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/crypto/aead.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "types/key/machine.h"

namespace control::controlbase {

inline constexpr size_t kMaxMessageSize = 4096;
inline constexpr size_t kHeaderLen = 3;
inline constexpr size_t kTagLen = 16;
// The most plaintext one record carries.
inline constexpr size_t kMaxPlaintextSize = kMaxMessageSize - kHeaderLen - kTagLen;
inline constexpr size_t kInitiationSize = 101;
inline constexpr size_t kResponseSize = 51;

inline constexpr uint8_t kMsgTypeInitiation = 1;
inline constexpr uint8_t kMsgTypeResponse = 2;
inline constexpr uint8_t kMsgTypeError = 3;
inline constexpr uint8_t kMsgTypeRecord = 4;

// The send or receive counter reached its last usable value.
extern const base::Error& errCipherExhausted;

// "cipher state desynchronized due to partial write (%v)"; unwraps to the write's cause.
class PartialWriteError final : public base::ErrorBase {
 public:
  explicit PartialWriteError(base::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return cause_; }

 private:
  base::Error cause_;
};

// "requested read of %d bytes exceeds max allowed Noise frame size".
class ReadTooBigError final : public base::ErrorBase {
 public:
  explicit ReadTooBigError(size_t requested) : requested(requested) {}
  std::string Message() const override;
  size_t requested;
};

// The prologue mixed into the handshake: "Larkspire Control Protocol v" + version in decimal.
std::string protocolVersionPrologue(uint16_t version);

// Counter-based nonce of one direction.
class nonce {
 public:
  // Whether the counter may still be used (the last usable one is 2^64-2).
  bool Valid() const { return counter_ != UINT64_MAX; }
  // The 12-byte nonce: four zero bytes, then the counter big-endian.
  std::array<uint8_t, 12> Bytes() const;
  void Increment() { counter_++; }
  uint64_t Counter() const { return counter_; }
  void SetCounterForTest(uint64_t c) { counter_ = c; }

 private:
  uint64_t counter_ = 0;
};

// An established channel. Read and Write may run at the same time; calls of one direction are
// serialised, so the frames of one Write are contiguous on the wire.
class Conn final : public base::net::Conn {
 public:
  Conn(std::unique_ptr<base::net::Conn> conn, uint16_t version, types::key::MachinePublic peer,
       std::array<uint8_t, 32> handshakeHash, base::crypto::ChaCha20Poly1305 tx,
       base::crypto::ChaCha20Poly1305 rx);
  ~Conn() override;

  base::io::IoResult Read(std::span<uint8_t> p) override;
  base::io::IoResult Write(std::span<const uint8_t> p) override;
  // Closes the underlying connection first (unblocking calls inside it), then drops both ciphers.
  base::Error Close() override;
  base::Error SetDeadline(base::Time t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

  types::key::MachinePublic Peer() const { return peer_; }
  uint16_t ProtocolVersion() const { return version_; }
  std::array<uint8_t, 32> HandshakeHash() const { return handshakeHash_; }

  // Test seams: move a direction's counter.
  void SetTxNonceForTest(uint64_t c);
  void SetRxNonceForTest(uint64_t c);

 private:
  struct Buffer;  // a pooled kMaxMessageSize block

  base::Error decryptOneLocked();
  base::Result<std::span<uint8_t>> readNLocked(size_t k);
  base::Error decryptLocked(std::span<uint8_t> msg);
  bool wholeMessageLocked() const;
  void releaseBufLocked();

  std::unique_ptr<base::net::Conn> conn_;
  const uint16_t version_;
  const types::key::MachinePublic peer_;
  const std::array<uint8_t, 32> handshakeHash_;

  struct RxState {
    base::Mutex mu;  // guards the fields below
    std::optional<base::crypto::ChaCha20Poly1305> cipher;
    nonce n;
    Buffer* buf = nullptr;
    size_t have = 0;  // bytes held in buf
    size_t next = 0;  // offset of the first frame not yet consumed
    std::span<uint8_t> plaintext;
    std::array<uint8_t, kHeaderLen> hdrBuf{};
  } rx_;
  struct TxState {
    base::Mutex mu;  // guards the fields below
    std::optional<base::crypto::ChaCha20Poly1305> cipher;
    nonce n;
    base::Error err;  // sticky
  } tx_;
};

// Reads the server's answer from conn and yields the channel; may be run once.
using HandshakeContinuation = std::function<base::Result<std::unique_ptr<Conn>>(
    const base::Context&, std::unique_ptr<base::net::Conn>)>;

struct Initiation {
  std::array<uint8_t, kInitiationSize> msg;
  HandshakeContinuation cont;
};

// Builds the initiation message for a handshake with the server key controlKey.
base::Result<Initiation> ClientDeferred(const types::key::MachinePrivate& machineKey,
                                        const types::key::MachinePublic& controlKey,
                                        uint16_t protocolVersion);

namespace internal {
// Seam for known-answer tests: the ephemeral key the next ClientDeferred uses (null: random).
void SetEphemeralForTest(std::function<base::crypto::X25519PrivateKey()> gen);
// Seam for known-answer tests: the prologue the next handshakes mix (null: the version's).
void SetPrologueForTest(std::optional<std::string> prologue);
}  // namespace internal

}  // namespace control::controlbase
