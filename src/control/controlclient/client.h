// The coordination client contract: what the local backend calls (Client), what it is told
// (Observer, Status), how a client is built (Options) and the small callbacks a client calls on
// its owner (Pinger, ControlDialPlanner, the map updaters of netmap_updater.h). Auto is the one
// implementation; Direct is the single-request client it owns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/response.h"
#include "base/netip/netip.h"
#include "base/time.h"
#include "base/tls/tls.h"
#include "larkcfg/hostinfo.h"
#include "larkcfg/map.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "types/persist/persist.h"
#include "vav/ipnstate/ipnstate.h"

namespace health {
class Tracker;
}
namespace net::lkdial {
class Dialer;
}
namespace util::eventbus {
class Bus;
}
namespace util::syspolicy::policyclient {
class Client;
}
namespace control::controlknobs {
struct Knobs;
}

namespace control::controlclient {

// A read-only handle to a login state; null when there is none.
using PersistView = std::shared_ptr<const types::persist::Persist>;

// Login flags, a bit set.
using LoginFlags = uint32_t;
inline constexpr LoginFlags LoginDefault = 0;
// The user asked to log in now: the next registration makes a new node key.
inline constexpr LoginFlags LoginInteractive = 2;
// Register the node as ephemeral.
inline constexpr LoginFlags LoginEphemeral = 4;
// Read by the backend only: the start-up profile key is stored without the OS name.
inline constexpr LoginFlags LocalBackendStartKeyOSNeutral = 8;

class Client;

// One report of the client to its owner.
struct Status {
  base::Error Err{};       // the failed login step or map poll; null on success reports
  std::string URL{};       // a login URL the user must visit
  bool LoggedIn = false;   // logged in and no new login goal pending
  bool InMapPoll = false;  // the current poll has delivered a full map
  // The latest full map; present only when logged in and in the map poll.
  std::shared_ptr<const types::netmap::NetworkMap> NetMap{};
  // Set exactly when NetMap is.
  PersistView Persist{};
};

// Deep equality of two possibly absent statuses: the same error object, equal URL and flags,
// deeply equal login state and network map.
bool Equal(const Status* a, const Status* b);

// The owner's receiver of status reports; the first argument is the reporting client.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void SetControlClientStatus(Client* c, const Status& s) = 0;
};

// Pings the server asked for (disco, LKMP, ICMP, peer API).
class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual base::Result<vav::ipnstate::PingResult> Ping(const base::Context& ctx,
                                                       const base::netip::Addr& ip,
                                                       const larkcfg::PingType& pingType,
                                                       int size) = 0;
};

// Keeps the last dial plan the server sent.
class ControlDialPlanner {
 public:
  virtual ~ControlDialPlanner() = default;
  // The stored plan, or none.
  virtual std::shared_ptr<const larkcfg::ControlDialPlan> Load() = 0;
  virtual void Store(std::shared_ptr<const larkcfg::ControlDialPlan> plan) = 0;
};

// Bus event: the server's default for automatic updates.
struct AutoUpdate {
  int64_t ClientID = 0;
  bool Value = false;
};

// Bus event: the server's clock as a map response carried it.
struct ControlTime {
  int64_t ClientID = 0;
  base::Time Value;
};

// Construction options of a client (copied).
struct Options {
  types::persist::Persist Persist;  // the login state to start from
  // The machine's identity key towards the server; required.
  std::function<base::Result<types::key::MachinePrivate>()> GetMachinePrivateKey;
  std::string ServerURL;         // required; trailing "/" removed
  std::string AuthKey;           // optional pre-authorised key (a secret)
  base::Clock* Clock = nullptr;  // null: the real clock
  // The initial host description; its NetInfo, when set, the initial network conditions.
  std::optional<larkcfg::Hostinfo> Hostinfo;
  types::key::DiscoPublic DiscoPublicKey;
  // Null: a reader without policies.
  util::syspolicy::policyclient::Client* PolicyClient = nullptr;
  types::logger::Logf Logf;
  // Replaces the plain HTTPS client (key fetch, plain pings).
  std::shared_ptr<base::http::Client> HTTPTestClient;
  // Replaces the Noise client; the server's Noise key is then a throw-away one.
  std::shared_ptr<base::http::Client> NoiseTestClient;
  std::vector<std::string> DebugFlags;
  health::Tracker* HealthTracker = nullptr;
  std::optional<base::tls::CertPool> ExtraRootCAs;
  std::function<void(const std::string& url)> PopBrowserURL;
  // Required; must carry a network monitor. Not owned.
  net::lkdial::Dialer* Dialer = nullptr;
  base::http::Handler C2NHandler;
  controlknobs::Knobs* ControlKnobs = nullptr;  // null: a fresh set
  std::shared_ptr<util::eventbus::Bus> Bus;
  bool SkipStartForTests = false;               // New does not start the routines
  bool StartPaused = false;                     // New pauses the client before starting it
  controlclient::Observer* Observer = nullptr;  // null: reports are dropped
  controlclient::Pinger* Pinger = nullptr;
  ControlDialPlanner* DialPlan = nullptr;
  // Run once by Shutdown, after the routines were told to stop and before they are awaited.
  std::function<void()> Shutdown;
};

// What the backend drives. Every operation is safe to call from any thread.
class Client {
 public:
  virtual ~Client() = default;
  // Not logged in and either no login goal or a goal waiting on a login URL.
  virtual bool AuthCantContinue() = 0;
  // The process-wide number of the client's Direct client.
  virtual int64_t ClientID() = 0;
  // Asynchronously starts a login with a fresh goal carrying flags.
  virtual void Login(LoginFlags flags) = 0;
  // Logs the node out at the server; on success reports a logged-out Status.
  virtual base::Error Logout(const base::Context& ctx) = 0;
  virtual void SetDiscoPublicKey(const types::key::DiscoPublic& key) = 0;
  virtual void SetHostinfo(const larkcfg::Hostinfo* hi) = 0;
  virtual void SetIPForwardingBroken(bool broken) = 0;
  virtual void SetNetInfo(const larkcfg::NetInfo* ni) = 0;
  // Pauses or resumes all server traffic.
  virtual void SetPaused(bool paused) = 0;
  virtual void SetLKAHead(const std::string& head) = 0;
  // Stops the client for good; idempotent. Waits for the client's routines.
  virtual void Shutdown() = 0;
  virtual void UpdateEndpoints(const std::vector<larkcfg::Endpoint>& endpoints) = 0;
};

// AuthCantContinue of a possibly null client (null answers true).
bool AuthCantContinue(Client* c);

}  // namespace control::controlclient
