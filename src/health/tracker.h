// The health tracker: the daemon's single record of its own health. Subsystems raise and clear
// Warnables on it and feed it facts from which it derives the built-in Warnables; every change
// in what is shown goes out as a Change event on the event bus.
//
//   auto t = health::NewTracker(bus);
//   t->SetUnhealthy(&kMyWarnable, {{"error", "boom"}});
//   t->SetHealthy(&kMyWarnable);
//
// An absent tracker: code that may run without one holds a null Tracker* and calls through
// OrNil(t), whose operations return at once with the zero result.
//
// Locking: one mutex guards all state; every operation holds it for its whole run, and Change
// events are published while it is held (a full bus queue delays callers). Timers (visibility
// delays, the 5 s warming-up, the 60 s self-check) run on the clock and take the same mutex.
// The receive-function statistics are updated without the mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/http/response.h"
#include "base/sync.h"
#include "base/time.h"
#include "health/warnable.h"
#include "larkcfg/map.h"
#include "larkcfg/varu.h"
#include "types/opt/opt.h"
#include "util/eventbus/bus.h"

namespace health {

// Time constants of the built-in evaluation.
inline constexpr base::Duration kWarmingUpPeriod = 5 * base::Second;
inline constexpr base::Duration kSelfCheckPeriod = 60 * base::Second;
inline constexpr base::Duration kVARUSilenceThreshold = 125 * base::Second;
inline constexpr base::Duration kMapResponseThreshold = 125 * base::Second;
inline constexpr base::Duration kMapPollGrace = 10 * base::Second;

// The tracker's event: a Warnable's shown state changed, or the control messages did.
struct Change {
  bool ControlHealthChanged = false;
  bool WarnableChanged = false;
  // The Warnable that changed; null for control changes.
  const health::Warnable* Warnable = nullptr;
  // Its new record; null when it became healthy, and for control changes.
  std::shared_ptr<const health::UnhealthyState> UnhealthyState{};
};

// One of the magic socket's packet-receive functions.
enum class ReceiveFunc : int { ReceiveIPv4 = 0, ReceiveIPv6 = 1, ReceiveVARU = 2 };
// "ReceiveIPv4", "ReceiveIPv6", "ReceiveVARU", or "ReceiveFunc(%d)".
std::string String(ReceiveFunc f);

// Call statistics of one receive function. Enter and Exit touch only this record's atomics;
// each record spans 128 bytes (a cache line and its prefetch pair) so that receive tasks on
// different records never share a line.
class alignas(128) ReceiveFuncStats {
 public:
  // Called before each call of the receive function.
  void Enter() {
    numCalls_.fetch_add(1, std::memory_order_relaxed);
    inCall_.store(true, std::memory_order_release);
  }
  // Called after each call.
  void Exit() { inCall_.store(false, std::memory_order_release); }
  const std::string& Name() const { return name_; }

 private:
  friend class Tracker;
  std::string name_;
  std::atomic<uint64_t> numCalls_{0};
  std::atomic<bool> inCall_{false};
  uint64_t prevNumCalls_ = 0;  // under the tracker mutex
  bool missing_ = false;       // under the tracker mutex
};

// What SetMetricsRegistry needs of the user-metric registry: a label map holding one integer
// variable computed at every read.
class MetricsRegistry {
 public:
  virtual ~MetricsRegistry() = default;
  // Creates the label map `name` of Prometheus type `type` with help text `help`, and sets in
  // it, under the label set {label: value}, a variable whose value is read().
  virtual void NewLabelMapFunc(std::string_view name, std::string_view type, std::string_view help,
                               std::string_view label, std::string_view value,
                               std::function<int64_t()> read) = 0;
};

// Health state for clients: the shown warnings by code (absent when there are none).
struct State {
  std::optional<std::map<WarnableCode, UnhealthyState>> Warnings;
  LK_RECORD(State, LK_FIELD(Warnings));
};

class Tracker : public std::enable_shared_from_this<Tracker> {
 public:
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Direct operations.
  void SetUnhealthy(const health::Warnable* w, std::optional<Args> args);
  void SetHealthy(const health::Warnable* w);
  // Whether w has a state, whatever its visibility or dependencies.
  bool IsUnhealthy(const health::Warnable* w);
  // Takes and releases the mutex (stuck-lock detection).
  void ProbeLocks();

  // Inputs (see the .cc for which re-evaluate).
  void SetVAVState(std::string state, bool wantRunning);
  void SetAnyInterfaceUp(bool up);
  void SetUDP4Unbound(bool unbound);
  void SetAuthRoutineInError(base::Error err);
  void SetLatestVersion(std::shared_ptr<const larkcfg::ClientVersion> v);
  void SetAutoUpdatePrefs(bool check, types::opt::Bool apply);
  void SetControlHealth(std::map<larkcfg::DisplayMessageID, larkcfg::DisplayMessage> msgs);
  void GotStreamedMapResponse();
  void SetOutOfPollNetMap();
  bool GetInPollNetMap();
  void NoteMapRequestHeard(const larkcfg::MapRequest& mr);
  void SetMagicSockVARUHome(larkcfg::VARURegionID region, bool homeless);
  void SetVARURegionConnectedState(larkcfg::VARURegionID region, bool connected);
  void SetVARURegionHealth(larkcfg::VARURegionID region, std::string problem);
  void NoteVARURegionReceivedFrame(larkcfg::VARURegionID region);
  base::Time GetVARURegionReceivedTime(larkcfg::VARURegionID region);
  void SetVARUMap(std::shared_ptr<const larkcfg::VARUMap> m);
  void SetLocalLogConfigHealth(base::Error err);
  void SetTLSConnectionError(std::string host, base::Error err);
  void SetIPForwardingCheck(std::function<bool()> isBroken);
  // Whether the previous call was less than 120 s ago; records this call.
  bool LastNoiseDialWasRecent();

  // Legacy error slots.
  void SetRouterHealth(base::Error err);
  base::Error RouterHealth();
  void SetDNSHealth(base::Error err);
  base::Error DNSHealth();
  void SetDNSManagerHealth(base::Error err);
  void SetLKAHealth(base::Error err);
  base::Error LKAHealth();

  // The statistics record of f; null on an absent tracker. f >= 3 stops the process.
  health::ReceiveFuncStats* ReceiveFuncStats(ReceiveFunc f);

  // Client views; none of them evaluates or publishes.
  // The shown warnings with their ETags, and the announced control messages.
  State CurrentState();
  // The shown problems' texts, then the received control messages' texts in byte order.
  std::vector<std::string> Strings();
  // The Strings joined by newlines as one error, or null when there are none.
  base::Error OverallError();
  // flags followed by the sorted debug flags of all unhealthy Warnables.
  std::vector<std::string> AppendWarnableDebugFlags(std::vector<std::string> flags);
  // Registers the gauge "larkspired_health_messages" once; call at start-up, before other
  // tasks use the tracker.
  void SetMetricsRegistry(MetricsRegistry* reg);

 private:
  friend std::shared_ptr<Tracker> NewTracker(std::shared_ptr<util::eventbus::Bus>, base::Clock*);
  friend Tracker* OrNil(Tracker* t);
  struct Absent {};
  explicit Tracker(Absent);
  Tracker(std::shared_ptr<util::eventbus::Bus> bus, base::Clock* clock);

  // Runs on every operation of the absent tracker: warns on standard error under CI.
  void nil() const;
  base::Time now() { return clock_->Now(); }
  void doOnceInit();
  void publishLocked(Change c);

  void setUnhealthyLocked(const health::Warnable* w, std::optional<Args> args);
  void setHealthyLocked(const health::Warnable* w);
  bool isEffectivelyHealthyLocked(const health::Warnable* w);
  // Stops the tracker and its timers: when its bus client ends, and at destruction.
  void awaitEventClientDone();
  void selfCheckLocked();
  void timerSelfCheck();
  void setErr(const char* sys, base::Error err);
  base::Error get(const char* sys);
  void setLocked(const char* sys, base::Error err);

  void updateBuiltinWarnablesLocked();
  void updateWarmingUpWarnableLocked();
  void showUpdateWarnableLocked();
  void updateIPForwardingWarnableLocked();
  void checkReceiveFuncsLocked();
  void updateLegacyErrorWarnableLocked();
  void notifyWatchersControlChangedLocked();
  std::string varuRegionNameLocked(larkcfg::VARURegionID region);
  std::vector<std::string> stringsLocked();
  bool visibleAndShownLocked(const health::Warnable* w, const warningState& ws);

  // Orders Warnables by code, so that every listing is stable.
  struct ByCode {
    bool operator()(const health::Warnable* a, const health::Warnable* b) const {
      if (a->Code != b->Code) return a->Code < b->Code;
      return a < b;
    }
  };
  struct pendingTimer {
    base::Timer timer;
    uint64_t gen = 0;  // a fired timer acts only while its entry still carries its generation
  };

  const bool absent_ = false;
  std::array<health::ReceiveFuncStats, 3> MagicSockReceiveFuncs;
  base::Once initOnce_;
  base::Clock* clock_ = nullptr;
  std::shared_ptr<util::eventbus::Client> eventClient_;
  std::shared_ptr<util::eventbus::Publisher<Change>> changePub_;

  base::Mutex mu_;  // guards every field below
  std::vector<const health::Warnable*> warnables_;
  std::map<const health::Warnable*, warningState, ByCode> warnableVal_;
  std::map<const health::Warnable*, pendingTimer, ByCode> pendingVisibleTimers_;
  uint64_t timerGen_ = 0;
  std::optional<std::map<std::string, base::Error>> sysErr_;
  base::Timer timer_;         // the self-check timer
  base::Timer warmingTimer_;  // the latest warming-up timer
  bool stopped_ = false;      // the bus client closed: timers are not re-armed
  std::shared_ptr<const larkcfg::ClientVersion> latestVersion_;
  bool checkForUpdates_ = false;
  types::opt::Bool applyUpdates_;
  bool inMapPoll_ = false;
  base::Time lastMapPollEndedAt_;
  base::Time lastStreamedMapResponse_;
  base::Time lastNoiseDial_;
  larkcfg::VARURegionID varuHomeRegion_;
  bool varuHomeless_ = false;
  std::map<larkcfg::VARURegionID, bool> varuRegionConnected_;
  std::map<larkcfg::VARURegionID, base::Time> varuRegionConnectedAt_;
  std::map<larkcfg::VARURegionID, std::string> varuRegionHealthProblem_;
  std::map<larkcfg::VARURegionID, base::Time> varuRegionLastFrame_;
  std::shared_ptr<const larkcfg::VARUMap> varuMap_;
  std::string vavState_;
  bool vavWantRunning_ = false;
  base::Time vavWantRunningLastTrue_;
  types::opt::Bool anyInterfaceUp_;
  std::map<larkcfg::DisplayMessageID, larkcfg::DisplayMessage> lastNotifiedControlMessages_;
  std::map<larkcfg::DisplayMessageID, larkcfg::DisplayMessage> controlMessages_;
  base::Error lastLoginErr_;
  base::Error localLogConfigErr_;
  std::map<std::string, base::Error> tlsConnectionErrors_;
  bool metricHealthMessage_ = false;
  std::function<bool()> isIPForwardingBroken_;
};

// A tracker on bus with its client "health.Tracker", its self-check armed. A null bus stops the
// process with "no eventbus set". clock is for tests; null means the real clock.
std::shared_ptr<Tracker> NewTracker(std::shared_ptr<util::eventbus::Bus> bus,
                                    base::Clock* clock = nullptr);

// t, or, when t is null, the process-wide absent tracker whose operations do nothing.
Tracker* OrNil(Tracker* t);
inline Tracker* OrNil(const std::shared_ptr<Tracker>& t) { return OrNil(t.get()); }

// A process-wide table of named debug HTTP handlers.
void RegisterDebugHandler(std::string name, base::http::Handler h);
// The handler stored under name, or an empty one.
base::http::Handler DebugHandler(std::string_view name);

}  // namespace health
