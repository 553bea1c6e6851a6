/*
 * Checks that a limited body yields at most its limit, then reports EOF or ErrBodyTooLarge
 * depending on whether more bytes follow. MakeResponse wraps a FakeBody, LimitSize or LimitSizeTo
 * puts the limiter around it, and Drain reads through both until an error ends the loop. Chunk
 * size and the way EOF arrives are varied, because the limiter has to probe for one more byte once
 * the limit is used up.
 */
#include "util/httpbody/httpbody.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/http/request.h"

namespace util::httpbody {
namespace {

using base::io::ErrEOF;

// A body of fixed bytes, read in chunks of at most chunk bytes. With eofWithData, the last
// bytes come together with ErrEOF, as some transports do.
class FakeBody : public base::io::ReadCloser {
 public:
  FakeBody(std::string data, size_t chunk, bool eofWithData, int* closes)
      : data_(std::move(data)), chunk_(chunk), eofWithData_(eofWithData), closes_(closes) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    // The chunk cap forces short reads; at the end of the data n is 0, whatever the size of p.
    size_t n = std::min({p.size(), chunk_, data_.size() - off_});
    std::memcpy(p.data(), data_.data() + off_, n);
    off_ += n;
    reads_++;
    // Without eofWithData the last bytes come with no error, and ErrEOF follows on the next read
    // with n 0.
    if (off_ == data_.size() && (n == 0 || eofWithData_)) return {n, ErrEOF};
    return {n, nullptr};
  }
  base::Error Close() override {
    ++*closes_;
    return nullptr;
  }
  size_t Offset() const { return off_; }

 private:
  std::string data_;
  size_t chunk_;
  bool eofWithData_;
  int* closes_;
  size_t off_ = 0;
  int reads_ = 0;
};

// The shape of a client response.
struct FakeResponse {
  std::unique_ptr<base::io::ReadCloser> Body;
  std::shared_ptr<const base::http::Request> Request;
};

FakeResponse MakeResponse(std::string body, size_t chunk = 7, bool eofWithData = false,
                          int* closes = nullptr) {
  static int sink = 0;
  FakeResponse r;
  // The body keeps this pointer, so a caller's counter must outlive the response; the static sink
  // serves callers that count nothing.
  r.Body = std::make_unique<FakeBody>(std::move(body), chunk, eofWithData, closes ? closes : &sink);
  return r;
}

// Reads the body to the end; returns what was read and the error that stopped it (null at EOF).
std::pair<std::string, base::Error> Drain(base::io::Reader& r) {
  std::string out;
  uint8_t buf[64];
  // The bound turns a body that keeps returning no bytes and no error into a test failure instead
  // of a hang.
  for (int i = 0; i < 100000; i++) {
    auto res = r.Read(buf);
    out.append(reinterpret_cast<char*>(buf), res.n);
    if (res.err == ErrEOF) return {out, nullptr};
    if (res.err) return {out, res.err};
  }
  return {out, base::NewError("no progress")};
}

TEST(LimitSizeTo, ExactLimitAndOneMore) {
  for (bool eofWithData : {false, true}) {
    // With chunk 3 the limit of 10 falls inside a chunk (3+3+3+1); with 100 the limiter itself
    // must cut the read to 10.
    for (size_t chunk : {1, 3, 10, 100}) {
      SCOPED_TRACE(testing::Message() << "chunk " << chunk << " eofWithData " << eofWithData);
      auto exact = MakeResponse(std::string(10, 'a'), chunk, eofWithData);
      LimitSizeTo(exact, 10);
      auto [got, err] = Drain(*exact.Body);
      EXPECT_EQ(got, std::string(10, 'a'));
      EXPECT_FALSE(err) << err.String();

      // The eleventh byte is found by the one-byte probe. It may arrive together with ErrEOF, and
      // must still count as too long.
      auto over = MakeResponse(std::string(11, 'b'), chunk, eofWithData);
      LimitSizeTo(over, 10);
      auto [got2, err2] = Drain(*over.Body);
      EXPECT_EQ(got2, std::string(10, 'b'));
      ASSERT_TRUE(base::Is(err2, ErrBodyTooLarge));
      EXPECT_EQ(err2.String(), "response body too large: limit 10 bytes");
      // Later reads keep failing and read nothing more.
      uint8_t b[4];
      auto again = over.Body->Read(b);
      EXPECT_EQ(again.n, 0u);
      EXPECT_TRUE(base::Is(again.err, ErrBodyTooLarge));
    }
  }
}

TEST(LimitSizeTo, StopsReadingTheRest) {
  FakeResponse r;
  int closes = 0;
  // The raw pointer stays usable after the limiter wraps the body, since r still owns it through
  // the wrapper.
  auto* body = new FakeBody(std::string(1000, 'x'), 1000, false, &closes);
  r.Body.reset(body);
  LimitSizeTo(r, 100);
  auto [got, err] = Drain(*r.Body);
  EXPECT_EQ(got.size(), 100u);
  EXPECT_TRUE(base::Is(err, ErrBodyTooLarge));
  // The limit plus the one byte that showed the body was too long.
  EXPECT_EQ(body->Offset(), 101u);
  EXPECT_FALSE(r.Body->Close());
  EXPECT_EQ(closes, 1);
}

TEST(LimitSizeTo, EmptyBufferAndNoLimit) {
  auto r = MakeResponse("abc");
  LimitSizeTo(r, 1);
  // An empty read must neither use up the limit nor probe the body.
  auto res = r.Body->Read(std::span<uint8_t>());
  EXPECT_EQ(res.n, 0u);
  EXPECT_FALSE(res.err);

  for (int64_t n : {0, -1}) {
    auto u = MakeResponse(std::string(3000, 'z'));
    LimitSizeTo(u, n);
    EXPECT_EQ(Drain(*u.Body).first.size(), 3000u);
  }
}

TEST(LimitSizeTo, DoesNotStack) {
  auto r = MakeResponse(std::string(50, 'q'));
  LimitSizeTo(r, 10);
  // If limits stacked, the inner 10 would still win and only 10 bytes would come out.
  LimitSizeTo(r, 40);
  auto [got, err] = Drain(*r.Body);
  EXPECT_EQ(got.size(), 40u);
  EXPECT_EQ(err.String(), "response body too large: limit 40 bytes");

  // A raised limit, too, replaces the lower one.
  auto r2 = MakeResponse(std::string(50, 'q'));
  LimitSizeTo(r2, 10);
  LimitSizeTo(r2, 0);
  EXPECT_EQ(Drain(*r2.Body).first.size(), 50u);
}

TEST(LimitSize, FromRequestContext) {
  EXPECT_EQ(MaxSize(base::Background()), 1048576);
  auto ctx = WithMaxSize(base::Background(), 20);
  EXPECT_EQ(MaxSize(ctx), 20);
  EXPECT_EQ(MaxSize(WithMaxSize(ctx, 30)), 30);

  auto req = base::http::NewRequest(ctx, "GET", "http://example.test/");
  ASSERT_TRUE(req) << req.error().String();
  auto r = MakeResponse(std::string(21, 'r'));
  r.Request = std::make_shared<const base::http::Request>(std::move(*req));
  LimitSize(r);
  EXPECT_EQ(Drain(*r.Body).second.String(), "response body too large: limit 20 bytes");

  // No request: the default limit.
  auto big = MakeResponse(std::string(kDefaultMaxSize + 1, 'd'), 1 << 16);
  LimitSize(big);
  // Drain's 64-byte buffer needs 16384 reads for 1 MiB. The default chunk of 7 would need 149797,
  // more than Drain's 100000 rounds.
  auto [got, err] = Drain(*big.Body);
  EXPECT_EQ(got.size(), size_t(kDefaultMaxSize));
  EXPECT_TRUE(base::Is(err, ErrBodyTooLarge));
}

}  // namespace
}  // namespace util::httpbody
