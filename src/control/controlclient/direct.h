// Direct: the coordination client's connection to one coordination server. It fetches the
// server's keys, registers and logs the node in, polls the network map and answers the server's
// pings and small requests. It runs no task of its own beyond each map request's watchdog and
// the ping answers; Auto drives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/sync.h"
#include "base/time.h"
#include "control/controlclient/client.h"
#include "control/controlclient/netmap_updater.h"
#include "control/controlclient/noise_client.h"
#include "larkcfg/hostinfo.h"
#include "larkcfg/map.h"
#include "larkcfg/netlock.h"
#include "larkcfg/register.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/lkatype/lkatype.h"
#include "types/logger/logger.h"
#include "types/persist/persist.h"
#include "util/singleflight/singleflight.h"

namespace util::eventbus {
class Client;
template <class T>
class Publisher;
}  // namespace util::eventbus
namespace net::dnscache {
class Resolver;
}
namespace net::netmon {
class Monitor;
}

namespace control::controlclient {

class mapSession;

// The capability version this client speaks.
inline constexpr int kCapabilityVersion = 148;
// The largest map message accepted on the wire.
inline constexpr uint32_t kMaxMapMessageSize = 268435456;

// The error of a rate-limited answer (429, or 503 with Retry-After).
class rateLimitError : public base::ErrorBase {
 public:
  rateLimitError(std::string msg, base::Duration retryAfter)
      : msg(std::move(msg)), retryAfter(retryAfter) {}
  // "rate limited: %s (retry after %v)".
  std::string Message() const override;

  std::string msg;  // the answer's trimmed body
  // How long to wait; the routines cap it (written back) before waiting.
  mutable base::Duration retryAfter;
};

// An error of a small request with a retry hint.
class apiResponseError : public base::ErrorBase {
 public:
  apiResponseError(base::Error err, bool retryable) : err(std::move(err)), retryable(retryable) {}
  std::string Message() const override { return err.String(); }
  base::Error Unwrap() const override { return err; }
  bool Retryable() const { return retryable; }

  base::Error err{};
  bool retryable;
};

// The fixed retryable errors of the small requests.
extern const base::Error& errNoNodeKey;        // "no node key"
extern const base::Error& errNoNoiseClient;    // "no noise client"
extern const base::Error& errHTTPPostFailure;  // "http failure"

// An apiResponseError "http error %d: %s", retryable for 429, 500, 502, 503 and 504.
base::Error errBadHTTPResponse(int code, std::string_view msg);

// The wait a Retry-After value asks for (seconds, or one of the three HTTP date forms), relative
// to now; zero when it does not parse.
base::Duration parseRetryAfter(std::string_view value, base::Time now);

// Reads one map message: a 4-byte little-endian length (at most maxSize) and that many bytes,
// into buf (reused when large enough). Returns the payload.
base::Result<std::string_view> readMapResponseMessage(base::io::Reader& r, std::string& buf,
                                                      uint32_t maxSize = kMaxMapMessageSize);
// Decodes one map message: a payload equal to keepAliveZ is a keep-alive without decompression;
// otherwise zstd (at most 2^maxDecodedLog2 bytes) and JSON. A plain keep-alive's payload is
// remembered in keepAliveZ.
base::Error decodeMapMessage(std::string& keepAliveZ, std::string_view compressed,
                             larkcfg::MapResponse& resp, uint8_t maxDecodedLog2 = 30);

// A receiver that remembers the last full map and signals once.
class rememberLastNetmapUpdater : public NetmapUpdater {
 public:
  void UpdateFullNetmap(std::shared_ptr<const types::netmap::NetworkMap> nm) override;
  std::shared_ptr<const types::netmap::NetworkMap> last;
  base::Chan<std::monostate> done{1};
};

// One login attempt's options.
struct loginOpt {
  LoginFlags Flags = 0;
  bool Regen = false;                // force a new node key
  std::string URL;                   // the follow-up URL of an interactive login
  bool Logout = false;               // expire the current node key
  std::optional<base::Time> Expiry;  // requested key expiry
  std::optional<types::lkatype::MarshaledSignature> OldNodeKeySignature;
};

// The outcome of one doLogin.
struct loginResult {
  bool mustRegen = false;
  std::string url{};
  std::optional<types::lkatype::MarshaledSignature> nks{};
  base::Error err{};
};

class Direct {
 public:
  // Builds a client from the options, or fails with "controlclient.New: ...".
  static base::Result<std::unique_ptr<Direct>> NewDirect(const Options& opts);
  ~Direct();
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // Closes the bus client, the Noise client and the plain client's idle connections.
  base::Error Close();
  // This client's process-wide number (1, 2, ...).
  int64_t ClientID() const { return controlClientID_; }

  // Setters; each reports whether the stored value changed.
  bool SetHostinfo(const larkcfg::Hostinfo* hi);
  bool SetNetInfo(const larkcfg::NetInfo* ni);
  bool SetLKAHead(const std::string& head);
  void SetDiscoPublicKey(const types::key::DiscoPublic& key);
  bool SetIPForwardingBroken(bool broken);
  bool newEndpoints(const std::vector<larkcfg::Endpoint>& endpoints);
  // The current login state.
  PersistView GetPersist();

  // Login (registration) operations.
  // Starts or refreshes a login; a non-empty URL must be visited by the user.
  base::Result<std::string> TryLogin(const base::Context& ctx, LoginFlags flags);
  // Completes an interactive login after the user visited url.
  base::Result<std::string> WaitLoginURL(const base::Context& ctx, const std::string& url);
  // Expires the node key at the server and forgets the login state.
  base::Error TryLogout(const base::Context& ctx);
  // Asks the server to expire the node key at t.
  base::Error SetExpirySooner(const base::Context& ctx, base::Time t);

  // The map request: streaming with a receiver (the poll), or a one-shot lite update without.
  base::Error sendMapRequest(const base::Context& ctx, bool isStreaming, NetmapUpdater* nu);

  // Small requests.
  base::Error SetDNS(const base::Context& ctx, const larkcfg::SetDNSRequest& req);
  base::Error SetDeviceAttrs(const base::Context& ctx, const larkcfg::AttrUpdate& attrs);
  base::Error sendAuditLog(const base::Context& ctx, const larkcfg::AuditLogRequest& req);
  base::Result<base::http::Response> DoNoiseRequest(base::http::Request& req);
  // A network map from one response, for debugging; needs no client.
  static base::Result<std::shared_ptr<const types::netmap::NetworkMap>> NetmapFromMapResponseForDebug(
      const base::Context& ctx, const PersistView& pr, larkcfg::MapResponse resp);

  // Whether the server pinged URL was not the last one accepted; remembers it.
  bool isUniquePingRequest(const larkcfg::PingRequest* pr);
  // Answers a ping request on tasks of its own, which hold copies of what they use.
  void answerPing(const larkcfg::PingRequest& pr);
  // The map session's debug callback: exit or sleep as the server asks.
  base::Error handleDebugMessage(const base::Context& ctx, const larkcfg::Debug& debug);

  // Internal pieces, public for the Auto client and tests.
  base::Result<larkcfg::OverTLSPublicKeyResponse> loadServerPubKeys(const base::Context& ctx,
                                                                    base::http::Client& httpc,
                                                                    const std::string& serverURL);
  base::Result<std::shared_ptr<NoiseClient>> getNoiseClient();
  loginResult doLogin(const base::Context& ctx, const loginOpt& opt);
  base::Result<std::string> doLoginOrRegen(const base::Context& ctx, loginOpt opt);
  // The map session's decoder: keep-alive shortcut, zstd, JSON.
  base::Error decodeMsg(mapSession& sess, std::string_view compressed, larkcfg::MapResponse& resp);

  bool panicOnUse() const { return panicOnUse_; }
  health::Tracker* healthTracker() const { return health_; }
  controlknobs::Knobs* controlKnobs() const { return controlKnobs_; }
  base::Clock& clock() const { return *clock_; }
  const std::string& serverURL() const { return serverURL_; }

 private:
  Direct();
  larkcfg::Hostinfo hostInfoLocked() const;
  void checkTainted() const;

  std::shared_ptr<base::http::Client> httpc_;  // the plain client
  net::lkdial::Dialer* dialer_ = nullptr;
  std::shared_ptr<net::dnscache::Resolver> dnsCache_;
  std::unique_ptr<controlknobs::Knobs> ownKnobs_;  // when none was given
  controlknobs::Knobs* controlKnobs_ = nullptr;
  std::string serverURL_;
  base::Clock* clock_ = nullptr;
  types::logger::Logf logf_;
  std::shared_ptr<net::netmon::Monitor> netMon_;
  health::Tracker* health_ = nullptr;
  std::optional<base::tls::CertPool> extraRootCAs_;
  std::shared_ptr<util::eventbus::Client> busClient_;
  std::shared_ptr<util::eventbus::Publisher<larkcfg::ClientVersion>> clientVersionPub_;
  std::shared_ptr<util::eventbus::Publisher<AutoUpdate>> autoUpdatePub_;
  std::shared_ptr<util::eventbus::Publisher<ControlTime>> controlTimePub_;
  std::function<base::Result<types::key::MachinePrivate>()> getMachinePrivKey_;
  std::vector<std::string> debugFlags_;
  Pinger* pinger_ = nullptr;
  std::function<void(const std::string&)> popBrowser_;
  util::syspolicy::policyclient::Client* polc_ = nullptr;
  base::http::Handler c2nHandler_;
  bool panicOnUse_ = false;
  base::Context closedCtx_;
  base::CancelFunc closeCtx_;
  ControlDialPlanner* dialPlan_ = nullptr;
  int64_t controlClientID_ = 0;
  // Single-flight creation of the Noise client (own lock).
  util::singleflight::Group<int, std::shared_ptr<NoiseClient>> sfGroup_;

  mutable base::Mutex mu_;  // guards every field below
  types::key::MachinePublic serverLegacyKey_;
  types::key::MachinePublic serverNoiseKey_;
  types::key::DiscoPublic discoPubKey_;
  bool ipForwardBroken_ = false;
  std::shared_ptr<NoiseClient> noiseClient_;
  PersistView persist_;
  std::string authKey_;  // a secret: never logged
  types::key::NodePrivate tryingNewKey_;
  base::Time expiry_;
  larkcfg::Hostinfo hostinfo_;
  std::optional<larkcfg::NetInfo> netinfo_;
  std::vector<larkcfg::Endpoint> endpoints_;
  std::string lkaHead_;
  std::string lastPingURL_;
  std::string connectionHandleForTest_;  // never set
};

}  // namespace control::controlclient
