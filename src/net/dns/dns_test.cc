#include <gtest/gtest.h>

#include "net/dns/config.h"
#include "net/dns/manager.h"

namespace net::dns {
namespace {

class RecordingOS final : public OSConfigurator {
 public:
  base::Error SetDNS(const OSConfig& c) override {
    got.push_back(c);
    return nullptr;
  }
  bool SupportsSplitDNS() override { return true; }
  base::Result<OSConfig> GetBaseConfig() override { return OSConfig{}; }
  base::Error Close() override {
    closed++;
    return nullptr;
  }
  std::vector<OSConfig> got;
  int closed = 0;
};

types::dnstype::Resolver R(std::string a) {
  types::dnstype::Resolver r;
  r.Addr = std::move(a);
  return r;
}

TEST(DNSConfig, EqualOfViews) {
  auto a = std::make_shared<Config>();
  a->SearchDomains = {"example.com."};
  auto b = std::make_shared<Config>(*a);
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(a, nullptr));
  EXPECT_TRUE(Equal(a, b));
  b->Routes["corp."] = {};
  EXPECT_FALSE(Equal(a, b));
}

TEST(DNSManager, CompilesAndAppliesThenRestores) {
  auto os = std::make_shared<RecordingOS>();
  auto m = NewManager({}, os, nullptr, nullptr, nullptr, nullptr, nullptr, "windows");
  Config c;
  c.DefaultResolvers = {R("100.100.100.100"), R("https://dns.example/dns-query"),
                        R("[fd7a::53]:53")};
  c.Routes["z.example."] = {R("10.0.0.53")};
  c.Routes["a.example."] = {};
  c.SearchDomains = {"example."};
  ASSERT_EQ(m->Set(c), nullptr);
  ASSERT_EQ(os->got.size(), 1u);
  const auto& oc = os->got[0];
  ASSERT_EQ(oc.Nameservers.size(), 2u);
  EXPECT_EQ(oc.Nameservers[0].String(), "100.100.100.100");
  EXPECT_EQ(oc.Nameservers[1].String(), "fd7a::53");
  EXPECT_EQ(oc.MatchDomains, (std::vector<std::string>{"a.example.", "z.example."}));
  EXPECT_EQ(oc.SearchDomains, c.SearchDomains);
  m->Down();
  m->Down();
  EXPECT_EQ(os->closed, 1);
  EXPECT_NE(m->Set(c), nullptr);
}

TEST(DNSManager, NoopConfigurator) {
  auto n = NewNoopManager();
  EXPECT_EQ(n->SetDNS(OSConfig{}), nullptr);
  EXPECT_FALSE(n->SupportsSplitDNS());
  auto b = n->GetBaseConfig();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error() == ErrBaseConfigNotSupported);
  EXPECT_EQ(n->Close(), nullptr);
}

}  // namespace
}  // namespace net::dns
