/*
 * Picks a handler for each request by host and path. Handle stores every pattern in a map and also
 * lists those ending in a slash, longest first, so that the first prefix to fit is the best one.
 * Match takes the shared lock, cleans host and path, tries the redirects and only then looks up a
 * handler, which it returns as a copy. ServeHTTP calls that copy after the lock is released, so a
 * slow handler doesn't hold up Handle.
 */
#include "base/http/mux.h"

#include <algorithm>
#include <mutex>

#include "base/http/handler.h"
#include "base/http/status.h"

namespace base::http {

namespace {

// The canonical path for p: rooted, cleaned, a trailing slash kept.
std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = CleanPath(rooted);
  // CleanPath drops the trailing slash, but "/a" and "/a/" are different patterns: "/a/b/../"
  // cleans to "/a" and becomes "/a/" again here.
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

std::string StripHostPort(std::string_view h) {
  if (h.find(':') == std::string_view::npos) return std::string(h);
  URL u;
  u.Host = std::string(h);
  // "other.com:8080" gives "other.com". If no name can be found, h is used as it came.
  std::string name = u.Hostname();
  return name.empty() ? std::string(h) : name;
}

}  // namespace

void ServeMux::Handle(std::string_view pattern, Handler handler) {
  if (pattern.empty()) Fatal("http: invalid pattern");
  if (!handler) Fatal("http: nil handler");
  std::unique_lock lock(mu_);
  if (exact_.count(pattern)) Fatal("http: multiple registrations for " + std::string(pattern));
  auto [it, _] = exact_.emplace(std::string(pattern), std::move(handler));
  if (pattern.back() == '/') {
    // The pointer stays good because map nodes don't move when others are added, and no pattern is
    // ever erased.
    prefixes_.emplace_back(it->first, &it->second);
    std::stable_sort(prefixes_.begin(), prefixes_.end(),
                     [](auto& a, auto& b) { return a.first.size() > b.first.size(); });
  }
  if (pattern[0] != '/') hosts_ = true;
}

const Handler* ServeMux::MatchLocked(std::string_view path, std::string* pattern) const {
  if (auto it = exact_.find(path); it != exact_.end()) {
    *pattern = it->first;
    return &it->second;
  }
  for (auto& [p, h] : prefixes_) {
    if (path.starts_with(p)) {
      *pattern = p;
      return h;
    }
  }
  return nullptr;
}

const Handler* ServeMux::LookupLocked(std::string_view host, std::string_view path,
                                      std::string* pattern) const {
  const Handler* h = nullptr;
  // The host's own patterns are tried first, which gives them precedence. Without any such pattern
  // the joined string need not be built.
  if (hosts_) h = MatchLocked(std::string(host) + std::string(path), pattern);
  if (!h) h = MatchLocked(path, pattern);
  return h;
}

bool ServeMux::ShouldRedirectLocked(std::string_view host, std::string_view path) const {
  std::string hp = std::string(host) + std::string(path);
  // A pattern for the path itself, with or without the host, rules out the redirect to its slash
  // form.
  if (exact_.count(path) || exact_.count(hp)) return false;
  if (path.empty()) return false;
  for (const std::string& c : {std::string(path), hp}) {
    if (exact_.count(c + "/")) return path.back() != '/';
  }
  return false;
}

std::pair<Handler, std::string> ServeMux::Match(const Request& r) const {
  std::shared_lock lock(mu_);
  auto slash_redirect = [&](std::string_view host, std::string_view path) -> std::optional<URL> {
    if (!ShouldRedirectLocked(host, path)) return std::nullopt;
    URL u;
    u.Path = std::string(path) + "/";
    u.RawQuery = r.URL.RawQuery;
    return u;
  };
  std::string pattern;
  if (r.Method == "CONNECT") {
    // CONNECT targets are authorities, not paths: no cleaning.
    if (auto u = slash_redirect(r.URL.Host, r.URL.Path)) {
      return {RedirectHandler(u->String(), StatusMovedPermanently), ""};
    }
    if (const Handler* h = LookupLocked(r.Host, r.URL.Path, &pattern)) return {*h, pattern};
    return {NotFoundHandler(), ""};
  }
  std::string host = StripHostPort(r.Host);
  std::string path = CleanRequestPath(r.URL.Path);
  if (auto u = slash_redirect(host, path)) {
    return {RedirectHandler(u->String(), StatusMovedPermanently), ""};
  }
  if (path != r.URL.Path) {
    URL u = r.URL;
    u.Path = path;
    // RawPath still encodes the path before cleaning, so it must not go along with the new Path.
    u.RawPath.clear();
    return {RedirectHandler(u.String(), StatusMovedPermanently), ""};
  }
  if (const Handler* h = LookupLocked(host, r.URL.Path, &pattern)) return {*h, pattern};
  return {NotFoundHandler(), ""};
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.RequestURI == "*") {
    if (r.ProtoAtLeast(1, 1)) w.Header().Set("Connection", "close");
    w.WriteHeader(StatusBadRequest);
    return;
  }
  auto [h, _] = Match(r);
  h(w, r);
}

}  // namespace base::http
