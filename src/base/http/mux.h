// A request router: patterns to handlers, the longest match winning.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/request.h"
#include "base/http/response.h"

namespace base::http {

// Routes requests by path. A pattern "/a" matches that path only; a pattern ending in a slash
// ("/a/") matches every path below it; a pattern may begin with a host ("example.com/a/"),
// which then takes precedence over host-less patterns for requests to that host.
//
// Requests for an unclean path ("//a", "/a/../b") are redirected (301) to the clean one; a
// request for "/a" when only "/a/" is registered is redirected to "/a/". Unmatched requests get
// "404 page not found". A ServeMux is safe for concurrent use; use it as a Handler through
// std::ref(mux).
class ServeMux {
 public:
  ServeMux() = default;
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers handler for pattern. An empty pattern, an empty handler or a duplicate pattern is
  // a programming error (Fatal).
  void Handle(std::string_view pattern, Handler handler);
  // Same as Handle.
  void HandleFunc(std::string_view pattern, Handler handler) {
    Handle(pattern, std::move(handler));
  }
  // The handler for r and the pattern it matched ("" for the redirect and not-found handlers).
  std::pair<Handler, std::string> Match(const Request& r) const;
  // Dispatches r to the matching handler.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }

 private:
  const Handler* MatchLocked(std::string_view path, std::string* pattern) const;
  const Handler* LookupLocked(std::string_view host, std::string_view path,
                              std::string* pattern) const;
  bool ShouldRedirectLocked(std::string_view host, std::string_view path) const;

  mutable std::shared_mutex mu_;                                  // guards everything below
  std::map<std::string, Handler, std::less<>> exact_;             // every pattern, by pattern
  std::vector<std::pair<std::string, const Handler*>> prefixes_;  // "/x/" patterns, longest first
  bool hosts_ = false;                                            // some pattern begins with a host
};

}  // namespace base::http
