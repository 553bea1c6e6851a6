/*
 * Checks and creates the two MACs that end a handshake message, and exchanges the cookies the
 * second one depends on. CookieChecker verifies MACs and seals cookies into replies;
 * CookieGenerator writes MACs and opens such replies. The checker's master keys sit under mu_, but
 * checks use a copy held by each thread, refreshed when its generation number differs from the
 * checker's. So a key change must first write keys_ and then publish a new generation. Locks are
 * taken in the order list, thread copy, checker.
 */
#include "wireguard/device/cookie.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/crypto/aead.h"
#include "base/crypto/blake2s.h"
#include "base/crypto/random.h"

namespace wireguard::device {
namespace {

constexpr std::string_view kLabelMAC1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// The label goes in before the public key, so one public key yields unrelated keys for MAC1 and
// for cookie encryption.
std::array<uint8_t, 32> LabelHash(std::string_view label, const NoisePublicKey& pk) {
  base::crypto::Blake2s h;
  h.Write({reinterpret_cast<const uint8_t*>(label.data()), label.size()});
  h.Write(pk);
  return h.Sum();
}

std::array<uint8_t, 16> Mac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return *base::crypto::Blake2sMac128(key, data);
}

// The comparison's time does not depend on where the bytes differ.
bool Equal16(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return base::crypto::ConstantTimeEqual(a, b);
}

// A zero time means never set and counts as stale. An age of exactly CookieRefreshTime is still
// fresh.
bool Stale(base::Clock* clock, base::Time set) {
  return set.IsZero() || clock->Now().Sub(set) > CookieRefreshTime;
}

const base::Error& errNoKey = base::Sentinel("cookie checker has no key");

// Generations of all checkers' keys, so none is ever handed out twice.
std::atomic<uint64_t> nextGeneration{1};

}  // namespace

void CookieChecker::Keys::Wipe() {
  clock = nullptr;
  mac1.Wipe();
  secret.Wipe();
  secretSet = base::Time();
  base::crypto::Wipe(encryptionKey.data(), encryptionKey.size());
}

// One thread's copy of the keys of the checker it used last. A thread alternating between two
// checkers refreshes at every switch; since generations are unique across checkers, it can't
// mistake one's keys for the other's.
struct CookieChecker::ThreadCopy {
  ThreadCopy();
  ~ThreadCopy();

  // Every thread's copy, so that a checker going away can wipe the copies of its keys.
  struct List {
    std::mutex mu;  // guards the list's links
    ThreadCopy* head = nullptr;
  };
  // Never destroyed: threads may end after static destruction has begun.
  static List& All() {
    static List* all = new List;
    return *all;
  }

  // Read without mu on the owning thread's checks; written under mu.
  std::atomic<uint64_t> generation{0};  // 0: holds nothing
  std::mutex mu;  // guards owner and keys against a checker wiping them from another thread
  const CookieChecker* owner = nullptr;  // whose keys these are
  Keys keys;
  ThreadCopy* prev = nullptr;  // links of All(), guarded by its mutex
  ThreadCopy* next = nullptr;
};

CookieChecker::ThreadCopy::ThreadCopy() {
  auto& all = ThreadCopy::All();
  std::lock_guard lock(all.mu);
  next = all.head;
  if (next != nullptr) next->prev = this;
  all.head = this;
}

// Unlinking under the list lock keeps a checker's destructor from reaching a copy whose thread is
// ending.
CookieChecker::ThreadCopy::~ThreadCopy() {
  auto& all = ThreadCopy::All();
  std::lock_guard lock(all.mu);
  if (prev != nullptr)
    prev->next = next;
  else
    all.head = next;
  if (next != nullptr) next->prev = prev;
  // keys wipes itself as it goes.
}

CookieChecker::CookieChecker() : generation_(nextGeneration.fetch_add(1)) {}

// Threads that used this checker may live on, so their copies are wiped here. Copies since taken
// over by another checker are left alone.
CookieChecker::~CookieChecker() {
  auto& all = ThreadCopy::All();
  std::lock_guard lock(all.mu);
  for (ThreadCopy* c = all.head; c != nullptr; c = c->next) {
    std::lock_guard copyLock(c->mu);
    if (c->owner != this) continue;
    c->keys.Wipe();
    c->owner = nullptr;
    // Generations start at 1, so 0 matches no checker and forces a refresh on next use.
    c->generation.store(0, std::memory_order_relaxed);
  }
}

// Counts copies with any non-zero key byte, whichever checker they belong to.
size_t CookieChecker::ThreadCopiesHoldingKeysForTest() {
  auto nonZero = [](const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    return std::any_of(b, b + n, [](uint8_t x) { return x != 0; });
  };
  auto& all = ThreadCopy::All();
  std::lock_guard lock(all.mu);
  size_t n = 0;
  for (ThreadCopy* c = all.head; c != nullptr; c = c->next) {
    std::lock_guard copyLock(c->mu);
    const Keys& k = c->keys;
    if (nonZero(&k.mac1, sizeof k.mac1) || nonZero(&k.secret, sizeof k.secret) ||
        nonZero(k.encryptionKey.data(), k.encryptionKey.size()))
      n++;
  }
  return n;
}

void CookieChecker::Init(const NoisePublicKey& pk, base::Clock* clock) {
  std::unique_lock lock(mu_);
  keys_.clock = clock;
  auto mac1Key = LabelHash(kLabelMAC1, pk);
  keys_.mac1.Set(mac1Key);
  base::crypto::Wipe(mac1Key.data(), mac1Key.size());
  keys_.encryptionKey = LabelHash(kLabelCookie, pk);
  keys_.secret.Set(std::array<uint8_t, 32>{});
  // Marks the secret as stale, so CheckMAC2 refuses it and the first CreateReply makes a random
  // one.
  keys_.secretSet = base::Time();
  // The release store pairs with the acquire load in threadKeys. It comes last, while mu_ is held,
  // so a thread that sees the new number also copies the new keys.
  generation_.store(nextGeneration.fetch_add(1), std::memory_order_release);
}

// The reference points into the thread's single copy, so the next call on this thread, for any
// checker, may change what it refers to.
const CookieChecker::Keys& CookieChecker::threadKeys() {
  thread_local ThreadCopy copy;
  if (copy.generation.load(std::memory_order_relaxed) !=
      generation_.load(std::memory_order_acquire))
    refreshThreadCopy(copy);
  return copy.keys;
}

void CookieChecker::refreshThreadCopy(ThreadCopy& copy) {
  std::lock_guard copyLock(copy.mu);
  std::shared_lock lock(mu_);
  copy.keys = keys_;
  copy.owner = this;
  copy.generation.store(generation_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Needs mu_ held exclusively. Staleness is tested again here because another thread may have
// rotated the secret between the caller's check and its lock; a second rotation would invalidate
// cookies just handed out.
void CookieChecker::rotateSecretLocked() {
  if (keys_.clock == nullptr || !Stale(keys_.clock, keys_.secretSet)) return;
  std::array<uint8_t, 32> secret;
  base::crypto::RandomBytes(secret);
  keys_.secret.Set(secret);
  base::crypto::Wipe(secret.data(), secret.size());
  keys_.secretSet = keys_.clock->Now();
  generation_.store(nextGeneration.fetch_add(1), std::memory_order_release);
}

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) {
  if (msg.size() < 32) return false;
  const Keys& k = threadKeys();
  // In a 148-byte message MAC1 covers bytes 0 to 115 and sits at 116 to 131; MAC2 covers 0 to 131
  // and sits at 132 to 147.
  size_t smac1 = msg.size() - 32;
  auto mac = k.mac1.Sum(msg.first(smac1));
  return Equal16(mac, msg.subspan(smac1, 16));
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) {
  if (msg.size() < 32) return false;
  const Keys& k = threadKeys();
  // A stale secret is refused and not rotated; only the reply path makes new ones.
  if (k.clock == nullptr || Stale(k.clock, k.secretSet)) return false;
  // The cookie is a MAC of the source under the secret, so it can be recomputed at any time and
  // nothing is stored for each sender.
  auto cookie = k.secret.Sum(src);
  size_t smac2 = msg.size() - 16;
  auto mac = Mac(cookie, msg.first(smac2));
  return Equal16(mac, msg.subspan(smac2, 16));
}

base::Result<MessageCookieReply> CookieChecker::CreateReply(std::span<const uint8_t> msg,
                                                            uint32_t recv,
                                                            std::span<const uint8_t> src) {
  if (msg.size() < 32) return base::Unexpected(base::NewError("message too short"));
  const Keys* k = &threadKeys();
  if (k->clock == nullptr) return base::Unexpected(errNoKey);
  if (Stale(k->clock, k->secretSet)) {
    {
      // The lock must end before threadKeys runs again, because the refresh there takes mu_ shared
      // and would deadlock.
      std::unique_lock lock(mu_);
      rotateSecretLocked();
    }
    k = &threadKeys();
  }
  auto cookie = k->secret.Sum(src);
  return sealReply(*k, msg, recv, cookie);
}

// Checks MAC2 and, on failure, prepares the reply with the cookie already computed. True leaves
// *reply untouched; every false return sets it to a reply or an error.
bool CookieChecker::CheckMAC2OrReply(std::span<const uint8_t> msg, std::span<const uint8_t> src,
                                     uint32_t recv, base::Result<MessageCookieReply>* reply) {
  if (msg.size() < 32) {
    *reply = base::Unexpected(base::NewError("message too short"));
    return false;
  }
  const Keys& k = threadKeys();
  if (k.clock == nullptr) {
    *reply = base::Unexpected(errNoKey);
    return false;
  }
  if (!Stale(k.clock, k.secretSet)) {
    auto cookie = k.secret.Sum(src);
    size_t smac2 = msg.size() - 16;
    if (Equal16(Mac(cookie, msg.first(smac2)), msg.subspan(smac2, 16))) return true;
    *reply = sealReply(k, msg, recv, cookie);
    return false;
  }
  *reply = CreateReply(msg, recv, src);  // makes the first secret, or a fresh one
  return false;
}

// Requires at least 32 bytes of msg, which the callers check. The message's MAC1 is the additional
// data, so the reply opens only for a sender that remembers that MAC1.
MessageCookieReply CookieChecker::sealReply(const Keys& k, std::span<const uint8_t> msg,
                                            uint32_t recv, std::span<const uint8_t, 16> cookie) {
  MessageCookieReply reply;
  reply.Type = MessageCookieReplyType;
  reply.Receiver = recv;
  base::crypto::BufferedRandomBytes(reply.Nonce);
  auto x = base::crypto::XChaCha20Poly1305::New(k.encryptionKey);
  size_t smac1 = msg.size() - 32;
  // Sealing 16 bytes into the 32-byte field with a 32-byte key cannot fail.
  (void)x->Seal(reply.Nonce, cookie, msg.subspan(smac1, 16), reply.Cookie);
  return reply;
}

void CookieGenerator::Init(const NoisePublicKey& pk, base::Clock* clock) {
  std::unique_lock lock(mu_);
  clock_ = clock;
  auto mac1Key = LabelHash(kLabelMAC1, pk);
  mac1_.Set(mac1Key);
  base::crypto::Wipe(mac1Key.data(), mac1Key.size());
  encryptionKey_ = LabelHash(kLabelCookie, pk);
  cookieSet_ = base::Time();
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  if (msg.size() < 32) return;
  size_t smac1 = msg.size() - 32;
  size_t smac2 = msg.size() - 16;
  std::unique_lock lock(mu_);
  // MAC1 must be in place before MAC2 is computed, since MAC2 covers it.
  auto mac1 = mac1_.Sum(msg.first(smac1));
  std::copy(mac1.begin(), mac1.end(), msg.begin() + smac1);
  // Remembered even when no cookie is held, because ConsumeReply needs it to open the first one.
  lastMAC1_ = mac1;
  hasLastMAC1_ = true;
  // Without a fresh cookie the MAC2 field keeps whatever the caller put there.
  if (Stale(clock_, cookieSet_)) return;
  auto mac2 = Mac(cookie_, msg.first(smac2));
  std::copy(mac2.begin(), mac2.end(), msg.begin() + smac2);
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& msg) {
  std::unique_lock lock(mu_);
  if (!hasLastMAC1_) return false;
  auto x = base::crypto::XChaCha20Poly1305::New(encryptionKey_);
  // Opened into a local, so a reply that fails to authenticate leaves the current cookie and its
  // age as they were.
  std::array<uint8_t, 16> cookie;
  if (!x->Open(msg.Nonce, msg.Cookie, lastMAC1_, cookie)) return false;
  cookie_ = cookie;
  // The age counts from receipt by this side's clock, not from when the checker made its secret.
  cookieSet_ = clock_->Now();
  return true;
}

}  // namespace wireguard::device
