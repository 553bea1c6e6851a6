// Bus messages, start options and serve configurations arrive from LocalAPI callers and from
// the state store; the watch mask arrives as query text. Any bytes must fail cleanly or give
// records whose texts, queries and JSON work.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/json.h"
#include "vav/notify.h"
#include "vav/serve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vav::Notify n;
  if (base::json::Unmarshal(in, n) == nullptr) {
    (void)n.String();
    if (n.State) (void)vav::String(*n.State);
    (void)base::json::Marshal(n);
  }
  vav::Options o;
  if (base::json::Unmarshal(in, o) == nullptr) (void)base::json::Marshal(o);
  vav::ServeConfigView v;
  if (v.UnmarshalJSON(in) == nullptr && v.Valid()) {
    (void)v.FindTCP(443);
    (void)v.FindWeb("a:443");
    (void)v.HasAllowFunnel();
    (void)v.IsFunnelOn();
    (void)v->HasPathHandler();
    (void)v->IsServingUnixAny();
    v.TCPs([](uint16_t, const vav::TCPPortHandlerView&) { return true; });
    v.Webs([](const vav::HostPort&, const vav::WebServerConfigView&) { return true; });
    for (const auto& [name, svc] : v->Services) {
      if (svc) (void)vav::ServiceConfigView(svc).ServicePortRange();
    }
    auto c = v.AsStruct();
    if (!c || !c->ETag.empty()) std::abort();
    (void)base::json::Marshal(*c);
  }
  vav::NotifyWatchOpt m{};
  if (vav::UnmarshalText(m, in) == nullptr) {
    (void)vav::ValidateNotifyWatchOpt(m);
    (void)vav::String(m);
    if (vav::MarshalText(m).empty()) std::abort();
  }
  return 0;
}
