// ChaCha20-Poly1305 seal of WireGuard-sized (1420-byte) packets through base::crypto, against
// `openssl speed -evp chacha20-poly1305` at the same size, in the same run.
//
// OpenSSL 3.0's `speed` streams one long message through EVP_EncryptUpdate in 1420-byte steps
// (its -aead flag gives the same figures for this cipher), so the baseline does no per-message
// work: no nonce setup, no Poly1305 key block, no tag. The candidate, our own ChaCha20 and
// Poly1305 on the best code path the CPU has, seals every packet as a message of its own, as the
// data path must. For reference, the same per-message sequence is also timed on a bare
// EVP_CIPHER_CTX in this process.
// openssl runs with -elapsed (wall-clock time, like the candidate), and the sides alternate so
// that a busy machine slows both alike; the median over the rounds is reported.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "base/crypto/aead.h"
#include "bench.h"

namespace {

constexpr size_t kPacket = 1420;
constexpr int kRounds = 3;

// Runs openssl speed and returns its bytes per second at kPacket, or a negative value.
double OpensslBytesPerSecond() {
  std::string cmd = "openssl speed -elapsed -evp chacha20-poly1305 -bytes " +
                    std::to_string(kPacket) + " -seconds 1 -mr 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  double rate = -1;
  char line[512];
  // Machine-readable output: "+F:<n>:<name>:<bytes per second at the size>".
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    if (!s.starts_with("+F:")) continue;
    size_t colon = s.rfind(':');
    if (colon != std::string::npos) rate = std::strtod(s.c_str() + colon + 1, nullptr);
  }
  if (pclose(p) != 0) return -1;
  return rate;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(i);
  auto aead = base::crypto::ChaCha20Poly1305::New(key);
  if (!aead) {
    std::fprintf(stderr, "chacha: %s\n", aead.error().String().c_str());
    return 1;
  }
  std::vector<uint8_t> buf(kPacket + base::crypto::ChaCha20Poly1305::kTagSize, 0x5a);
  std::array<uint8_t, 12> nonce{};
  uint64_t counter = 0;
  auto seal = [&](int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      // WireGuard's nonce: 32 zero bits, then the little-endian packet counter.
      counter++;
      for (int b = 0; b < 8; b++) nonce[4 + b] = uint8_t(counter >> (8 * b));
      auto r = aead->SealInPlace(nonce, buf, kPacket, {});
      if (!r) std::abort();
      bench::DoNotOptimize(r);
    }
    bench::DoNotOptimize(buf[0]);
  };

  // The same per-message EVP sequence without the wrapper.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* raw = EVP_CIPHER_CTX_new();
  if (cipher == nullptr || raw == nullptr ||
      EVP_CipherInit_ex2(raw, cipher, key.data(), nullptr, 1, nullptr) != 1) {
    std::fprintf(stderr, "chacha: OpenSSL set-up failed\n");
    return 1;
  }
  auto raw_seal = [&](int64_t n) {
    int outl = 0;
    for (int64_t i = 0; i < n; i++) {
      counter++;
      for (int b = 0; b < 8; b++) nonce[4 + b] = uint8_t(counter >> (8 * b));
      EVP_CipherInit_ex2(raw, nullptr, nullptr, nonce.data(), 1, nullptr);
      EVP_CipherUpdate(raw, buf.data(), &outl, buf.data(), int(kPacket));
      EVP_CipherFinal_ex(raw, buf.data() + kPacket, &outl);
      EVP_CIPHER_CTX_ctrl(raw, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + kPacket);
    }
    bench::DoNotOptimize(buf[0]);
  };

  std::vector<double> ours, theirs, ratio, raw_ratio;
  for (int round = 0; round < kRounds; round++) {
    double mine = double(kPacket) / bench::NsPerOp(seal, 5, 40) * 1e9;
    double bare = double(kPacket) / bench::NsPerOp(raw_seal, 5, 40) * 1e9;
    double speed = OpensslBytesPerSecond();
    if (speed <= 0) {
      std::fprintf(stderr, "chacha: could not run or parse `openssl speed`\n");
      return 1;
    }
    ours.push_back(mine);
    theirs.push_back(speed);
    ratio.push_back(mine / speed);
    raw_ratio.push_back(mine / bare);
  }
  EVP_CIPHER_CTX_free(raw);
  EVP_CIPHER_free(cipher);
  std::printf("chacha20poly1305 seal 1420B: ours vs bare per-message EVP sequence, ratio %.3f\n",
              Median(raw_ratio));
  bool ok = bench::Report("chacha20poly1305 seal 1420B vs openssl speed -evp", "MB/s",
                          Median(ours) / 1e6, Median(theirs) / 1e6, Median(ratio), false, 0.9);
  return ok ? 0 : 1;
}
