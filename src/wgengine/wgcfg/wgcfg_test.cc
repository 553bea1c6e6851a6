#include "wgengine/wgcfg/wgcfg.h"

#include <gtest/gtest.h>

#include "wireguard/device/memnet_test.h"

namespace wgengine::wgcfg {
namespace {

base::netip::Prefix P(std::string_view s) { return *base::netip::ParsePrefix(s); }

TEST(WGCfg, EqualAndClone) {
  auto k = types::key::NewNode();
  Config a{k, {P("100.64.0.1/32"), P("fd7a:115c:a1e0::1/128")}};
  Config same{k, a.Addresses};
  Config reordered{k, {a.Addresses[1], a.Addresses[0]}};
  Config otherKey{types::key::NewNode(), a.Addresses};
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&a, nullptr));
  EXPECT_TRUE(Equal(&a, &same));
  EXPECT_FALSE(Equal(&a, &reordered));
  EXPECT_FALSE(Equal(&a, &otherKey));
  auto c = Clone(&a);
  ASSERT_TRUE(c);
  EXPECT_TRUE(Equal(&a, &*c));
  EXPECT_FALSE(Clone(nullptr));
}

TEST(WGCfg, QueueSizes) {
  EXPECT_EQ(QueueSize(8), 32);
  EXPECT_EQ(QueueSize(300), 1024);
  EXPECT_EQ(QueueSize(256), 1024);
}

TEST(WGCfg, PeerLookupNeedsBothBackendAndBind) {
  namespace wdt = wireguard::device::testing;
  wdt::MemNet net;
  wdt::MemBind bind(net, "self", 1);
  auto known = types::key::NewNode().Public();
  auto unknown = types::key::NewNode().Public();
  std::vector<std::string> logs;
  types::logger::Logf logf = [&](std::string_view f, std::span<const types::logger::Arg> a) {
    logs.push_back(types::logger::FormatLine(f, a));
  };
  // A bind that knows only `known`, as the magic socket knows only its network map.
  class OnlyBind final : public wireguard::conn::Bind {
   public:
    OnlyBind(wdt::MemBind& b, std::string hex) : b_(b), hex_(std::move(hex)) {}
    int BatchSize() override { return 1; }
    base::Error Close() override { return nullptr; }
    base::Result<wireguard::conn::OpenResult> Open(uint16_t p) override { return b_.Open(p); }
    base::Result<wireguard::conn::EndpointPtr> ParseEndpoint(std::string_view s) override {
      if (s != hex_) return std::unexpected(base::NewError("unknown peer"));
      return b_.ParseEndpoint(s);
    }
    base::Error Send(std::span<const std::span<uint8_t>>, const wireguard::conn::EndpointPtr&,
                     int) override {
      return nullptr;
    }
    base::Error SetMark(uint32_t) override { return nullptr; }

   private:
    wdt::MemBind& b_;
    std::string hex_;
  } only(bind, known.UntypedHexString());
  auto fn = NewPeerLookupFunc(logf, only, [&](const types::key::NodePublic& k) {
    return k == types::key::NodePublic()
               ? std::nullopt
               : std::optional<PeerConfig>(PeerConfig{{P("100.64.0.2/32")}, {}});
  });
  auto raw = [](const types::key::NodePublic& k) {
    std::vector<uint8_t> b;
    k.AppendTo(b);
    wireguard::device::NoisePublicKey pk;
    std::copy(b.begin(), b.end(), pk.begin());
    return pk;
  };
  auto got = fn(raw(known));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AllowedIPs, std::vector<base::netip::Prefix>{P("100.64.0.2/32")});
  EXPECT_NE(got->Endpoint, nullptr);
  EXPECT_FALSE(fn(raw(types::key::NodePublic())));  // the backend does not know it
  EXPECT_TRUE(logs.empty());
  EXPECT_FALSE(fn(raw(unknown)));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "wgcfg: failed to parse endpoint for peer " +
                         unknown.UntypedHexString().substr(0, 16) + ": unknown peer");
}

}  // namespace
}  // namespace wgengine::wgcfg
