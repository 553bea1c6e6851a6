// The peer API's "/v0/put/": PUT stores a body (resuming at "Range: bytes=N-"), GET of the bare
// prefix lists the caller's partial files, GET of a name streams their block hashes.
#include <cmath>

#include "base/format.h"
#include "base/http/handler.h"
#include "base/json/json.h"
#include "feature/ruzodovu/ruzodovu.h"
#include "larkcfg/peercap/peercap.h"
#include "util/clientmetric/clientmetric.h"
#include "util/httphdr/httphdr.h"
#include "vav/ipnlocal/peerapi.h"

namespace feature::ruzodovu {
namespace {

constexpr std::string_view kPutPrefix = "/v0/put/";

void writeBody(base::http::ResponseWriter& w, std::string_view s) {
  (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace

// Decodes each %XX exactly once and leaves other bytes, '+' included, as they are. The result can
// hold any byte, such as '/' from "%2F" or a NUL from "%00", so the rules for file names must be
// applied to it afterwards.
base::Result<std::string> unescapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be present: in "a%4" the '%' is at 1, and 1 + 2 reaches the size 3, so it
    // is refused.
    if (i + 2 >= s.size()) return base::Unexpected(base::NewError("invalid URL escape"));
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return base::Unexpected(base::NewError("invalid URL escape"));
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

std::string approxSize(int64_t n) {
  if (n <= 1024) return "<=1KB";
  if (n <= 1 << 20) return "<=1MB";
  // The shift rounds down, so a little under 2 MiB still prints as ~1MB.
  return base::Sprintf("~%dMB", n >> 20);
}

bool canPutFile(const ipnlocal::PeerAPIHandler& h) {
  // Comes before the grants below, so such a peer is refused even when it is the same user's or
  // holds the capability.
  if (h.Peer().Valid() && h.Peer()->UnsignedPeerAPIOnly) return false;
  // The stable node ID is the sender's client ID, which keeps each sender to its own partial
  // files; under "" every sender's lie.
  if (!h.Peer().Valid() || h.Peer()->StableID.String().empty()) return false;
  if (h.IsSelfUntagged()) return true;
  // Only the presence of the capability counts; its value is not looked at.
  return h.PeerCaps().contains(std::string(larkcfg::peercap::kFileSend));
}

void handlePeerPutWithBackend(ipnlocal::PeerAPIHandler& h, extensionForPut& ext,
                              base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Method == "PUT") peerPutCounter().Add(1);
  // The local shared_ptr keeps the store alive until this request is answered.
  auto m = ext.manager();
  if (m == nullptr) {
    h.Logf()("ruzodovu: no larkdrop manager");
    base::http::Error(w, "failed to get larkdrop manager", 500);
    return;
  }
  // Checked before the path and the method, so a sender without permission gets the same 403
  // whatever it asks for.
  if (!canPutFile(h) || !ext.hasCapFileSharing()) {
    base::http::Error(w, ErrNoStorage.String(), 403);
    return;
  }
  const std::string raw = r.URL.EscapedPath();
  if (!raw.starts_with(kPutPrefix)) {
    base::http::Error(w, "misconfigured internals", 403);
    return;
  }
  // The prefix is cut from the still escaped path and the rest decoded after that, so an escaped
  // slash ends up inside the name and is judged as part of it.
  auto name = unescapePathSegment(std::string_view(raw).substr(kPutPrefix.size()));
  if (!name) {
    base::http::Error(w, ErrInvalidFileName.String(), 400);
    return;
  }
  const std::string id = h.Peer().Valid() ? std::string(h.Peer()->StableID.String()) : "";
  if (r.Method == "GET") {
    if (name->empty()) {
      auto list = m->PartialFiles(id);
      if (!list) {
        base::http::Error(w, list.error().String(), 500);
        return;
      }
      auto js = base::json::Marshal(*list);
      if (!js) {
        h.Logf()("json.Encoder.Encode error: %v", js.error());
        base::http::Error(w, js.error().String(), 500);
        return;
      }
      js->push_back('\n');
      writeBody(w, *js);
      return;
    }
    auto hasher = m->HashPartialFile(id, *name);
    if (!hasher) {
      base::http::Error(w, hasher.error().String(), 500);
      return;
    }
    for (;;) {
      auto b = (*hasher)->next();
      if (!b) {
        h.Logf()("HashPartialFile.next error: %v", b.error());
        base::http::Error(w, b.error().String(), 500);
        return;
      }
      // A file with no blocks ends here at once, giving status 200 and an empty body, which tells
      // the sender to start from the beginning.
      if (!b->has_value()) return;
      std::string line = marshalBlockChecksum(**b);
      line.push_back('\n');
      if (auto [n, err] =
              w.Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
          err) {
        h.Logf()("json.Encoder.Encode error: %v", err);
        base::http::Error(w, err.String(), 500);
        return;
      }
    }
  }
  if (r.Method != "PUT") {
    base::http::Error(w, "expected method GET or PUT", 405);
    return;
  }
  const base::Time start = ext.Clock().Now();
  int64_t offset = 0;
  // Only a single open-ended range is accepted: "bytes=100-" resumes at 100, while "bytes=0-99"
  // has a length and is refused. Without the header the body is stored from offset 0.
  if (std::string rng = r.Header.Get("Range"); !rng.empty()) {
    auto parsed = util::httphdr::ParseRange(rng);
    if (!parsed.ok || parsed.ranges.size() != 1 || parsed.ranges[0].Length != 0) {
      base::http::Error(w, "invalid Range header", 400);
      return;
    }
    offset = parsed.ranges[0].Start;
  }
  auto n = m->PutFile(id, *name, *r.Body, offset, r.ContentLength);
  if (!n) {
    const base::Error& err = n.error();
    // Errors not listed below, such as an offset past the end of the partial file, stay a 500.
    int code = 500;
    if (base::Is(err, ErrNoStorage))
      code = 403;
    else if (base::Is(err, ErrInvalidFileName))
      code = 400;
    else if (base::Is(err, ErrFileExists))
      code = 409;
    base::http::Error(w, err.String(), code);
    return;
  }
  const base::Duration took = ext.Clock().Since(start);
  std::string remoteIP = h.RemoteAddr().Addr().String();
  // The logged size is the final length, so a transfer resumed at 131072 that ends at 200000 is
  // reported by the 200000. The time is rounded to tenths of a second.
  h.Logf()("got put of %s in %v from %v/%v", approxSize(*n), took.Round(100 * base::Millisecond),
           remoteIP, h.Peer().Valid() ? h.Peer()->ComputedName : std::string());
  writeBody(w, "{}\n");
}

}  // namespace feature::ruzodovu
