// The engine-configuration agent: the loop a signed-in device runs against the Panel. It reports
// the node's state, polls the engine configuration, hands each new configuration to its backend
// and follows the Panel to a new address.
//
//   bwconfig::Agent a;
//   a.Client = {.Panel = url, .Token = token};
//   a.Backend = &applier;
//   a.Logf = logf;
//   std::thread t([&] { a.Run(ctx); });   // ends when ctx is cancelled
//   a.Poke();                             // fetch the configuration now
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/sync.h"
#include "base/time.h"
#include "panel/bwconfig/bwconfig.h"
#include "syncs/syncs.h"
#include "types/logger/logger.h"

namespace panel::bwconfig {

// Byte counts kept by the process since it started.
struct TrafficTotals {
  int64_t DirectTx = 0;
  int64_t DirectRx = 0;
  int64_t RelayedTx = 0;
  int64_t RelayedRx = 0;
  // The member-wise difference t - o.
  TrafficTotals sub(const TrafficTotals& o) const {
    return {DirectTx - o.DirectTx, DirectRx - o.DirectRx, RelayedTx - o.RelayedTx,
            RelayedRx - o.RelayedRx};
  }
};

// The engine side the agent drives. Only the agent's Run calls it.
class Backend {
 public:
  virtual ~Backend() = default;
  // Puts a new configuration in force.
  virtual base::Error Apply(const EngineConfig& cfg) = 0;
  virtual std::vector<Connection> Connections(const base::Context& ctx) = 0;
  virtual std::vector<ServiceHealth> Health(const base::Context& ctx) = 0;
  // The node key text, or "" while the node is not in a state to report.
  virtual std::string NodeKey() = 0;
};

// Optional interfaces, looked for on the same backend object.
class CertificateReporter {
 public:
  virtual ~CertificateReporter() = default;
  virtual std::optional<CertificateStatus> Certificate() = 0;
};

class TrafficCounter {
 public:
  virtual ~TrafficCounter() = default;
  virtual bwconfig::TrafficTotals TrafficTotals() = 0;
};

class SSHReporter {
 public:
  virtual ~SSHReporter() = default;
  // The SSH state, and a function to call once a report carrying it was accepted (may be null).
  virtual std::pair<std::optional<bwconfig::SSHReport>, std::function<void()>> SSHReport() = 0;
};

class Agent {
 public:
  // Set by the owner before the first call.
  bwconfig::Client Client;  // the Panel client to start with
  bwconfig::Backend* Backend = nullptr;
  std::string AppVersion;
  std::string OSVersion;
  types::logger::Logf Logf;
  std::function<void(const std::string&)> OnPanelURL;  // told after a move; optional
  base::Duration ReportEvery;                          // <= 0: 60 s
  base::Duration IdleWait;                             // <= 0: 2 s
  // The clock of the schedule; null means real time. Network time-outs run on real time.
  base::Clock* Clock = nullptr;

  // The loop; returns when ctx ends.
  void Run(const base::Context& ctx);
  // Asks for a configuration fetch now; never blocks, a second pending request is dropped.
  void Poke();
  // Asks for a report now, in the same way.
  void ReportNow();
  // The current Panel client.
  std::shared_ptr<const bwconfig::Client> CurrentClient();

 private:
  void setup();
  base::Clock& clock() { return Clock ? *Clock : base::RealClock(); }
  base::Error report(const base::Context& ctx, const std::string& nodeKey);
  void followPanel(const std::string& url);

  base::Once once_;
  base::Chan<bool> poke_ = base::Chan<bool>::Nil();
  base::Chan<bool> reportCh_ = base::Chan<bool>::Nil();
  syncs::AtomicValue<std::shared_ptr<const bwconfig::Client>> client_;
  base::Time since_;
  bwconfig::TrafficTotals base_;
};

}  // namespace panel::bwconfig
