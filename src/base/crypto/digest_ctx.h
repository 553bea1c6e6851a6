// Internal: a streaming OpenSSL digest behind an opaque handle, shared by the hash classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct evp_md_ctx_st;

namespace base::crypto::internal {

enum class DigestAlg { kSha256, kSha512 };

class DigestCtx {
 public:
  explicit DigestCtx(DigestAlg alg);
  DigestCtx(DigestCtx&& other) noexcept;
  DigestCtx& operator=(DigestCtx&& other) noexcept;
  ~DigestCtx();

  void Write(std::span<const uint8_t> data);
  // Writes the digest to out (the algorithm's size) and starts over.
  void Finish(uint8_t* out);
  // Discards what was written.
  void Reset();
  // Writes the digest of what was written so far to out, leaving the state as it is.
  void Peek(uint8_t* out) const;

 private:
  evp_md_ctx_st* ctx_;
  DigestAlg alg_;
};

}  // namespace base::crypto::internal
