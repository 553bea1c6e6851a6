/*
 * Keeps a handler's answer in memory and later packs it into a response. The first Write, Flush or
 * WriteHeader fixes the status and clones the header map; from then on wroteHeader_ turns further
 * status calls into no-ops, while body bytes are still appended. Result copies the clone and the
 * body into one cached response, which later writes no longer reach.
 */
#include "tempfork/httprec/httprec.h"

#include <charconv>

#include "base/format.h"
#include "base/http/status.h"

namespace tempfork::httprec {
namespace {

// Serves s_ from off_ onward and reports the end in a separate call: with "ab" and a large buffer,
// the first Read gives 2 bytes and no error, the next gives 0 bytes and err_ or EOF.
class bytesBody final : public base::io::ReadCloser {
 public:
  bytesBody(std::string s, base::Error err) : s_(std::move(s)), err_(std::move(err)) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    if (closed_) return {0, base::http::ErrBodyReadAfterClose};
    if (off_ == s_.size()) return {0, err_ ? err_ : base::io::ErrEOF};
    size_t n = std::min(p.size(), s_.size() - off_);
    std::copy_n(s_.data() + off_, n, p.data());
    off_ += n;
    return {n, nullptr};
  }
  base::Error Close() override {
    closed_ = true;
    return nullptr;
  }

 private:
  std::string s_;
  base::Error err_;
  size_t off_ = 0;
  bool closed_ = false;
};

}  // namespace

base::http::Header& ResponseRecorder::Header() {
  if (!HeaderMap) HeaderMap.emplace();
  return *HeaderMap;
}

void ResponseRecorder::writeHeaderFor(std::span<const uint8_t> p) {
  if (wroteHeader_) return;
  base::http::Header& m = Header();
  if (!m.Has("Content-Type") && m.Get("Transfer-Encoding").empty()) {
    // Must come before WriteHeader, which clones the map; a type set afterwards would miss the
    // result.
    m.Set("Content-Type", DetectContentType(p));
  }
  WriteHeader(base::http::StatusOK);
}

base::io::IoResult ResponseRecorder::Write(std::span<const uint8_t> p) {
  writeHeaderFor(p);
  if (Body) Body->append(reinterpret_cast<const char*>(p.data()), p.size());
  return {p.size(), nullptr};
}

void ResponseRecorder::WriteHeader(int code) {
  // Tested before the range check, so an out-of-range code after the first status is ignored too.
  if (wroteHeader_) return;
  if (code < 100 || code > 999) base::Fatal(base::Sprintf("invalid WriteHeader code %v", code));
  Code = code;
  wroteHeader_ = true;
  snapHeader_ = Header().Clone();
}

base::Error ResponseRecorder::Flush() {
  if (!wroteHeader_) WriteHeader(base::http::StatusOK);
  Flushed = true;
  return nullptr;
}

base::http::Response& ResponseRecorder::Result() {
  if (result_) return *result_;
  // With no status written there is no clone yet, so the fields are taken as they stand now.
  if (!snapHeader_) snapHeader_ = HeaderMap ? HeaderMap->Clone() : base::http::Header();
  base::http::Response& res = result_.emplace();
  res.Proto = "HTTP/1.1";
  res.ProtoMajor = 1;
  res.ProtoMinor = 1;
  res.StatusCode = Code == 0 ? base::http::StatusOK : Code;
  res.Status = base::Sprintf("%03d %s", res.StatusCode, base::http::StatusText(res.StatusCode));
  res.Header = *snapHeader_;
  res.Body = NewBytesBody(Body ? *Body : std::string());
  res.ContentLength = parseContentLength(res.Header.Get("Content-Length"));
  return res;
}

ResponseRecorder NewRecorder() {
  ResponseRecorder r;
  r.Code = base::http::StatusOK;
  r.HeaderMap.emplace();
  r.Body.emplace();
  return r;
}

int64_t parseContentLength(std::string_view cl) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t b = cl.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return -1;
  cl = cl.substr(b, cl.find_last_not_of(kSpace) - b + 1);
  uint64_t n = 0;
  // The number must span the whole trimmed text, which rejects "12a" and "1 2". The bound of 2^63
  // - 1 keeps the cast below from overflowing.
  auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
  if (ec != std::errc() || end != cl.data() + cl.size() || cl[0] < '0' || cl[0] > '9' ||
      n > (uint64_t{1} << 63) - 1) {
    return -1;
  }
  return static_cast<int64_t>(n);
}

std::unique_ptr<base::io::ReadCloser> NewBytesBody(std::string s, base::Error err) {
  return std::make_unique<bytesBody>(std::move(s), std::move(err));
}

}  // namespace tempfork::httprec
