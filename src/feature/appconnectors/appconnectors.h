// The "appconnectors" feature: the control-to-node request GET /appconnector/routes, which
// returns the addresses the node's app connector learned per domain.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appc/appc.h"
#include "base/http/handler.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/netip/netip.h"

namespace feature::appconnectors {

struct C2NAppConnectorDomainRoutesResponse {
  std::optional<std::map<std::string, std::vector<base::netip::Addr>>> Domains;
  LK_RECORD(C2NAppConnectorDomainRoutesResponse, LK_FIELD(Domains));
};

// Writes the learned routes of ac (null: no app connector, "Domains" is null).
void writeDomainRoutes(const std::shared_ptr<appc::AppConnector>& ac,
                       base::http::ResponseWriter& w);

// Whether the feature registered at start.
bool Registered();

}  // namespace feature::appconnectors
