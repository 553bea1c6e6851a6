// Internal: the Poly1305 one-time authenticator, with a scalar path and, for longer inputs where
// the active level (chacha20.h) allows it, vector paths on AVX2 and on AVX-512 IFMA.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base::crypto::internal {

class Poly1305 {
 public:
  // Starts a MAC under a 32-byte one-time key.
  explicit Poly1305(const uint8_t key[32]);
  ~Poly1305();
  Poly1305(const Poly1305&) = delete;
  Poly1305& operator=(const Poly1305&) = delete;

  // Absorbs len bytes; a final partial 16-byte block is zero-padded (the AEAD layout), so only
  // the last call of a plain MAC may pass a length that is not a multiple of 16.
  void UpdatePadded(const uint8_t* m, size_t len);
  // Absorbs the message's last, possibly partial block (1..16 bytes) as a plain MAC does.
  void UpdateLast(const uint8_t* m, size_t len);
  // Writes the 16-byte tag.
  void Finish(uint8_t tag[16]);

 private:
  friend void ChaChaXorMac(const uint32_t state[16], const uint8_t* in, uint8_t* out, size_t len,
                           Poly1305& mac, const uint8_t* prior, size_t prior_len);

  void Blocks(const uint8_t* m, size_t nblocks);

  uint64_t h_[3] = {0, 0, 0};
  uint64_t r_[2];
  uint64_t pad_[2];
};

// The one-shot MAC of m.
void Poly1305Mac(const uint8_t key[32], const uint8_t* m, size_t len, uint8_t tag[16]);

}  // namespace base::crypto::internal
