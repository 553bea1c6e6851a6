#include "vav/ipnlocal/engine_components.h"

#include <memory>

#include "drive/drive.h"
#include "net/dns/manager.h"
#include "net/lkdial/lkdial.h"
#include "net/lktun/lktun.h"
#include "net/netmon/netmon.h"
#include "wgengine/magicsock/conn.h"
#include "wgengine/router/router.h"

namespace ipnlocal {

void RegisterEngineComponent(lkd::System& sys, std::any v, EngineComponentRules rules) {
  if (auto* w = std::any_cast<net::lktun::Wrapper*>(&v)) {
    if (*w) sys.Set(std::shared_ptr<net::lktun::Wrapper>(std::shared_ptr<void>(), *w));
  } else if (auto* c = std::any_cast<std::shared_ptr<wgengine::magicsock::EngineConn>>(&v)) {
    if (auto conn = std::dynamic_pointer_cast<wgengine::magicsock::Conn>(*c)) sys.Set(conn);
  } else if (auto* d = std::any_cast<std::shared_ptr<net::dns::Manager>>(&v)) {
    if (*d) sys.Set(*d);
  } else if (auto* r = std::any_cast<std::shared_ptr<wgengine::router::Router>>(&v)) {
    if (*r && !(rules.RouterOnlyIfUnset && sys.Router.IsSet())) sys.Set(*r);
  } else if (auto* dl = std::any_cast<std::shared_ptr<net::lkdial::Dialer>>(&v)) {
    if (*dl && rules.DialerAndMonitor) sys.Set(*dl);
  } else if (auto* m = std::any_cast<std::shared_ptr<net::netmon::Monitor>>(&v)) {
    if (*m && rules.DialerAndMonitor) sys.Set(*m);
  } else if (auto* f = std::any_cast<std::shared_ptr<drive::FileSystemForLocal>>(&v)) {
    if (*f) sys.Set(*f);
  }
}

}  // namespace ipnlocal
