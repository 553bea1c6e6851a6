// A cap on how many bytes of an HTTP response body a client reads. The cap travels in the
// request's context, so a caller raises or lowers it per request:
//
//   auto req = http::NewRequest(util::httpbody::WithMaxSize(ctx, 16 << 20), "GET", url);
//   ...
//   util::httpbody::LimitSize(resp);  // reading past 16 MiB now fails with ErrBodyTooLarge
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/errors.h"
#include "base/io/io.h"

namespace util::httpbody {

// The limit when a context carries none: 1 MiB.
inline constexpr int64_t kDefaultMaxSize = 1048576;

// Wrapped by the error of a read past the limit ("response body too large: limit N bytes").
inline const base::Error& ErrBodyTooLarge = base::Sentinel("response body too large");

// A child of ctx carrying the body limit n ("httpbody.maxSize") for requests made with it.
base::Context WithMaxSize(const base::Context& ctx, int64_t n);
// The body limit that ctx carries, else kDefaultMaxSize.
int64_t MaxSize(const base::Context& ctx);

// Limits the body to n bytes: a body already limited by this package is unwrapped first, so
// limits do not stack; n below 1 leaves it unlimited.
void LimitBodyTo(std::unique_ptr<base::io::ReadCloser>& body, int64_t n);

// A client response: a Body slot and the Request (a pointer, possibly null) it answers.
template <class R>
concept Response = requires(R& r) {
  { r.Body } -> std::convertible_to<std::unique_ptr<base::io::ReadCloser>&>;
  { r.Request ? &r.Request->Context() : nullptr } -> std::convertible_to<const base::Context*>;
};

// Applies the limit that the response's request carries in its context (kDefaultMaxSize with
// no request).
template <Response R>
void LimitSize(R& resp) {
  LimitBodyTo(resp.Body, resp.Request ? MaxSize(resp.Request->Context()) : kDefaultMaxSize);
}

// Applies the explicit limit n.
template <Response R>
void LimitSizeTo(R& resp, int64_t n) {
  LimitBodyTo(resp.Body, n);
}

}  // namespace util::httpbody
