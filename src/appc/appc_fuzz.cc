// Hostile input for the app connector: the app-connector capability values of the self node,
// the stored route info a connector starts from, and DNS answers it observes. Each gives a
// decoding error or a working connector, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "appc/appc.h"
#include "base/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto bus = util::eventbus::New();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Three parts split by NUL bytes: capability JSON, stored route info JSON, a DNS message.
  auto next = [&in] {
    size_t i = in.find('\0');
    std::string_view part = in.substr(0, i);
    in = i == std::string_view::npos ? std::string_view() : in.substr(i + 1);
    return std::string(part);
  };
  const std::string capJSON = next(), infoJSON = next(), dns(in);

  std::vector<appc::AppConnectorAttr> attrs;
  (void)base::json::Unmarshal(capJSON, attrs);
  std::optional<appc::RouteInfo> ri;
  appc::RouteInfo stored;
  if (!base::json::Unmarshal(infoJSON, stored)) ri = stored;

  auto ac =
      appc::NewAppConnector({.Logf = [](std::string_view, std::span<const types::logger::Arg>) {},
                             .EventBus = bus,
                             .RouteInfo = ri,
                             .HasStoredRoutes = size % 2 == 0});
  std::vector<std::string> domains;
  std::vector<base::netip::Prefix> routes;
  for (const auto& a : attrs) {
    domains.insert(domains.end(), a.Domains.begin(), a.Domains.end());
    routes.insert(routes.end(), a.Routes.begin(), a.Routes.end());
  }
  ac->UpdateDomainsAndRoutes(domains, routes);
  (void)ac->ObserveDNSResponse(dns);
  (void)ac->Wait(base::Background());
  (void)ac->DomainRoutes();
  (void)ac->ClearRoutes();
  ac->Close();
  return 0;
}
