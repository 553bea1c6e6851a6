// The port mapper: asks the home gateway, by PCP, NAT-PMP or UPnP, to forward one public UDP port
// to the node's WireGuard port, keeps at most one current mapping, renews it in the background,
// announces each new or renewed mapping on the event bus, and probes which services the gateway
// offers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/time.h"
#include "net/portmapper/portmappertype/portmappertype.h"
#include "types/logger/logger.h"
#include "util/eventbus/bus.h"

namespace base::http {
class Client;
}
namespace net::netmon {
class Monitor;
}

namespace net::portmapper {

using base::netip::Addr;
using base::netip::AddrPort;

// The error values of the port mapper.
inline const base::Error& ErrNoServices = base::Sentinel("no port mapping services were found");
inline const base::Error& ErrGatewayUnsupported = portmappertype::ErrGatewayUnsupported;
inline const base::Error& ErrGatewayNotIPv4 =
    base::Sentinel("skipping portmap; no IPv6 support for portmapping");
inline const base::Error& ErrDisabled = base::Sentinel("port mapping is disabled");

// An expected outcome: no mapping could be made. Wraps the reason.
class NoMappingError : public base::ErrorBase {
 public:
  explicit NoMappingError(base::Error err) : err_(std::move(err)) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return err_; }

 private:
  base::Error err_;
};
base::Error MakeNoMappingError(base::Error inner);
// Whether err itself (not something it wraps) is a NoMappingError.
bool IsNoMappingError(const base::Error& err);

// Debug switches of one client; the functions are asked at every use.
struct DebugKnobs {
  bool VerboseLogs = false;
  bool LogHTTP = false;
  std::function<bool()> DisableUPnPFunc;
  std::function<bool()> DisablePMPFunc;
  std::function<bool()> DisablePCPFunc;
  std::function<bool()> DisableAll;

  bool DisableUPnP() const { return DisableUPnPFunc && DisableUPnPFunc(); }
  bool DisablePMP() const { return DisablePMPFunc && DisablePMPFunc(); }
  bool DisablePCP() const { return DisablePCPFunc && DisablePCPFunc(); }
  // LK_DISABLE_PORTMAPPER, else DisableAll.
  bool disableAll() const;
};

// The gateway lookup: (gateway, own LAN address, ok).
struct GatewayAndSelf {
  Addr gw;
  Addr self;
  bool ok = false;
};
using GatewayFunc = std::function<GatewayAndSelf()>;

class Client;

// One mapping held at the gateway.
class mapping {
 public:
  virtual ~mapping() = default;
  virtual AddrPort External() const = 0;
  virtual base::Time GoodUntil() const = 0;
  virtual std::string MappingDebug() const = 0;
  virtual std::string MappingType() const = 0;
  // Asks the gateway to delete the mapping; best effort, bounded by ctx.
  virtual void Release(const base::Context& ctx) = 0;
  virtual base::Time RenewAfter() const = 0;
};

using pcpNonce = std::array<uint8_t, 12>;

// A NAT-PMP mapping.
class pmpMapping final : public mapping {
 public:
  Client* c = nullptr;
  AddrPort gw;
  AddrPort external;
  AddrPort internal;
  base::Time renewAfter, goodUntil;
  uint32_t epoch = 0;

  AddrPort External() const override { return external; }
  base::Time GoodUntil() const override { return goodUntil; }
  std::string MappingDebug() const override;
  std::string MappingType() const override { return "pmp"; }
  void Release(const base::Context& ctx) override;
  base::Time RenewAfter() const override { return renewAfter; }
  bool externalValid() const { return external.Addr().IsValid() && external.Port() != 0; }
};

// A PCP mapping.
class pcpMapping final : public mapping {
 public:
  Client* c = nullptr;
  AddrPort gw;
  AddrPort internal;
  AddrPort external;
  base::Time renewAfter, goodUntil;
  uint32_t epoch = 0;
  pcpNonce nonce{};

  AddrPort External() const override { return external; }
  base::Time GoodUntil() const override { return goodUntil; }
  std::string MappingDebug() const override;
  std::string MappingType() const override { return "pcp"; }
  void Release(const base::Context& ctx) override;
  base::Time RenewAfter() const override { return renewAfter; }
};

// ---- wire codecs of NAT-PMP and PCP ----------------------------------------------------------

// Result codes with their names ("OK", "NotAuthorized", ... or "pmpResultCode(9)").
struct pmpResultCode {
  uint16_t v = 0;
  std::string String() const;
};
struct pcpResultCode {
  uint8_t v = 0;
  std::string String() const;
};

struct pmpResponse {
  uint8_t OpCode = 0;
  pmpResultCode ResultCode;
  uint32_t SecondsSinceEpoch = 0;
  uint32_t MappingValidSeconds = 0;
  uint16_t InternalPort = 0;
  uint16_t ExternalPort = 0;
  Addr PublicAddr;
  std::string String() const;  // %+v form
};

struct pcpResponse {
  uint8_t OpCode = 0;
  pcpResultCode ResultCode;
  uint32_t Lifetime = 0;
  uint32_t Epoch = 0;
  std::string String() const;  // %+v form
};

inline constexpr uint16_t kPMPPort = 5351;
inline constexpr uint16_t kUPnPPort = 1900;
inline constexpr uint32_t kMapLifetimeSec = 7200;

// The 2-byte public-address request.
std::array<uint8_t, 2> pmpPublicAddrRequest();
std::array<uint8_t, 12> buildPMPRequestMappingPacket(uint16_t localPort, uint16_t prevPort,
                                                     uint32_t lifetimeSec);
std::array<uint8_t, 60> buildPCPRequestMappingPacket(Addr myIP, uint16_t localPort,
                                                     uint16_t prevPort, uint32_t lifetimeSec,
                                                     Addr prevExternalIP, const pcpNonce& nonce);
std::array<uint8_t, 24> pcpAnnounceRequest(Addr myIP);
std::optional<pmpResponse> parsePMPResponse(std::span<const uint8_t> b);
std::optional<pcpResponse> parsePCPResponse(std::span<const uint8_t> b);
// Reads a MAP answer; now stamps its times.
base::Result<pcpMapping> parsePCPMapResponse(std::span<const uint8_t> b, base::Time now);

// ---- UPnP ---------------------------------------------------------------------------------------

// The headers of one SSDP answer.
struct uPnPDiscoResponse {
  std::string Location;
  std::string Server;
  std::string USN;
  bool operator==(const uPnPDiscoResponse&) const = default;
  std::string String() const;  // %+v form
};

// The all-devices and the gateway SSDP searches.
extern const std::string_view kUPnPSearchAll;
extern const std::string_view kUPnPSearchIGD;
base::Result<uPnPDiscoResponse> parseUPnPDiscoResponse(std::span<const uint8_t> body);
std::vector<uPnPDiscoResponse> processUPnPResponses(std::vector<uPnPDiscoResponse> metas);

namespace igd {
struct RootDevice;
class Service;
}  // namespace igd

// ---- the client ---------------------------------------------------------------------------------

struct Config {
  std::shared_ptr<util::eventbus::Bus> EventBus;
  types::logger::Logf Logf;
  std::shared_ptr<net::netmon::Monitor> NetMon;
  std::optional<DebugKnobs> Debug;
  std::function<void()> OnChange;
  // The clock of mapping times and probe memory; null is the real clock (tests).
  base::Clock* Clock = nullptr;
};

// How long a release waits for the gateway.
inline constexpr base::Duration kReleaseTimeout = 5 * base::Second;

class Client final : public portmappertype::Client, public std::enable_shared_from_this<Client> {
 public:
  // Stops the process on a null monitor ("nil NetMon") or bus ("nil EventBus").
  static std::shared_ptr<Client> NewClient(Config c);
  ~Client() override;

  // Replaces the gateway lookup.
  void SetGatewayLookupFunc(GatewayFunc f);

  std::optional<AddrPort> GetCachedMappingOrStartCreatingOne() override;
  bool HaveMapping() override;
  void SetLocalPort(uint16_t port) override;
  void NoteNetworkDown() override;
  base::Result<portmappertype::ProbeResult> Probe(const base::Context& ctx) override;
  base::Error Close() override;

  // For tests and the mapping records.
  GatewayAndSelf gatewayAndSelfIP();
  base::Result<std::unique_ptr<base::net::PacketConn>> listenPacket(const base::Context& ctx);
  const types::logger::Logf& logf() const { return logf_; }
  const DebugKnobs& debug() const { return debug_; }
  base::Time now() const;
  // Whether a creation task is running (tests).
  bool creating();
  // The attempt itself; run by the creation task.
  struct createResult {
    std::shared_ptr<mapping> m;
    AddrPort external;
  };
  base::Result<createResult> createOrGetMapping(const base::Context& ctx);

 private:
  explicit Client(Config c);
  friend class pmpMapping;
  friend class pcpMapping;
  friend class upnpMapping;
  friend struct ClientTestPeer;

  void maybeStartMappingLocked();
  void createMapping();
  // Empties the slot and the probe memory; returns the mapping to release outside mu.
  [[nodiscard]] std::shared_ptr<mapping> invalidateMappingsLocked(bool release);
  // Releases m outside mu, on a task of its own bounded by kReleaseTimeout.
  void releaseAsync(std::shared_ptr<mapping> m);
  bool sawPMPRecentlyLocked();
  bool sawPCPRecentlyLocked();
  bool sawUPnPRecently();
  bool sawPMPRecently();
  bool sawPCPRecently();
  void maybeInvalidatePMPMappingLocked(uint32_t epoch);
  void maybeInvalidatePCPMappingLocked(uint32_t epoch);
  // UPnP (upnp.cc).
  std::optional<AddrPort> getUPnPPortMapping(const base::Context& ctx, Addr gw,
                                             uint16_t prevPort, AddrPort internal);
  struct rootDevResult {
    std::shared_ptr<igd::RootDevice> dev;  // null: step skipped without a word
    std::string loc;                       // the URL fetched, after any repointing
  };
  base::Result<rootDevResult> getUPnPRootDevice(const base::Context& ctx, Addr gw,
                                                const uPnPDiscoResponse& meta);
  struct tryResult {
    Addr external;
    uint16_t port = 0;
    std::shared_ptr<igd::Service> client;
  };
  base::Result<tryResult> tryUPnPPortmapWithDevice(const base::Context& ctx, Addr internalIP,
                                                   uint16_t internalPort, uint16_t prevPort,
                                                   const igd::RootDevice& dev,
                                                   const std::string& loc);
  std::shared_ptr<base::http::Client> upnpHTTPClientLocked();
  base::Result<createResult> upnpFallback(const base::Context& ctx, Addr gw, uint16_t prevPort,
                                          AddrPort internal, std::string_view failLog);

  std::shared_ptr<util::eventbus::Client> pubClient_;
  std::shared_ptr<util::eventbus::Publisher<portmappertype::Mapping>> updates_;
  types::logger::Logf logf_;
  std::shared_ptr<net::netmon::Monitor> netMon_;
  GatewayFunc ipAndGateway_;  // set before use; guarded by gwMu_
  base::Mutex gwMu_;
  std::function<void()> onChange_;
  DebugKnobs debug_;
  base::Clock* clock_;

  base::Mutex mu_;  // guards everything below
  bool runningCreate_ = false;
  Addr lastMyIP_;
  Addr lastGW_;
  bool closed_ = false;
  base::Time lastProbe_;
  Addr pmpPubIP_;
  base::Time pmpPubIPTime_;
  base::Time pcpSawTime_;
  base::Time uPnPSawTime_;
  std::vector<uPnPDiscoResponse> uPnPMetas_;
  std::shared_ptr<base::http::Client> uPnPHTTPClient_;
  uint16_t localPort_ = 0;
  std::shared_ptr<mapping> mapping_;

  // The creation task and the release tasks; joined by the destructor.
  base::WaitGroup tasks_;
  base::WaitGroup releases_;
};

// The per-code UPnP error counter ("portmap_upnp_errors_with_code_%d", "..._minus_%d").
void countUPnPError(int code);

}  // namespace net::portmapper
