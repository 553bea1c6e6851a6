#include "wireguard/device/cookie.h"

#include <mutex>
#include <shared_mutex>

#include "base/crypto/aead.h"
#include "base/crypto/blake2s.h"
#include "base/crypto/random.h"

namespace wireguard::device {
namespace {

constexpr std::string_view kLabelMAC1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

std::array<uint8_t, 32> LabelHash(std::string_view label, const NoisePublicKey& pk) {
  base::crypto::Blake2s h;
  h.Write({reinterpret_cast<const uint8_t*>(label.data()), label.size()});
  h.Write(pk);
  return h.Sum();
}

std::array<uint8_t, 16> Mac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return *base::crypto::Blake2sMac128(key, data);
}

bool Equal16(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return base::crypto::ConstantTimeEqual(a, b);
}

bool Stale(base::Clock* clock, base::Time set) {
  return set.IsZero() || clock->Now().Sub(set) > CookieRefreshTime;
}

}  // namespace

void CookieChecker::Init(const NoisePublicKey& pk, base::Clock* clock) {
  std::unique_lock lock(mu_);
  clock_ = clock;
  mac1Key_ = LabelHash(kLabelMAC1, pk);
  encryptionKey_ = LabelHash(kLabelCookie, pk);
  secretSet_ = base::Time();
}

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) {
  if (msg.size() < 32) return false;
  std::shared_lock lock(mu_);
  size_t smac1 = msg.size() - 32;
  auto mac = Mac(mac1Key_, msg.first(smac1));
  return Equal16(mac, msg.subspan(smac1, 16));
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) {
  if (msg.size() < 32) return false;
  std::shared_lock lock(mu_);
  if (clock_ == nullptr || Stale(clock_, secretSet_)) return false;
  auto cookie = Mac(secret_, src);
  size_t smac2 = msg.size() - 16;
  auto mac = Mac(cookie, msg.first(smac2));
  return Equal16(mac, msg.subspan(smac2, 16));
}

base::Result<MessageCookieReply> CookieChecker::CreateReply(std::span<const uint8_t> msg,
                                                            uint32_t recv,
                                                            std::span<const uint8_t> src) {
  if (msg.size() < 32) return base::Unexpected(base::NewError("message too short"));
  std::shared_lock rlock(mu_);
  if (Stale(clock_, secretSet_)) {
    rlock.unlock();
    {
      std::unique_lock wlock(mu_);
      base::crypto::RandomBytes(secret_);
      secretSet_ = clock_->Now();
    }
    rlock.lock();
  }
  auto cookie = Mac(secret_, src);
  MessageCookieReply reply;
  reply.Type = MessageCookieReplyType;
  reply.Receiver = recv;
  base::crypto::RandomBytes(reply.Nonce);
  auto x = base::crypto::XChaCha20Poly1305::New(encryptionKey_);
  size_t smac1 = msg.size() - 32;
  auto sealed = x->Seal(reply.Nonce, cookie, msg.subspan(smac1, 16), reply.Cookie);
  if (!sealed) return base::Unexpected(sealed.error());
  return reply;
}

void CookieGenerator::Init(const NoisePublicKey& pk, base::Clock* clock) {
  std::unique_lock lock(mu_);
  clock_ = clock;
  mac1Key_ = LabelHash(kLabelMAC1, pk);
  encryptionKey_ = LabelHash(kLabelCookie, pk);
  cookieSet_ = base::Time();
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  if (msg.size() < 32) return;
  size_t smac1 = msg.size() - 32;
  size_t smac2 = msg.size() - 16;
  std::unique_lock lock(mu_);
  auto mac1 = Mac(mac1Key_, msg.first(smac1));
  std::copy(mac1.begin(), mac1.end(), msg.begin() + smac1);
  lastMAC1_ = mac1;
  hasLastMAC1_ = true;
  if (Stale(clock_, cookieSet_)) return;
  auto mac2 = Mac(cookie_, msg.first(smac2));
  std::copy(mac2.begin(), mac2.end(), msg.begin() + smac2);
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& msg) {
  std::unique_lock lock(mu_);
  if (!hasLastMAC1_) return false;
  auto x = base::crypto::XChaCha20Poly1305::New(encryptionKey_);
  std::array<uint8_t, 16> cookie;
  if (!x->Open(msg.Nonce, msg.Cookie, lastMAC1_, cookie)) return false;
  cookie_ = cookie;
  cookieSet_ = clock_->Now();
  return true;
}

}  // namespace wireguard::device
