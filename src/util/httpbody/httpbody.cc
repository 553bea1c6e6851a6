#include "util/httpbody/httpbody.h"

#include <algorithm>
#include <array>

#include "util/ctxkey/ctxkey.h"

namespace util::httpbody {

namespace {

const auto kMaxSizeKey = ctxkey::New<int64_t>("httpbody.maxSize", kDefaultMaxSize);

// A body that fails once more than max bytes have been read from it.
class limitedBody final : public base::io::ReadCloser {
 public:
  limitedBody(std::unique_ptr<base::io::ReadCloser> body, int64_t max)
      : body_(std::move(body)), max_(max), remain_(max) {}

  base::io::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    if (remain_ > 0) {
      size_t n = std::min<uint64_t>(p.size(), static_cast<uint64_t>(remain_));
      base::io::IoResult r = body_->Read(p.first(n));
      remain_ -= static_cast<int64_t>(std::min(r.n, n));
      return r;
    }
    if (remain_ == 0) {
      // Exactly max bytes so far: the body is fine if it ends here.
      std::array<uint8_t, 1> scratch;
      base::io::IoResult r = body_->Read(scratch);
      if (r.n == 0 && r.err) return {0, r.err};
      remain_ = -1;
    }
    return {0, base::Errorf("%w: limit %d bytes", ErrBodyTooLarge, max_)};
  }

  base::Error Close() override { return body_->Close(); }

  // Gives up the wrapped body.
  std::unique_ptr<base::io::ReadCloser> Release() { return std::move(body_); }

 private:
  std::unique_ptr<base::io::ReadCloser> body_;
  int64_t max_;
  int64_t remain_;  // bytes still allowed, or -1 once the limit has been passed
};

}  // namespace

base::Context WithMaxSize(const base::Context& ctx, int64_t n) {
  return kMaxSizeKey.WithValue(ctx, n);
}

int64_t MaxSize(const base::Context& ctx) { return kMaxSizeKey.Value(ctx); }

void LimitBodyTo(std::unique_ptr<base::io::ReadCloser>& body, int64_t n) {
  if (auto* lb = dynamic_cast<limitedBody*>(body.get())) body = lb->Release();
  if (n < 1) return;
  body = std::make_unique<limitedBody>(std::move(body), n);
}

}  // namespace util::httpbody
