// The app connector learns addresses of configured names (wildcards and CNAME chains
// included) from DNS answers, publishes routes to advertise and withdraw, and its route info.
#include "appc/appc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "net/dns/dnsmessage/dnsmessage.h"
#include "util/clientmetric/clientmetric.h"

namespace appc {
namespace {

using base::netip::Prefix;
namespace dm = net::dns::dnsmessage;

Prefix P(std::string_view s) { return *base::netip::ParsePrefix(s); }

// A bus with a subscriber that records what the connector publishes.
struct Fixture {
  std::shared_ptr<util::eventbus::Bus> bus = util::eventbus::New();
  std::shared_ptr<util::eventbus::Client> cli = bus->Client("test");
  std::mutex mu;
  std::vector<RouteUpdate> updates;
  std::vector<RouteInfo> infos;
  // Subscribed in the constructor: clang 16 rejects the caller's source location of a template
  // called from a default member initializer.
  std::shared_ptr<void> s1, s2;
  Fixture()
      : s1(util::eventbus::SubscribeFunc<RouteUpdate>(cli,
                                                      [this](RouteUpdate u) {
                                                        std::lock_guard lk(mu);
                                                        updates.push_back(std::move(u));
                                                      })),
        s2(util::eventbus::SubscribeFunc<RouteInfo>(cli, [this](RouteInfo i) {
          std::lock_guard lk(mu);
          infos.push_back(std::move(i));
        })) {}
  std::vector<std::string> logs;

  std::shared_ptr<AppConnector> Make(bool store, std::optional<RouteInfo> ri = std::nullopt) {
    return NewAppConnector({.Logf = [](std::string_view, std::span<const types::logger::Arg>) {},
                            .EventBus = bus,
                            .RouteInfo = std::move(ri),
                            .HasStoredRoutes = store});
  }
  ~Fixture() {
    cli->Close();
    bus->Close();
  }
  // Waits up to 10 s for pred, checked under mu (the bus delivers on its own thread, late on a
  // loaded machine).
  template <class F>
  bool Until(F pred) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(mu);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lk(mu);
    return pred();
  }
  // Waits for ac's queue and the bus to deliver; the published updates' prefixes as text.
  std::vector<std::string> Advertised(AppConnector& ac, size_t wantUpdates) {
    EXPECT_EQ(ac.Wait(base::Background()), nullptr);
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(mu);
        if (updates.size() >= wantUpdates) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& u : updates) {
      for (const auto& p : u.Advertise) out.push_back("+" + p.String());
      for (const auto& p : u.Unadvertise) out.push_back("-" + p.String());
    }
    return out;
  }
};

// A response to name with the given answers: (owner, type, rdata).
std::string Answer(std::vector<std::tuple<std::string, uint16_t, std::string>> rrs,
                   uint16_t flags = 0x8180) {
  std::string out;
  dm::Builder b(out, dm::Header::FromBits(1, flags), false);
  auto name = [](const std::string& text) {
    auto n = dm::Name::FromText(text);
    EXPECT_TRUE(n) << text;
    return n ? *n : dm::Name();
  };
  EXPECT_EQ(b.StartQuestions(), nullptr);
  EXPECT_EQ(b.AddQuestion({name(std::get<0>(rrs.front())), dm::kTypeA, dm::kClassINET}), nullptr);
  EXPECT_EQ(b.StartAnswers(), nullptr);
  for (const auto& [n, t, d] : rrs) {
    EXPECT_EQ(b.UnknownResource({name(n), t, dm::kClassINET, 60, 0},
                                std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size())),
              nullptr);
  }
  EXPECT_EQ(b.Finish(), nullptr);
  return out;
}
std::string A4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {char(a), char(b), char(c), char(d)};
}

TEST(AppConnector, LearnsConfiguredNamesOnlyOnceAndNotUnderControlRoutes) {
  Fixture f;
  auto ac = f.Make(false);
  ac->UpdateDomainsAndRoutes({"App.Example", "*.wild.example"}, {P("10.0.0.0/8")});
  EXPECT_EQ(f.Advertised(*ac, 1), std::vector<std::string>{"+10.0.0.0/8"});

  const uint16_t A = dm::kTypeA, AAAA = dm::kTypeAAAA;
  std::string v6(16, '\0');
  v6[0] = char(0x20), v6[1] = char(0x01), v6[2] = char(0x0d), v6[3] = char(0xb8), v6[15] = 7;
  ASSERT_EQ(ac->ObserveDNSResponse(Answer({{"app.example.", A, A4(192, 0, 2, 10)},
                                           {"APP.example.", A, A4(10, 1, 2, 3)},
                                           {"app.example.", AAAA, v6}})),
            nullptr);
  ASSERT_EQ(ac->Wait(base::Background()), nullptr);  // the advertisement records the addresses
  ASSERT_EQ(ac->ObserveDNSResponse(Answer({{"app.example.", A, A4(192, 0, 2, 10)}})), nullptr);
  ASSERT_EQ(ac->ObserveDNSResponse(Answer({{"a.b.wild.example.", A, A4(192, 0, 2, 20)}})), nullptr);
  // Not configured: another name, the bare wildcard suffix.
  ASSERT_EQ(ac->ObserveDNSResponse(Answer({{"other.example.", A, A4(192, 0, 2, 30)}})), nullptr);
  ASSERT_EQ(ac->ObserveDNSResponse(Answer({{"wild.example.", A, A4(192, 0, 2, 31)}})), nullptr);
  EXPECT_EQ(f.Advertised(*ac, 3), (std::vector<std::string>{"+10.0.0.0/8", "+192.0.2.10/32",
                                                            "+2001:db8::7/128", "+192.0.2.20/32"}));
  auto routes = ac->DomainRoutes();
  // The address under the control route is recorded without a route of its own.
  EXPECT_EQ(routes["app.example"].size(), 3u);
  EXPECT_EQ(routes["a.b.wild.example"].size(), 1u);
  EXPECT_FALSE(routes.contains("other.example"));
  EXPECT_FALSE(ac->ShouldStoreRoutes());
}

TEST(AppConnector, CompressedCNAMEChainCountsForTheConfiguredName) {
  Fixture f;
  auto ac = f.Make(false);
  ac->UpdateDomainsAndRoutes({"app.example"}, {});
  // The configuration is applied on the connector's queue; an answer observed before it runs
  // is not for a configured name.
  ASSERT_EQ(ac->Wait(base::Background()), nullptr);
  // Header, question app.example at offset 12, then CNAME app.example -> edge.<ptr cdn.test>,
  // and A for a compressed edge name.
  std::string m("\x00\x01\x81\x80\x00\x01\x00\x02\x00\x00\x00\x00", 12);
  m += std::string(
      "\x03"
      "app\x07"
      "example\x00\x00\x01\x00\x01",
      17);
  auto rr = [&](std::string owner, uint16_t type, std::string rdata) {
    m += owner;
    m += char(type >> 8);
    m += char(type);
    m += std::string("\x00\x01\x00\x00\x00\x3c", 6);
    m += char(rdata.size() >> 8);
    m += char(rdata.size());
    m += rdata;
  };
  const size_t cdnOff = m.size() + 12 + 1 + 4;  // where "cdn.test" of the first CNAME lands
  rr(std::string("\xc0\x0c", 2), dm::kTypeCNAME,
     std::string("\x04"
                 "edge\x03"
                 "cdn\x04"
                 "test\x00",
                 15));
  std::string edge(
      "\x04"
      "edge\xc0",
      6);
  edge += char(cdnOff);
  rr(edge, dm::kTypeA, A4(198, 51, 100, 4));
  ASSERT_EQ(ac->ObserveDNSResponse(m), nullptr);
  EXPECT_EQ(f.Advertised(*ac, 1), (std::vector<std::string>{"+198.51.100.4/32"}));

  // A CNAME target pointing forwards (the way to a loop) is malformed, as is a cut header.
  m[7] = 3;
  rr(std::string("\xc0\x0c", 2), dm::kTypeCNAME, std::string("\xc0\xff", 2));
  EXPECT_NE(ac->ObserveDNSResponse(m), nullptr);
  EXPECT_NE(ac->ObserveDNSResponse(std::string("\x00\x01", 2)), nullptr);
}

TEST(AppConnector, StoredRoutesFollowReconfigurationAndClear) {
  Fixture f;
  RouteInfo start;
  start.Domains["old.example"] = {base::netip::MustParseAddr("192.0.2.1")};
  start.Domains["keep.example"] = {base::netip::MustParseAddr("192.0.2.2")};
  auto ac = f.Make(true, start);
  EXPECT_TRUE(ac->ShouldStoreRoutes());
  ac->UpdateDomainsAndRoutes({"keep.example"}, {P("10.0.0.0/8")});
  EXPECT_EQ(f.Advertised(*ac, 2), (std::vector<std::string>{"+10.0.0.0/8", "-192.0.2.1/32"}));
  ASSERT_TRUE(f.Until([&] { return !f.infos.empty(); }));
  {
    std::lock_guard lk(f.mu);
    EXPECT_EQ(f.infos.back().Control.size(), 1u);
  }
  ASSERT_EQ(ac->ClearRoutes(), nullptr);
  EXPECT_TRUE(ac->DomainRoutes().empty());
  ASSERT_TRUE(f.Until([&] { return f.infos.back().Control.empty(); }));
  std::lock_guard lk(f.mu);
  std::string json;
  ASSERT_EQ(base::json::AppendMarshal(json, f.infos.back()), nullptr);
  EXPECT_EQ(json, "{}");
}

TEST(AppConnector, CNAMEChainsAndWildcards) {
  Fixture f;
  auto ac = f.Make(false);
  ac->UpdateDomainsAndRoutes({"d.example", "*.s.example"}, {});
  ASSERT_EQ(ac->Wait(base::Background()), nullptr);
  const uint16_t A = dm::kTypeA, CNAME = dm::kTypeCNAME;
  std::string eName(
      "\x01"
      "e"
      "\x03"
      "cdn"
      "\x00",
      7);
  std::string sName(
      "\x01"
      "x"
      "\x01"
      "s"
      "\x07"
      "example"
      "\x00",
      13);
  // D -> E, E A 192.0.2.1: the route is D's.
  ASSERT_EQ(ac->ObserveDNSResponse(
                Answer({{"d.example.", CNAME, eName}, {"e.cdn.", A, A4(192, 0, 2, 1)}})),
            nullptr);
  // q.other -> x.s.example (under the wildcard), A for x.s.example: the walk ends at q.other,
  // which is not routed, so nothing is advertised; x.s.example is remembered.
  ASSERT_EQ(ac->ObserveDNSResponse(
                Answer({{"q.other.", CNAME, sName}, {"x.s.example.", A, A4(192, 0, 2, 2)}})),
            nullptr);
  EXPECT_EQ(f.Advertised(*ac, 1), std::vector<std::string>{"+192.0.2.1/32"});
  auto routes = ac->DomainRoutes();
  ASSERT_TRUE(routes.contains("x.s.example"));
  EXPECT_TRUE(routes["x.s.example"].empty());
  EXPECT_EQ(routes["d.example"].size(), 1u);
  // A later direct answer for it is routed; the suffix itself, a repeat and the root are not.
  ASSERT_EQ(ac->ObserveDNSResponse(Answer({{"x.s.example.", A, A4(192, 0, 2, 2)}})), nullptr);
  ASSERT_EQ(ac->ObserveDNSResponse(Answer({{"s.example.", A, A4(192, 0, 2, 3)}})), nullptr);
  ASSERT_EQ(ac->ObserveDNSResponse(
                Answer({{"d.example.", CNAME, eName}, {"e.cdn.", A, A4(192, 0, 2, 1)}})),
            nullptr);
  ASSERT_EQ(ac->ObserveDNSResponse(
                Answer({{".", A, A4(192, 0, 2, 4)}, {"d.example.", A, A4(192, 0, 2, 5)}})),
            nullptr);
  EXPECT_EQ(f.Advertised(*ac, 3),
            (std::vector<std::string>{"+192.0.2.1/32", "+192.0.2.2/32", "+192.0.2.5/32"}));
}

TEST(AppConnector, ControlRouteChanges) {
  for (bool store : {false, true}) {
    Fixture f;
    auto ac = f.Make(store);
    ac->UpdateDomainsAndRoutes({"d.example"}, {P("10.0.0.0/8")});
    ASSERT_EQ(ac->Wait(base::Background()), nullptr);
    ASSERT_EQ(ac->ObserveDNSResponse(Answer({{"d.example.", dm::kTypeA, A4(192, 0, 2, 1)},
                                             {"d.example.", dm::kTypeA, A4(10, 0, 0, 1)}})),
              nullptr);
    EXPECT_EQ(f.Advertised(*ac, 2), (std::vector<std::string>{"+10.0.0.0/8", "+192.0.2.1/32"}));
    ac->UpdateDomainsAndRoutes({"d.example"}, {P("10.0.0.0/8")});  // same: nothing published
    ac->UpdateDomainsAndRoutes({"d.example"}, {P("192.0.2.0/24")});
    std::vector<std::string> want{"+10.0.0.0/8", "+192.0.2.1/32", "+192.0.2.0/24"};
    if (store) want.push_back("-10.0.0.0/8");
    want.push_back("-192.0.2.1/32");
    EXPECT_EQ(f.Advertised(*ac, 3), want) << store;
    EXPECT_EQ(ac->DomainRoutes()["d.example"].size(), 2u);
  }
}

int64_t metricValue(std::string_view name) {
  for (const auto* m : *util::clientmetric::Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  return -1;
}

TEST(AppConnector, WriteRateMetrics) {
  Fixture f;
  base::FakeClock clock;
  auto ac = NewAppConnector({.Logf = [](std::string_view, std::span<const types::logger::Arg>) {},
                             .EventBus = f.bus,
                             .RouteInfo = std::nullopt,
                             .HasStoredRoutes = true,
                             .Clock = &clock});
  for (int i = 0; i < 1001; i++) ASSERT_EQ(ac->ClearRoutes(), nullptr);
  int64_t before = std::max<int64_t>(metricValue("appc_store_routes_rate_over"), 0);
  clock.Advance(61 * base::Second);
  ASSERT_EQ(ac->ClearRoutes(), nullptr);  // closes the minute
  EXPECT_EQ(metricValue("appc_store_routes_rate_over"), before + 1);
  EXPECT_GE(metricValue("appc_store_routes_n_routes_1"), 1);  // zero routes fall in bucket 1
}

}  // namespace
}  // namespace appc
