#include "feature/c2n/c2n.h"

#include <algorithm>
#include <vector>

#include "base/context.h"
#include "base/defer.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/status.h"
#include "base/io/io.h"
#include "base/time.h"
#include "control/controlclient/c2n.h"
#include "control/controlclient/noise_client.h"
#include "feature/feature.h"
#include "tempfork/httprec/httprec.h"

namespace feature::c2n {
namespace {

constexpr base::Duration kDefaultHandlerTimeout = 60 * base::Second;
constexpr base::Duration kPostTimeout = 60 * base::Second;

// A field value as it goes on the wire: line breaks become spaces, outer blanks go.
std::string wireValue(std::string_view v) {
  std::string s(v);
  std::replace_if(
      s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Whether a Connection field of h lists the token "close".
bool hasCloseToken(const base::http::Header& h) {
  for (const auto& v : h.Values("Connection")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string t = wireValue(rest.substr(0, comma));
      std::transform(t.begin(), t.end(), t.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (t == "close") return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// res in HTTP/1.1 wire form, as an HTTP library writes a response: the status line, the framing
// fields, the other fields sorted by name, a blank line and the body. Without a known length the
// message says "Connection: close" and its body runs to its end.
std::string writeResponse(base::http::Response& res) {
  std::string body = base::io::ReadAll(*res.Body).value_or("");
  int64_t length = res.ContentLength;
  if (length == 0 && !body.empty()) length = -1;  // a body beyond a zero length: unknown
  if (length >= 0 && body.size() > static_cast<size_t>(length)) body.resize(length);
  // A recorded length the body falls short of would leave the reader waiting for bytes that never
  // come and lose the whole answer: the body's own length frames it instead.
  if (length > 0 && body.size() < static_cast<size_t>(length)) length = int64_t(body.size());

  std::string_view text = res.Status;
  const std::string code = std::to_string(res.StatusCode);
  if (text.empty()) {
    text = base::http::StatusText(res.StatusCode);
  } else if (text.starts_with(code + " ")) {
    text.remove_prefix(code.size() + 1);
  }
  std::string out =
      base::Sprintf("HTTP/%d.%d %03d %s\r\n", res.ProtoMajor, res.ProtoMinor, res.StatusCode, text);
  if (length < 0) {
    if (!hasCloseToken(res.Header)) out += "Connection: close\r\n";
  } else {
    out += base::Sprintf("Content-Length: %d\r\n", length);
  }
  std::vector<const base::http::Header::Entry*> fields;
  for (const auto& e : res.Header) {
    if (e.first == "Content-Length" || e.first == "Transfer-Encoding" || e.first == "Trailer") {
      continue;
    }
    fields.push_back(&e);
  }
  std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* e : fields) {
    for (const auto& v : e->second) out += e->first + ": " + wireValue(v) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace

bool Registered() {
  // Once, on the first call: the daemon's start-up makes it, before any ping can arrive.
  static const bool registered = [] {
    if (!feature::Register("c2n")) return false;
    control::controlclient::HookAnswerC2NPing.Set(answerC2NPing);
    return true;
  }();
  return registered;
}

namespace detail {

base::Duration HandlerTimeout(const base::http::Request& r) {
  std::string v = r.Header.Get(kHandlerTimeoutHeader);
  if (v.empty()) return kDefaultHandlerTimeout;
  auto d = base::ParseDuration(v);
  return d ? *d : base::Duration(0);
}

std::optional<std::string> ServeC2N(const types::logger::Logf& logf,
                                    const base::http::Handler& handler, std::string_view payload,
                                    bool log) {
  auto req = ReadRequest(payload);
  if (!req) {
    logf("answerC2NPing: ReadRequest: %v", req.error());
    return std::nullopt;
  }
  if (log) logf("answerC2NPing: got c2n request for %v ...", req->RequestURI);
  // A context of its own: the handler's time limit does not depend on who handles the ping.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), HandlerTimeout(*req));
  base::http::Request r = std::move(*req).WithContext(ctx);
  tempfork::httprec::ResponseRecorder rec = tempfork::httprec::NewRecorder();
  handler(rec, r);
  cancel();
  return writeResponse(rec.Result());
}

}  // namespace detail

void answerC2NPing(const types::logger::Logf& logf, const base::http::Handler& handler,
                   const std::shared_ptr<control::controlclient::NoiseClient>& client,
                   const larkcfg::PingRequest& ping) {
  if (!handler) {
    logf("answerC2NPing: c2nHandler not defined");
    return;
  }
  std::string_view payload(reinterpret_cast<const char*>(ping.Payload.data()), ping.Payload.size());
  std::optional<std::string> answer = detail::ServeC2N(logf, handler, payload, ping.Log);
  if (!answer) return;

  auto [ctx, cancel] = base::WithTimeout(base::Background(), kPostTimeout);
  base::Defer done([&] { cancel(); });
  auto req = base::http::NewRequestWithString(ctx, "POST", ping.URL, std::move(*answer));
  if (!req) {
    logf("answerC2NPing: NewRequestWithContext: %v", req.error());
    return;
  }
  if (ping.Log) logf("answerC2NPing: sending POST ping to %v ...", ping.URL);
  const base::Time start = base::Now();
  base::Result<base::http::Response> res =
      client ? client->Do(*req) : base::Unexpected(base::NewError("no HTTP client"));
  const base::Duration took = base::Since(start).Round(base::Millisecond);
  if (!res) {
    logf("answerC2NPing error: %v to %v (after %v)", res.error(), ping.URL, took);
    return;
  }
  res->Body->Close();
  if (ping.Log) logf("answerC2NPing complete to %v (after %v)", ping.URL, took);
}

}  // namespace feature::c2n
