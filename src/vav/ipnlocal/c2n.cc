#include "vav/ipnlocal/c2n.h"

#include <set>
#include <string>
#include <vector>

#include "base/http/handler.h"
#include "base/io/io.h"
#include "vav/ipnlocal/handler_table.h"
#include "vav/ipnlocal/local_backend.h"

namespace ipnlocal {

namespace {

detail::HandlerTable<C2NHandler>& Table() {
  static auto* t = new detail::HandlerTable<C2NHandler>;
  return *t;
}

struct PrefixRow {
  std::string prefix;
  C2NHandler h;
};

// The prefix rows in registration order, and the paths of the exact rows. Written at program
// start only, like the table.
std::vector<PrefixRow>& Prefixes() {
  static auto* v = new std::vector<PrefixRow>;
  return *v;
}
std::set<std::string, std::less<>>& KnownPaths() {
  static auto* s = new std::set<std::string, std::less<>>;
  return *s;
}

// "/echo": the request body, unchanged, whatever the method; no content type is set.
void handleC2NEcho(LocalBackend&, base::http::ResponseWriter& w, base::http::Request& r) {
  (void)base::io::Copy(w, *r.Body);
}

// "POST /sockstats": this node keeps no socket-statistics logger.
void handleC2NSockStats(LocalBackend&, base::http::ResponseWriter& w, base::http::Request&) {
  base::http::Error(w, "no sockstatLogger", 500);
}

[[maybe_unused]] const bool kBuiltinRows = [] {
  RegisterC2N("/echo", handleC2NEcho);
  RegisterC2N("POST /sockstats", handleC2NSockStats);
  return true;
}();

}  // namespace

void RegisterC2N(std::string_view pattern, C2NHandler handler) {
  Table().Add(pattern, std::move(handler), "c2n: nil handler for %q",
              "c2n: duplicate handler for %q");
  size_t blank = pattern.find(' ');
  KnownPaths().emplace(blank == std::string_view::npos ? pattern : pattern.substr(blank + 1));
}

void RegisterC2NPrefix(std::string_view prefix, C2NHandler handler) {
  if (prefix.empty() || !prefix.ends_with('/')) {
    base::Fatal(base::Sprintf("c2n: prefix %q must be non-empty and end with /", prefix));
  }
  if (!handler) base::Fatal(base::Sprintf("c2n: nil handler for %q", prefix));
  Prefixes().push_back({std::string(prefix), std::move(handler)});
}

const C2NHandler* LookupC2NWithPrefix(std::string_view method, std::string_view path) {
  if (const C2NHandler* h = LookupC2N(method, path)) return h;
  for (const PrefixRow& row : Prefixes()) {
    if (path.starts_with(row.prefix)) return &row.h;
  }
  return nullptr;
}

bool KnownC2NPath(std::string_view path) { return KnownPaths().contains(path); }

const std::string& LocalBackend::BackendLogID() const { return backendLogID_; }

void LocalBackend::handleC2N(base::http::ResponseWriter& w, base::http::Request& r) {
  if (const C2NHandler* h = LookupC2NWithPrefix(r.Method, r.URL.Path)) {
    (*h)(*this, w, r);
  } else if (KnownC2NPath(r.URL.Path)) {
    base::http::Error(w, "bad method", 405);
  } else {
    base::http::Error(w, "unknown c2n path", 400);
  }
}

const C2NHandler* LookupC2N(std::string_view method, std::string_view path) {
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  if (const C2NHandler* h = Table().Find(key)) return h;
  return Table().Find(path);
}

}  // namespace ipnlocal
