#include "base/rand.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "base/errors.h"

namespace base {

void CryptoRandom(std::span<uint8_t> buf) {
  uint8_t* p = buf.data();
  size_t left = buf.size();
  // getrandom returns at most 32 MiB per call and may be interrupted before it has any bytes.
  while (left > 0) {
    ssize_t n = getrandom(p, left, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fatal(std::string("CryptoRandom: getrandom: ") + std::strerror(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

uint64_t CryptoRandomUint64() {
  uint64_t v;
  CryptoRandom({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}

namespace {

// wyrand: a 64-bit counter stepped by an odd constant (period 2^64), whitened by a 128-bit
// multiply-fold. Passes BigCrush and PractRand; one multiply per value.
struct RandState {
  uint64_t s = 0;
  bool seeded = false;
};

thread_local RandState tls_rand;

void ReseedAfterFork() {
  // Only the forking thread survives into the child; give it a stream of its own so that parent
  // and child do not repeat each other.
  tls_rand.s = CryptoRandomUint64();
  tls_rand.seeded = true;
}

uint64_t Next() {
  RandState& st = tls_rand;
  if (!st.seeded) [[unlikely]] {
    static std::once_flag atfork_once;
    std::call_once(atfork_once, [] { pthread_atfork(nullptr, nullptr, &ReseedAfterFork); });
    st.s = CryptoRandomUint64();
    st.seeded = true;
  }
  st.s += 0xa0761d6478bd642fULL;
  unsigned __int128 m = static_cast<unsigned __int128>(st.s) * (st.s ^ 0xe7037ed1a0b428dbULL);
  return static_cast<uint64_t>(m >> 64) ^ static_cast<uint64_t>(m);
}

}  // namespace

namespace rand_detail {

// Lemire's nearly-divisionless method: the high word of x*n is uniform in [0, n) once the low
// words that would over-represent some results are rejected.
uint64_t Uint64n(uint64_t n) {
  unsigned __int128 m = static_cast<unsigned __int128>(Next()) * n;
  uint64_t lo = static_cast<uint64_t>(m);
  if (lo < n) {
    uint64_t threshold = -n % n;  // 2^64 mod n
    while (lo < threshold) {
      m = static_cast<unsigned __int128>(Next()) * n;
      lo = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

}  // namespace rand_detail

uint64_t RandUint64() { return Next(); }

uint32_t RandUint32() { return static_cast<uint32_t>(Next() >> 32); }

int64_t RandInt63() { return static_cast<int64_t>(Next() >> 1); }

int RandIntn(int n) {
  if (n <= 0) Fatal("RandIntn: invalid argument " + std::to_string(n));
  return static_cast<int>(rand_detail::Uint64n(static_cast<uint64_t>(n)));
}

int64_t RandInt63n(int64_t n) {
  if (n <= 0) Fatal("RandInt63n: invalid argument " + std::to_string(n));
  return static_cast<int64_t>(rand_detail::Uint64n(static_cast<uint64_t>(n)));
}

double RandFloat64() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

}  // namespace base
