// Internal: the ChaCha20 stream cipher and the instruction-set levels its code paths need. The
// AEADs in aead.h are the public face; this header serves them and their tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base::crypto::internal {

class Poly1305;

// The vector instruction sets the ChaCha20 and Poly1305 code paths use, weakest first.
// kAvx512 also enables the IFMA Poly1305 path where the CPU has IFMA.
enum class Simd { kScalar, kSsse3, kAvx2, kAvx512 };

// The best level this CPU supports (detected once).
Simd BestSimd();
// The level in use: BestSimd() unless a test forced a lower one.
Simd ActiveSimd();
// Forces a level (at most BestSimd()); tests use it to run every code path.
void SetSimdForTesting(Simd level);

// Fills a ChaCha20 state for a 32-byte key, a block counter and a 12-byte nonce.
void ChaChaInit(uint32_t state[16], const uint8_t key[32], uint32_t counter,
                const uint8_t nonce[12]);

// XORs len bytes of in with the keystream starting at the state's block counter into out (which
// may equal in). When first is not null, the first block's 64 keystream bytes go to first and
// the data takes the keystream from the next block on. The blocks must not run the 32-bit counter
// past 2^32 - 1 (that would repeat keystream); callers bound the length, and a call that would is
// a programming error that aborts.
void ChaChaXor(const uint32_t state[16], uint8_t* first, const uint8_t* in, uint8_t* out,
               size_t len);

// XORs len bytes of in into out (which may equal in) with the keystream from the state's block
// counter on, as ChaChaXor does without first, and absorbs into mac the prior_len bytes at prior
// (a multiple of 16: the output of the call before), then the output, zero-padded to 16 bytes.
// On AVX2 it runs in batches of 8 blocks whose rounds absorb the output before them, so that the
// MAC's scalar multiplications overlap the cipher's vector work.
void ChaChaXorMac(const uint32_t state[16], const uint8_t* in, uint8_t* out, size_t len,
                  Poly1305& mac, const uint8_t* prior, size_t prior_len);

// HChaCha20: derives a 32-byte subkey from a key and a 16-byte nonce.
void HChaCha20(const uint8_t key[32], const uint8_t nonce[16], uint8_t out[32]);

}  // namespace base::crypto::internal
