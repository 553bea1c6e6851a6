#include "base/crypto/random.h"

#include <pthread.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/crypto/sodium_init.h"
#include "base/crypto/types.h"

namespace base::crypto {

namespace internal {

void EnsureSodium() {
  // sodium_init takes a lock on every call; a function-local static makes later calls a load.
  static const bool ok = sodium_init() >= 0;
  if (!ok) Fatal("crypto: libsodium failed to initialise");
}

}  // namespace internal

void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  internal::EnsureSodium();
  randombytes_buf(out.data(), out.size());
}

namespace {

// Bumped in a forked child, whose copy of a thread's buffer must not hand out what the parent
// also hands out.
std::atomic<uint64_t> forkGeneration{0};

}  // namespace

void BufferedRandomBytes(std::span<uint8_t> out) {
  struct Buffer {
    std::array<uint8_t, 256> b;
    size_t used = 256;
    uint64_t gen = 0;
    ~Buffer() { Wipe(b.data(), b.size()); }
  };
  static std::once_flag registered;
  std::call_once(registered,
                 [] { pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); }); });
  thread_local Buffer buf;
  if (out.size() > buf.b.size() / 4) {
    RandomBytes(out);
    return;
  }
  uint64_t gen = forkGeneration.load(std::memory_order_relaxed);
  if (buf.used + out.size() > buf.b.size() || buf.gen != gen) {
    RandomBytes(buf.b);
    buf.used = 0;
    buf.gen = gen;
  }
  std::memcpy(out.data(), buf.b.data() + buf.used, out.size());
  Wipe(buf.b.data() + buf.used, out.size());
  buf.used += out.size();
}

void Wipe(void* p, size_t n) { sodium_memzero(p, n); }

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The lengths are public; only the contents are compared in constant time.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base::crypto
