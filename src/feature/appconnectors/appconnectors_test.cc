// GET /appconnector/routes: the learned addresses per domain, or null without a connector.
#include "feature/appconnectors/appconnectors.h"

#include <gtest/gtest.h>

#include "tempfork/httprec/httprec.h"
#include "vav/ipnlocal/c2n.h"

namespace feature::appconnectors {
namespace {

TEST(AppConnectorRoutes, C2NAnswer) {
  ASSERT_TRUE(Registered());
  EXPECT_NE(ipnlocal::LookupC2N("GET", "/appconnector/routes"), nullptr);
  tempfork::httprec::ResponseRecorder none;
  // Body is empty until emplaced, and the comparison below dereferences it, so this has to come
  // before the write.
  none.Body.emplace();
  writeDomainRoutes(nullptr, none);
  // Without a connector the optional stays unset and encodes as null, not as an empty object.
  EXPECT_EQ(*none.Body, "{\"Domains\":null}\n");
  EXPECT_EQ(none.Header().Get("Content-Type"), "application/json");

  auto bus = util::eventbus::New();
  appc::RouteInfo ri;
  ri.Domains["a.example"] = {base::netip::MustParseAddr("192.0.2.1"),
                             base::netip::MustParseAddr("2001:db8::1")};
  // A domain with no addresses must still appear, as [] and not null.
  ri.Domains["b.example"] = {};
  auto ac =
      appc::NewAppConnector({.Logf = [](std::string_view, std::span<const types::logger::Arg>) {},
                             .EventBus = bus,
                             .RouteInfo = ri,
                             .HasStoredRoutes = true});
  tempfork::httprec::ResponseRecorder w;
  w.Body.emplace();
  writeDomainRoutes(ac, w);
  EXPECT_EQ(*w.Body, R"({"Domains":{"a.example":["192.0.2.1","2001:db8::1"],"b.example":[]}})"
                     "\n");
  // The connector was given the bus, so it is closed first, while the bus is still open.
  ac->Close();
  bus->Close();
}

}  // namespace
}  // namespace feature::appconnectors
