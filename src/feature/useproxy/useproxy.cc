/*
 * Sets five proxy hooks during static initialization, provided the feature registers, and keeps
 * the outcome for Installed.
 */
#include "feature/useproxy/useproxy.h"

#include "feature/feature.h"
#include "feature/hooks.h"
#include "feature/hooks_http.h"
#include "net/lkhttpproxy/lkhttpproxy.h"

namespace feature::useproxy {

namespace {

namespace hp = net::lkhttpproxy;

// A refused registration returns before the first Set, so none of the hooks is touched.
const bool kInit = [] {
  if (!feature::Register("useproxy")) return false;
  feature::HookProxyFromEnvironment.Set(hp::ProxyFromEnvironment);
  feature::HookProxyInvalidateCache.Set(hp::InvalidateCache);
  // Adapts a text URL to the parsed one GetAuthHeader takes; a parse error goes back to the
  // caller.
  feature::HookProxyGetAuthHeader.Set([](const std::string& url) -> base::Result<std::string> {
    auto u = base::http::ParseURL(url);
    if (!u) return base::Unexpected(u.error());
    return hp::GetAuthHeader(*u);
  });
  feature::HookProxySetSelfProxy.Set(hp::SetSelfProxy);
  feature::HookProxySetTransportGetProxyConnectHeader.Set(hp::SetTransportGetProxyConnectHeader);
  return true;
}();

}  // namespace

bool Installed() { return kInit; }

}  // namespace feature::useproxy
