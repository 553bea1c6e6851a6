#include "base/http/handler.h"

#include "base/encoding.h"
#include "base/http/status.h"
#include "base/strings.h"

namespace base::http {

void Error(ResponseWriter& w, std::string_view msg, int code) {
  http::Header& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(msg);
  body += '\n';
  w.WriteString(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", StatusNotFound); }

Handler NotFoundHandler() { return NotFound; }

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::string out;
  size_t dotdot = 0;  // where ".." may no longer backtrack
  size_t r = 0;
  if (rooted) {
    out = "/";
    r = 1;
    dotdot = 1;
  }
  size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      r++;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      r++;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; r++) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

std::string HexEscapeNonASCII(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      base::AppendHexByte(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

void Redirect(ResponseWriter& w, Request& r, std::string_view target, int code) {
  std::string url(target);
  if (auto u = ParseURL(url); u && u->Scheme.empty() && u->Host.empty()) {
    std::string old = r.URL.Path.empty() ? "/" : r.URL.Path;
    if (url.empty() || url[0] != '/') url = old.substr(0, old.rfind('/') + 1) + url;
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = url.ends_with("/");
    url = CleanPath(url);
    if (trailing && !url.ends_with("/")) url += '/';
    url += query;
  }
  http::Header& h = w.Header();
  bool had_ct = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  if (!had_ct && (r.Method == "GET" || r.Method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!had_ct && r.Method == "GET") {
    std::string body =
        "<a href=\"" + base::HTMLEscape(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n";
    w.WriteString(body);
  }
}

Handler RedirectHandler(std::string url, int code) {
  return [url = std::move(url), code](ResponseWriter& w, Request& r) { Redirect(w, r, url, code); };
}

}  // namespace base::http
