// The own AEAD against the platform's on arbitrary keys, nonces, additional data and messages:
// the same sealed bytes, opened back in place, and a changed byte refused with the output wiped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/crypto/aead.h"
#include "wireguard/lkasm/amd64/chacha20poly1305/chacha20poly1305.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace lkasm = wireguard::lkasm;
  if (size < 32 + 12 + 2 || !lkasm::DetectCPU().ssse3) return 0;
  std::span<const uint8_t> key(data, 32), nonce(data + 32, 12);
  const size_t adLen = std::min<size_t>(data[44], size - 46);
  const size_t flip = data[45];
  std::span<const uint8_t> ad(data + 46, adLen), pt(data + 46 + adLen, size - 46 - adLen);
  auto own = lkasm::AEAD::New(key);
  auto platform = base::crypto::ChaCha20Poly1305::New(key);
  if (!own || !platform) __builtin_trap();
  std::vector<uint8_t> mine(pt.size() + 16), theirs(pt.size() + 16);
  own->Seal(nonce, pt, ad, mine);
  if (!platform->Seal(nonce, pt, ad, theirs) || mine != theirs) __builtin_trap();
  if (own->Open(nonce, mine, ad, mine)) __builtin_trap();
  if (!std::equal(pt.begin(), pt.end(), mine.begin())) __builtin_trap();
  theirs[flip % theirs.size()] ^= uint8_t(1 + data[45] / 16);
  std::vector<uint8_t> out(pt.size(), 0xEE);
  if (!own->Open(nonce, theirs, ad, out)) __builtin_trap();
  if (!std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; })) __builtin_trap();
  return 0;
}
