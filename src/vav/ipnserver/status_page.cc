// The HTML status page on the pipe ("/") and the debug server.
#include <locale.h>
#include <wctype.h>

#include "base/http/handler.h"
#include "base/strings.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnserver/server.h"
#include "vav/ipnstate/ipnstate.h"

namespace ipnserver {

namespace {

// Whether s holds a letter of any script (invalid bytes are not letters).
bool hasLetter(std::string_view s) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    char32_t c = d.rune;
    if (c < 0x80 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
                 : (d.size > 1 && utf8 != nullptr && iswalpha_l(static_cast<wint_t>(c), utf8))) {
      return true;
    }
    s.remove_prefix(d.size > 0 ? d.size : 1);
  }
  return false;
}

}  // namespace

void Server::ServeHTMLStatus(base::http::ResponseWriter& w, base::http::Request& r) {
  auto lb = lb_.load();
  if (lb == nullptr) {
    base::http::Error(w, "no LocalBackend", 503);
    return;
  }
  // A page reached by a name could be a DNS-rebinding page of some web site reading it.
  if (!r.Host.starts_with("localhost:") && hasLetter(r.Host)) {
    base::http::Error(w, "invalid host", 403);
    return;
  }
  auto& h = w.Header();
  h.Set("Content-Security-Policy",
        "default-src 'none'; frame-ancestors 'none'; script-src 'none'; script-src-elem 'none'; "
        "script-src-attr 'none'");
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Type", "text/html; charset=utf-8");
  vav::ipnstate::StatusBuilder sb;
  sb.WantPeers = true;
  lb->UpdateStatus(sb);
  (void)sb.Status()->WriteHTML(w);
}

}  // namespace ipnserver
