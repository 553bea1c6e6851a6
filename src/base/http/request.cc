/*
 * Builds requests and simple in-memory bodies. NewRequest checks the method, then the URL, and
 * returns the first error before a Request exists; otherwise it fills a default one and passes it
 * through WithContext. The constructor installs an empty body, so a null body argument simply
 * leaves that in place.
 */
#include "base/http/request.h"

#include "base/format.h"

namespace base::http {

namespace {

class EmptyBody final : public io::ReadCloser {
 public:
  io::IoResult Read(std::span<uint8_t>) override { return {0, io::ErrEOF}; }
  base::Error Close() override { return nullptr; }
};

class OwnedStringBody final : public io::ReadCloser {
 public:
  explicit OwnedStringBody(std::string s) : r_(std::move(s)) {}
  io::IoResult Read(std::span<uint8_t> p) override { return r_.Read(p); }
  base::Error Close() override { return nullptr; }

 private:
  io::StringReader r_;
};

bool IsTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // A zero byte fails too: the view stops before the literal's terminator, so find gives npos.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::unique_ptr<io::ReadCloser> NoBody() { return std::make_unique<EmptyBody>(); }

std::unique_ptr<io::ReadCloser> BodyOf(std::string s) {
  return std::make_unique<OwnedStringBody>(std::move(s));
}

bool ValidMethod(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

Request::Request() : Body(NoBody()), ctx_(Background()) {}

Request Request::WithContext(base::Context ctx) && {
  // Leaves the source with a null Body, so it must not be read afterwards.
  Request r = std::move(*this);
  r.ctx_ = std::move(ctx);
  return r;
}

Result<Request> NewRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                           std::unique_ptr<io::ReadCloser> body) {
  // Has to come before the check, as ValidMethod rejects an empty string.
  if (method.empty()) method = "GET";
  if (!ValidMethod(method)) return Unexpected(Errorf("net/http: invalid method %q", method));
  auto u = ParseURL(url);
  if (!u) return Unexpected(u.error());
  Request r;
  r.Method = std::string(method);
  // Copied before *u is moved from.
  r.Host = u->Host;
  r.URL = std::move(*u);
  if (body) {
    r.Body = std::move(body);
    // Even BodyOf("abc") gets -1 here, not 3: the body isn't asked for its length.
    r.ContentLength = -1;
  }
  r.RequestURI = "";
  return std::move(r).WithContext(ctx);
}

}  // namespace base::http
