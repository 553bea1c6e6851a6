/*
 * Hashes data piecewise through an OpenSSL context that each object owns alone. The constructor
 * allocates it and Reset prepares it, Write feeds it, and Finish emits the digest and prepares it
 * for the next message. A moved-from object holds null: it can be destroyed or assigned to, but
 * other calls are fatal.
 */
#include "base/crypto/digest_ctx.h"

#include <openssl/evp.h>

#include <utility>

#include "base/errors.h"

namespace base::crypto::internal {
namespace {

const EVP_MD* Md(DigestAlg alg) {
  // Fetched once: an implicit fetch on every init would take the provider store's lock.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
  // The first call fetches both digests, yet only the requested one has to exist.
  const EVP_MD* md = alg == DigestAlg::kSha256 ? sha256 : sha512;
  if (md == nullptr) Fatal("crypto: OpenSSL lacks a digest");
  return md;
}

}  // namespace

DigestCtx::DigestCtx(DigestAlg alg) : ctx_(EVP_MD_CTX_new()), alg_(alg) {
  if (ctx_ == nullptr) Fatal("crypto: out of memory");
  Reset();
}

DigestCtx::DigestCtx(DigestCtx&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), alg_(other.alg_) {}

DigestCtx& DigestCtx::operator=(DigestCtx&& other) noexcept {
  // Without this check a self-move would free the context and then keep the dangling pointer.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    alg_ = other.alg_;
  }
  return *this;
}

DigestCtx::~DigestCtx() { EVP_MD_CTX_free(ctx_); }

void DigestCtx::Write(std::span<const uint8_t> data) {
  if (ctx_ == nullptr) Fatal("crypto: hash used after move");
  // An empty span may carry a null pointer, so it is kept from OpenSSL.
  if (!data.empty() && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
    Fatal("crypto: digest update failed");
  }
}

void DigestCtx::Finish(uint8_t* out) {
  if (ctx_ == nullptr) Fatal("crypto: hash used after move");
  if (EVP_DigestFinal_ex(ctx_, out, nullptr) != 1) Fatal("crypto: digest final failed");
  // A finalised context takes no more updates until it is initialised again.
  Reset();
}

void DigestCtx::Peek(uint8_t* out) const {
  if (ctx_ == nullptr) Fatal("crypto: hash used after move");
  // Finalising ends a context, so a copy is finalised and the running hash can go on.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr) Fatal("crypto: out of memory");
  if (EVP_MD_CTX_copy_ex(copy, ctx_) != 1 || EVP_DigestFinal_ex(copy, out, nullptr) != 1) {
    Fatal("crypto: digest copy failed");
  }
  EVP_MD_CTX_free(copy);
}

void DigestCtx::Reset() {
  if (ctx_ == nullptr) Fatal("crypto: hash used after move");
  if (EVP_DigestInit_ex2(ctx_, Md(alg_), nullptr) != 1) Fatal("crypto: digest init failed");
}

}  // namespace base::crypto::internal
