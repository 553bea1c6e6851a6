// The upgrade response reader and the key-certificate lookup of the fast start.
#include <charconv>
#include <string_view>

#include "base/format.h"
#include "base/http/status.h"
#include "base/io/io.h"
#include "base/strings.h"
#include "base/tls/x509.h"
#include "varu/varuhttp/internal.h"
#include "varu/varuhttp/varuhttp.h"

namespace varu::varuhttp {

namespace {

using base::Errorf;
using base::Unexpected;
namespace io = base::io;

// The body bytes kept of a refused upgrade, for the error text.
constexpr size_t kMaxErrorBody = 1024;
// A response head of more fields than this is refused: the server is not one we speak to.
constexpr int kMaxHeaderLines = 128;

// A line of the head without its "\n" or "\r\n"; the stream ending first, even inside a line,
// cuts the head short.
base::Result<std::string> HeadLine(io::BufReader& br) {
  std::string line;
  if (base::Error err = br.ReadString('\n', &line)) {
    return Unexpected(err == io::ErrEOF ? io::ErrUnexpectedEOF : err);
  }
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// s without leading and trailing spaces and tabs.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Appends up to max - out.size() bytes of r to out; stops quietly at an error.
void ReadSome(io::Reader& r, size_t max, std::string& out) {
  uint8_t buf[512];
  while (out.size() < max) {
    size_t want = std::min(sizeof buf, max - out.size());
    auto res = r.Read(std::span(buf, want));
    out.append(reinterpret_cast<const char*>(buf), res.n);
    if (res.err || res.n == 0) return;
  }
}

// Decodes a chunked body into out, at most max bytes; stops quietly at a malformed chunk.
void ReadChunked(io::BufReader& br, size_t max, std::string& out) {
  while (out.size() < max) {
    auto line = br.ReadLine();
    if (!line) return;
    std::string_view size_text = *line;
    size_text = size_text.substr(0, size_text.find(';'));
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), n, 16);
    if (ec != std::errc() || end != size_text.data() + size_text.size() || n == 0) return;
    io::LimitedReader chunk(br, n);
    ReadSome(chunk, std::min<uint64_t>(max, out.size() + n), out);
    if (chunk.N() != 0) return;
    if (!br.ReadLine()) return;  // the chunk's CRLF
  }
}

}  // namespace

namespace detail {

base::Result<ResponseHead> ReadResponseHead(io::BufReader& br) {
  auto status = HeadLine(br);
  if (!status) return Unexpected(status.error());
  // "HTTP/1.1 101 Switching Protocols"; the reason may be empty or absent.
  std::string_view line = *status;
  size_t sp = line.find(' ');
  std::string_view proto = line.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
  std::string_view code_text = rest.substr(0, rest.find(' '));
  std::string_view reason =
      code_text.size() < rest.size() ? rest.substr(code_text.size() + 1) : std::string_view();
  int code = 0;
  auto [end, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
  if (!proto.starts_with("HTTP/1.") || proto.size() != 8 || code_text.size() != 3 ||
      ec != std::errc() || end != code_text.data() + 3 || code < 100) {
    return Unexpected(Errorf("malformed HTTP response %q", line));
  }

  ResponseHead head;
  head.StatusCode = code;
  // The standard reason when there is one, so that texts read alike whatever the server sent.
  std::string_view known = base::http::StatusText(code);
  head.Status = base::Sprintf("%d %s", code, known.empty() ? reason : known);
  for (int n = 0;; n++) {
    if (n == kMaxHeaderLines) return Unexpected(base::NewError("too many HTTP response headers"));
    auto field = HeadLine(br);
    if (!field) return Unexpected(field.error());
    if (field->empty()) break;
    std::string_view f = *field;
    size_t colon = f.find(':');
    if (colon == std::string_view::npos || colon == 0 || f[0] == ' ' || f[0] == '\t') {
      return Unexpected(Errorf("malformed MIME header line: %s", f));
    }
    std::string_view name = f.substr(0, colon);
    std::string_view value = TrimOWS(f.substr(colon + 1));
    if (base::EqualFoldASCII(name, "Content-Length")) {
      uint64_t v = 0;
      auto [e, err] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (err != std::errc() || e != value.data() + value.size()) {
        return Unexpected(Errorf("bad Content-Length %q", value));
      }
      head.ContentLength = v;
    } else if (base::EqualFoldASCII(name, "Transfer-Encoding")) {
      head.Chunked = base::EqualFoldASCII(value, "chunked");
    }
  }
  return head;
}

}  // namespace detail

base::Result<UpgradeResponse> ReadUpgradeResponse(io::BufReader& br) {
  auto head = detail::ReadResponseHead(br);
  if (!head) return Unexpected(head.error());
  UpgradeResponse resp{head->StatusCode, std::move(head->Status), {}};
  // 101 hands the stream over as it is; 1xx, 204 and 304 carry no body.
  int code = resp.StatusCode;
  if (code < 200 || code == 204 || code == 304) return resp;
  if (head->Chunked) {
    ReadChunked(br, kMaxErrorBody, resp.Body);
  } else if (head->ContentLength) {
    io::LimitedReader body(br, *head->ContentLength);
    ReadSome(body, kMaxErrorBody, resp.Body);
  } else {
    ReadSome(br, kMaxErrorBody, resp.Body);  // until the server closes
  }
  return resp;
}

MetaCert parseMetaCert(const std::vector<std::string>& certs) {
  constexpr std::string_view kPrefix = "varukey";
  for (const std::string& der : certs) {
    auto info = base::tls::ParseCertificate(der);
    if (!info || info->SerialNegative || info->SerialNumber.size() > 1) continue;
    std::string_view cn = info->SubjectCommonName;
    if (!cn.starts_with(kPrefix) || cn.size() != kPrefix.size() + 64) continue;
    auto key = types::key::ParseNodePublicUntyped(cn.substr(kPrefix.size()));
    if (!key) continue;
    int serial = info->SerialNumber.empty() ? 0 : uint8_t(info->SerialNumber[0]);
    return MetaCert{*key, serial};
  }
  return {};
}

}  // namespace varu::varuhttp
