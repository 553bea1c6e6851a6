/*
 * Guards debug pages and builds their index. A request to a registered page passes the access
 * check, then gets browser headers, then reaches its handler; the index runs the same check
 * itself. Access is granted by a key in the query or by the peer's address, and the configured
 * address ranges are parsed once and shared by later requests.
 */
#include "lkweb/lkweb.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "base/http/handler.h"
#include "base/net/net.h"
#include "base/strings.h"
#include "envknob/envknob.h"
#include "net/lkaddr/lkaddr.h"

namespace lkweb {
namespace {

constexpr std::string_view kCSP =
    "default-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'self'; "
    "block-all-mixed-content; object-src 'none'";

// The knob is registered when the program starts, so that it shows among the configured knobs.
const envknob::Knob<std::string> kTrustedCIDRs = envknob::RegisterString("LK_DEBUG_TRUSTED_CIDRS");

struct Trusted {
  std::once_flag once;
  std::vector<base::netip::Prefix> prefixes;
  base::Error err;
};
// Parses the knob on the first call and keeps that result, so later changes to the knob have no
// effect. If one entry is bad, prefixes stays empty and only err is set; address checks then go on
// without any configured range. The object is never deleted, so it stays usable during program
// exit.
Trusted& TrustedState() {
  static Trusted* t = new Trusted;
  std::call_once(t->once, [] {
    auto r = ParseTrustedCIDRs(kTrustedCIDRs());
    if (r) {
      t->prefixes = std::move(*r);
    } else {
      t->err = r.error();
    }
  });
  return *t;
}

std::string TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool AllowDebugAccessWithKey(base::http::Request& r) {
  if (r.Method != "GET") return false;
  std::string want = r.URL.Query().Get("debugkey");
  std::string path = envknob::String("LK_DEBUG_KEY_PATH");
  // An absent key is refused here, so a blank key file can never match.
  if (want.empty() || path.empty()) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return false;
  // Trimming lets the file end in a newline. The key from the query is compared as sent, without
  // trimming.
  return TrimSpace(ss.str()) == want;
}

}  // namespace

std::string HTTPError::Message() const {
  return base::Sprintf("httperror{%d, %q, %v}", Code, Msg, Err);
}

base::Result<std::vector<base::netip::Prefix>> ParseTrustedCIDRs(std::string_view v) {
  std::vector<base::netip::Prefix> out;
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string part = TrimSpace(v.substr(0, comma));
    // Without a comma, substr above took the whole rest, and emptying v ends the loop. For "a, ,b"
    // the pieces are a, a blank one that is skipped, and b.
    v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    if (part.empty()) continue;
    auto p = base::netip::ParsePrefix(part);
    if (!p) {
      return base::Unexpected(
          base::Errorf("invalid CIDR in LK_DEBUG_TRUSTED_CIDRS: %q: %w", part, p.error()));
    }
    out.push_back(*p);
  }
  return out;
}

base::Error CheckDebugTrustedCIDRs() { return TrustedState().err; }

bool AllowDebugAccess(base::http::Request& r) {
  // The key is tried first, so it also works for requests that the forwarding check below turns
  // away.
  if (AllowDebugAccessWithKey(r)) return true;
  // For a forwarded request, RemoteAddr is the proxy's address and says nothing about the original
  // client.
  if (!r.Header.Get("X-Forwarded-For").empty()) return false;
  auto hp = base::net::SplitHostPort(r.RemoteAddr);
  if (!hp) return false;
  auto ip = base::netip::ParseAddr(hp->first);
  if (!ip) return false;
  if (net::lkaddr::IsLarkspireIP(*ip) || ip->IsLoopback()) return true;
  // This is a text comparison, so the knob must spell the address just as it appears in
  // RemoteAddr.
  if (hp->first == envknob::String("LK_ALLOW_DEBUG_IP")) return true;
  for (const auto& p : TrustedState().prefixes) {
    if (p.Contains(*ip)) return true;
  }
  return false;
}

base::http::Handler Protected(base::http::Handler h) {
  return [h = std::move(h)](base::http::ResponseWriter& w, base::http::Request& r) {
    if (!AllowDebugAccess(r)) {
      base::http::Error(w, "debug access denied", 403);
      return;
    }
    h(w, r);
  };
}

void AddBrowserHeaders(base::http::ResponseWriter& w) {
  // The max-age is in seconds: 63,072,000 / 86,400 is 730 days.
  w.Header().Set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
  w.Header().Set("Content-Security-Policy", kCSP);
  w.Header().Set("X-Frame-Options", "DENY");
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

base::http::Handler DebugBrowserHeaderHandler(base::http::Handler h) {
  return [h = std::move(h)](base::http::ResponseWriter& w, base::http::Request& r) {
    AddBrowserHeaders(w);
    // Set replaces the policy just added, leaving the shared one plus inline styles. It must come
    // before h, which may start writing the response.
    w.Header().Set("Content-Security-Policy",
                   std::string(kCSP) + "; style-src 'self' 'unsafe-inline'");
    h(w, r);
  };
}

std::string HTMLEscape(std::string_view s) { return base::HTMLEscape(s); }

std::string QueryEscape(std::string_view s) { return base::http::QueryEscape(s); }

void DebugHandler::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  // Access is checked before the path, so a refused caller gets 403 for unknown paths too.
  if (!AllowDebugAccess(r)) {
    base::http::Error(w, "debug access denied", 403);
    return;
  }
  if (r.URL.Path != "/debug/") {
    base::http::Error(w, "404 page not found", 404);
    return;
  }
  AddBrowserHeaders(w);
  (void)w.WriteString(base::Sprintf("<html><body><h1>%s</h1><ul>", HTMLEscape(title_)));
  for (auto& f : kvs_) f(w);
  for (auto& u : urls_) (void)w.WriteString(u);
  for (auto& s : sections_) s(w, r);
}

std::string DebugHandler::HandleInternal(std::string_view slug, base::http::Handler h) {
  std::string path = "/debug/" + std::string(slug);
  // Protected is outermost, so a denied request reaches neither the header step nor h.
  mux_.Handle(path, Protected(DebugBrowserHeaderHandler(std::move(h))));
  return path;
}

void DebugHandler::Handle(std::string_view slug, std::string_view desc, base::http::Handler h) {
  URL(HandleInternal(slug, std::move(h)), desc);
}

// Registers the page with the same protection as Handle but adds no link to the index.
void DebugHandler::HandleSilent(std::string_view slug, base::http::Handler h) {
  HandleInternal(slug, std::move(h));
}

void DebugHandler::URL(std::string_view url, std::string_view desc) {
  // The description is escaped once, at registration, and the finished list item is stored; "heap"
  // becomes " (heap)", while an empty description adds no parentheses.
  std::string d = desc.empty() ? "" : HTMLEscape(" (" + std::string(desc) + ")");
  urls_.push_back(base::Sprintf("<li><a href=\"%s\">%s</a>%s</li>", url, url, d));
}

}  // namespace lkweb
