// The event through which the port-list feature hands the backend the services it found
// listening on this computer.
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json/json.h"
#include "larkcfg/hostinfo.h"

namespace ipnlocal {

// The services to advertise in the Services of the host's Hostinfo, published on the event bus
// as "ipnlocal.PortlistServices". An empty list clears the services listed before.
struct PortlistServices : std::vector<larkcfg::Service> {
  using std::vector<larkcfg::Service>::vector;

  // A JSON array of the services ([] when empty), as the bus's debug views show it.
  void MarshalJSON(base::json::Writer& w) const {
    std::string out;
    const std::vector<larkcfg::Service>& list = *this;
    if (base::Error err = base::json::AppendMarshal(out, list, w.options())) {
      w.SetError(err);
      return;
    }
    w.Raw(out);
  }
};

}  // namespace ipnlocal
