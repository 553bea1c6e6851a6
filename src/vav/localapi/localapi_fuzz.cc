// Hostile requests through the LocalAPI frame: any method, caller rights, path, query, Host,
// Origin, credentials and body, routed to every registered route. Each request gets one
// complete answer and serving goes on; a refused request (4xx) leaves the preferences and the
// login profiles as they were.
//
// Input: byte 0 the method, byte 1 the caller's rights and headers (Origin, a form or JSON
// body, the debug route's notify action), byte 2 a route (for a target that does not name
// one), then lines: target, Host, Authorization, and the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "util/eventbus/bus.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend_test_util.h"
#include "vav/localapi/frame.h"
#include "vav/localapi/localapi.h"

namespace {

struct Writer final : base::http::ResponseWriter {
  base::http::Header& Header() override { return h; }
  void WriteHeader(int c) override {
    if (code == 0) code = c;
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    if (code == 0) code = 200;
    if (body.size() < (1 << 20)) body.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), nullptr};
  }
  base::Error Flush() override {
    if (code == 0) code = 200;
    return nullptr;
  }
  base::http::Header h;
  int code = 0;
  std::string body;
};

// What a refused request must not change.
std::string snapshot(ipnlocal::LocalBackend& b) {
  std::string s = base::json::Marshal(b.Prefs()).value_or("?");
  s += base::json::Marshal(b.ListProfiles()).value_or("?");
  return s;
}

std::string_view nextLine(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* backend = [] {
    auto* b = new ipnlocal::LocalBackend(ipnlocal::LocalBackend::Options{});
    // A map with a self node (allowed to share drives), peers and a user, so that the routes
    // that look things up reach past their parameter checks.
    using ipnlocal::testutil::MakeNode;
    auto nm = ipnlocal::testutil::Map(MakeNode({.id = 1, .caps = {"drive:share"}}),
                                      {MakeNode({.id = 2}), MakeNode({.id = 3})});
    nm->DNS.CertDomains = {"n1.net.example"};
    b->SetNetMap(nm);
    return b;
  }();
  static auto bus = util::eventbus::New();
  static const std::vector<std::string> routes = [] {
    std::vector<std::string> v;
    for (const auto& [name, r] : localapi::Routes()) v.push_back(name);
    return v;
  }();
  if (size < 3) return 0;
  static const char* const kMethods[] = {"GET",   "HEAD",   "POST",    "PUT",
                                         "PATCH", "DELETE", "OPTIONS", "BREW"};
  std::string_view in(reinterpret_cast<const char*>(data + 3), size - 3);
  const uint8_t flags = data[1];

  base::http::Request r;
  r.Method = kMethods[data[0] % 8];
  std::string target(nextLine(in));
  if (!target.starts_with("/")) {
    target = "/localapi/v0/" + routes[data[2] % routes.size()] + target;
  }
  auto u = base::http::ParseRequestURI(target);
  if (!u) return 0;
  r.URL = std::move(*u);
  r.RequestURI = target;
  r.Host = std::string(nextLine(in));
  if (std::string_view auth = nextLine(in); !auth.empty()) r.Header.Set("Authorization", auth);
  if (flags & 0x10) r.Header.Set("Origin", "http://x");
  if (flags & 0x20) r.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  if (flags & 0x40) r.Header.Set("Debug-Action", "notify");  // the debug route's JSON input
  if ((flags & 0xa0) == 0x80) r.Header.Set("Content-Type", "application/json");
  r.ContentLength = static_cast<int64_t>(in.size());
  r.Body = base::http::BodyOf(std::string(in));
  // The client has gone already, so a stream (watch-vav-bus) ends at once.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  r = std::move(r).WithContext(ctx);

  localapi::Handler h = localapi::NewHandler(nullptr, backend, {}, {});
  h.SetEventBusForTest(bus);
  h.PermitRead = flags & 0x1;
  h.PermitWrite = flags & 0x2;
  h.PermitCert = flags & 0x4;
  if (flags & 0x8) h.RequiredPassword = "fuzz";

  const std::string before = snapshot(*backend);
  Writer w;
  h.ServeHTTP(w, r);
  if (w.code < 100 || w.code > 599) std::abort();
  if (w.code >= 400 && w.code < 500 && snapshot(*backend) != before) std::abort();
  return 0;
}
