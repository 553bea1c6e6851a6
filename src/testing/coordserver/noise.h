// The responder half of the coordination server's Noise IK channel, and the framed, encrypted
// stream that follows it. Written for the test server on its own, apart from the node's
// initiator, so that a fault in one shows up against the other.
//
// Wire forms: initiation (101 bytes: version, type 1, length 96, ephemeral, sealed static, sealed
// empty payload), response (51 bytes: type 2, length 48, ephemeral, sealed empty payload), error
// (type 3, 2-byte length, text) and records (type 4, 2-byte length, sealed bytes; at most 4096
// bytes in all). Transport nonces are four zero bytes and a big-endian 64-bit counter.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/aead.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "types/key/machine.h"

namespace testing::coordserver {

inline constexpr size_t kInitiationSize = 101;
inline constexpr size_t kResponseSize = 51;
inline constexpr size_t kMaxFrame = 4096;
inline constexpr size_t kMaxFramePlaintext = kMaxFrame - 3 - 16;

// "Larkspire Control Protocol v" + version in decimal.
std::string Prologue(uint16_t version);

// The outcome of a successful handshake: the response to send and the transport ciphers.
struct Accepted {
  uint16_t version = 0;
  types::key::MachinePublic peer;  // the initiator's machine key
  std::array<uint8_t, 32> handshakeHash{};
  std::array<uint8_t, kResponseSize> response{};
  std::optional<base::crypto::ChaCha20Poly1305> rx, tx;
};

// Reads a 101-byte initiation for the server key and builds the response. The ephemeral key is
// fresh unless ephemeral is given (fixed test vectors).
base::Result<Accepted> Accept(std::span<const uint8_t> initiation,
                              const types::key::MachinePrivate& serverKey,
                              const types::key::MachinePrivate* ephemeral = nullptr);

// A type-3 error message carrying text (cut at 65535 bytes).
std::string ErrorMessage(std::string_view text);

// The encrypted stream over an underlying connection after Accept. Read and Write may run at
// the same time; each direction has its own lock. A frame that fails to open kills the receive
// side; a failed underlying write kills the send side.
class NoiseConn : public base::net::Conn {
 public:
  NoiseConn(std::unique_ptr<base::net::Conn> c, Accepted a);

  base::io::IoResult Read(std::span<uint8_t> p) override;
  // Sends p in frames of at most kMaxFramePlaintext bytes each.
  base::io::IoResult Write(std::span<const uint8_t> p) override;
  base::Error Close() override;
  base::Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }

  // The initiator's machine key.
  const types::key::MachinePublic& Peer() const { return peer_; }
  uint16_t Version() const { return version_; }

 private:
  base::Error ReadFrameLocked();

  std::unique_ptr<base::net::Conn> c_;
  const types::key::MachinePublic peer_;
  const uint16_t version_;

  std::mutex rxMu_;  // guards rx*: the receive cipher, counter and pending plaintext
  std::optional<base::crypto::ChaCha20Poly1305> rx_;
  uint64_t rxNonce_ = 0;
  std::array<uint8_t, kMaxFrame> rxBuf_{};
  size_t rxPos_ = 0, rxEnd_ = 0;  // pending plaintext is rxBuf_[rxPos_, rxEnd_)

  std::mutex txMu_;  // guards tx*: the send cipher, counter and sticky error
  std::optional<base::crypto::ChaCha20Poly1305> tx_;
  uint64_t txNonce_ = 0;
  base::Error txErr_;
  std::array<uint8_t, kMaxFrame> txBuf_{};
};

}  // namespace testing::coordserver
