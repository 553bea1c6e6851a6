// The port mapper as the magic socket and the network report hold it: the client interface, the
// services a probe found, the mapping event and the probe's error values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/time.h"
#include "feature/feature.h"
#include "types/logger/logger.h"

namespace util::eventbus {
class Bus;
}
namespace net::netmon {
class Monitor;
}

namespace net::portmapper::portmappertype {

// The port-mapping services a probe of the gateway found.
struct ProbeResult {
  bool PCP = false;
  bool PMP = false;
  bool UPnP = false;
};

// Published on the event bus when a mapping was made or renewed.
struct Mapping {
  base::netip::AddrPort External;  // the mapped public address and port
  std::string Type;                // "pmp", "pcp" or "upnp"
  base::Time GoodUntil;            // when the mapping stops being valid
};

// The gateway lookup failed: "skipping portmap; gateway range likely lacks support".
inline const base::Error& ErrGatewayUnsupported =
    base::Sentinel("skipping portmap; gateway range likely lacks support");

// A port-mapping client.
class Client {
 public:
  virtual ~Client() = default;
  // The current external address when a mapping is held; else starts making one in the
  // background and returns nothing.
  virtual std::optional<base::netip::AddrPort> GetCachedMappingOrStartCreatingOne() = 0;
  // Whether a mapping is held and still valid.
  virtual bool HaveMapping() = 0;
  // The local UDP port to map (after each rebind).
  virtual void SetLocalPort(uint16_t port) = 0;
  // Drops the mapping and the probe memory without telling the gateway.
  virtual void NoteNetworkDown() = 0;
  // Asks the gateway which services it offers; ctx bounds the wait.
  virtual base::Result<ProbeResult> Probe(const base::Context& ctx) = 0;
  // Releases the mapping; idempotent.
  virtual base::Error Close() = 0;
};

// Makes the port mapper: (log function, bus, monitor, UPnP-disable reader or null, TCP-443-only
// reader). Installed by the "portmapper" feature; the magic socket calls it once.
using NewPortMapperFunc = std::shared_ptr<Client>(types::logger::Logf logf,
                                                  std::shared_ptr<util::eventbus::Bus> bus,
                                                  std::shared_ptr<net::netmon::Monitor> netMon,
                                                  std::function<bool()> disableUPnP,
                                                  std::function<bool()> onlyTCP443);
inline feature::Hook<NewPortMapperFunc> HookNewPortMapper;

}  // namespace net::portmapper::portmappertype
