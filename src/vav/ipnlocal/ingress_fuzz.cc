// Hostile ingress hand-offs: the input picks the method and the peer (with or without the
// ingress capability) and gives the two ingress headers. Every request ends in one of the
// refusals as an HTTP error (the recorder cannot be taken over, so even an accepted hand-off
// ends in 500), never an abort.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "larkcfg/peercap/peercap.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/peer_caps_test_util.h"
#include "vav/ipnlocal/peerapi.h"

namespace {

using namespace ipnlocal;

struct recorder final : base::http::ResponseWriter {
  base::http::Header h;
  int code = 0;
  base::http::Header& Header() override { return h; }
  void WriteHeader(int c) override {
    if (code == 0) code = c;
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    if (code == 0) code = 200;
    return {p.size(), nullptr};
  }
  base::Error Flush() override { return nullptr; }
};

std::string take(std::string_view& in) {
  const size_t end = in.find('\xff');
  std::string out(in.substr(0, end));
  in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using testutil::MakeNode;
  static std::vector<larkcfg::NodeView> peers = {MakeNode({.id = 2}), MakeNode({.id = 3})};
  static LocalBackend* b = [] {
    auto* lb = new LocalBackend({});
    lb->SetNetMap(testutil::Map(MakeNode({.id = 1}), peers));
    if (!testutil::GrantPeerCaps(
            *lb, {{.src = "100.64.0.2/32", .cap = std::string(larkcfg::peercap::kIngress)}})) {
      __builtin_trap();
    }
    vav::ServeConfig sc;
    base::Error bad = base::json::Unmarshal(R"({"TCP":{"443":{"HTTP":true}},
        "Web":{"n1.net.example:443":{"Handlers":{"/":{"Text":"hi"}}}},
        "AllowFunnel":{"n1.net.example:443":true,"n1.net.example:99999":true,"[::1]:8443":true,
                       "h:0443":true,"h:-1":true}})",
                                            sc);
    // The hand-off steps after the configuration check are reached only with it in force.
    if (bad || lb->SetServeConfig(sc, "")) __builtin_trap();
    return lb;
  }();
  static std::shared_ptr<peerAPIServer> ps = std::make_shared<peerAPIServer>(*b);
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const uint8_t sel = uint8_t(in[0]);
  in.remove_prefix(1);
  const std::string src = take(in), target = take(in);

  const larkcfg::NodeView& peer = peers[sel & 1];
  const auto addr = (*peer->Addresses)[0].Addr();
  peerAPIHandler h(ps.get(), base::netip::AddrPortFrom(addr, 4000), (sel & 2) != 0,
                   b->NetMapNoPeers()->SelfNode, peer, larkcfg::UserProfile{});
  base::http::Request r;
  r.Method = (sel & 4) ? "GET" : "POST";
  r.URL.Path = "/v0/ingress";
  r.Host = "peer";
  if (!src.empty()) r.Header.Add("Larkspire-Ingress-Src", src);
  if (!target.empty()) r.Header.Add("Larkspire-Ingress-Target", target);
  r.Body = base::http::NoBody();
  recorder w;
  h.ServeHTTP(w, r);
  switch (w.code) {
    case 400:
    case 403:
    case 405:
    case 500:
      break;
    default:
      __builtin_trap();
  }
  return 0;
}
