// The "connreject" backend extension: installs the rejected-connection callback on the TUN
// wrapper and the engine, follows the self node's "debug-conn-reject" attribute, and serves the
// records on the LocalAPI route "debug-rejects" and the control-to-node "GET /debug/rejects".
//
// The backend extension host, the LocalAPI and control-to-node route tables are not in this
// tree yet; their owners call Init, OnSelfChange, Shutdown and the two handlers below.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "net/connreject/connreject.h"
#include "types/logger/logger.h"

namespace feature::connreject {

using net::connreject::ConnRejectCallbacker;

// The node attribute that switches the accounting on.
inline constexpr std::string_view kNodeAttrConnReject = "debug-conn-reject";

class Extension {
 public:
  explicit Extension(types::logger::Logf logf);

  std::string_view Name() const { return "connreject"; }
  // Installs the callback on tun and on engine; either may be null (no backend).
  base::Error Init(ConnRejectCallbacker* tun, ConnRejectCallbacker* engine);
  // The self node changed: has_cap tells whether its capability map holds a key; nullopt when
  // there is no self node. Logs only actual changes.
  void OnSelfChange(const std::optional<std::function<bool(std::string_view)>>& has_cap);
  // Removes the callbacks and disables the aggregator.
  base::Error Shutdown();

  net::connreject::Aggregator& Agg() { return agg_; }

 private:
  void Note(const net::connreject::Event& e) { agg_.Note(e); }

  types::logger::Logf logf_;
  ConnRejectCallbacker* tun_ = nullptr;
  ConnRejectCallbacker* engine_ = nullptr;
  net::connreject::Aggregator agg_{256};
};

// LocalAPI "debug-rejects": 403 without read permission, 405 unless GET, 500 without the
// extension, else 200 with the response as one line of JSON.
void ServeDebugRejects(bool permit_read, Extension* ext, base::http::ResponseWriter& w,
                       base::http::Request& r);
// Control-to-node "GET /debug/rejects": the same without the permission step.
void HandleC2NDebugRejects(Extension* ext, base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace feature::connreject
