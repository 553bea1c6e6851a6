// MAC1/MAC2 and cookie replies: the checker guards the device's handshake processing, one
// generator per peer adds the MACs to what this side sends and takes in that peer's cookies.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "base/clock.h"
#include "base/crypto/blake2s.h"
#include "base/errors.h"
#include "base/sync.h"
#include "wireguard/device/noise_types.h"

namespace wireguard::device {

class CookieChecker {
 public:
  // Derives the MAC1 and cookie keys from the device's public key; forgets the secret.
  void Init(const NoisePublicKey& pk, base::Clock* clock);
  // Whether the MAC1 field of msg (148 or 92 bytes) is right.
  bool CheckMAC1(std::span<const uint8_t> msg);
  // Whether MAC2 is right for the sender's address bytes under a secret at most 120 s old.
  bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src);
  // A cookie reply to msg for the sender's address bytes, addressed to index recv.
  base::Result<MessageCookieReply> CreateReply(std::span<const uint8_t> msg, uint32_t recv,
                                               std::span<const uint8_t> src);
  // CheckMAC2, and when it fails the CreateReply for the same message into *reply, with one
  // lock and one cookie computation for both: the path of every message under load.
  bool CheckMAC2OrReply(std::span<const uint8_t> msg, std::span<const uint8_t> src, uint32_t recv,
                        base::Result<MessageCookieReply>* reply);

 private:
  // What the checks read. Each thread works on its own copy, taken again only when the
  // generation moves, so the checks of a flood share no written memory between workers.
  struct Keys {
    Keys() = default;
    Keys(const Keys&) = default;
    Keys& operator=(const Keys&) = default;
    ~Keys() { Wipe(); }
    // Zeroes the keys and forgets the clock.
    void Wipe();

    base::Clock* clock = nullptr;
    base::crypto::Blake2sMac128Key mac1;    // keyed with the MAC1 key
    base::crypto::Blake2sMac128Key secret;  // keyed with the current secret
    base::Time secretSet;
    std::array<uint8_t, 32> encryptionKey{};
  };
  // One thread's copy of one checker's keys, wiped when its thread ends or its checker goes.
  struct ThreadCopy;
  // This thread's copy of keys_, current as of the latest change.
  const Keys& threadKeys();
  // Takes keys_ into copy for this checker; copy belongs to the calling thread.
  void refreshThreadCopy(ThreadCopy& copy);
  // A fresh secret unless another thread made one since stale was seen; the caller holds mu_.
  void rotateSecretLocked();
  // The reply sealing cookie under keys k.
  static MessageCookieReply sealReply(const Keys& k, std::span<const uint8_t> msg, uint32_t recv,
                                      std::span<const uint8_t, 16> cookie);

  base::RWMutex mu_;  // guards keys_; held exclusively while generation_ changes
  Keys keys_;
  // Unique across all checkers and changes, so a thread's copy never passes for another's.
  std::atomic<uint64_t> generation_;

 public:
  CookieChecker();
  // Wipes the keys, and every thread's copy of them.
  ~CookieChecker();
  CookieChecker(const CookieChecker&) = delete;
  CookieChecker& operator=(const CookieChecker&) = delete;

  // How many threads' copies still hold key bytes (of any checker): for tests.
  static size_t ThreadCopiesHoldingKeysForTest();
};

class CookieGenerator {
 public:
  // Derives the MAC1 and cookie keys from the peer's public key; forgets any cookie.
  void Init(const NoisePublicKey& pk, base::Clock* clock);
  // Fills MAC1, and MAC2 while a cookie from the peer is fresh, into msg in place.
  void AddMacs(std::span<uint8_t> msg);
  // Takes in a cookie reply that answers the last MAC1 sent; false when it does not open.
  bool ConsumeReply(const MessageCookieReply& msg);

 private:
  base::RWMutex mu_;  // guards everything below
  base::Clock* clock_ = nullptr;
  base::crypto::Blake2sMac128Key mac1_;  // keyed with the peer's MAC1 key
  std::array<uint8_t, 16> cookie_{};
  base::Time cookieSet_;
  bool hasLastMAC1_ = false;
  std::array<uint8_t, 16> lastMAC1_{};
  std::array<uint8_t, 32> encryptionKey_{};
};

}  // namespace wireguard::device
