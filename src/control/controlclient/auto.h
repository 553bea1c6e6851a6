// Auto: the coordination client the backend runs. It owns one Direct and keeps the node logged
// in and its network map current with three routines (auth, map, update), reports to its
// Observer through one ordered delivery queue, and can be paused and shut down.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/sync.h"
#include "control/controlclient/client.h"
#include "control/controlclient/direct.h"
#include "util/backoff/backoff.h"
#include "util/execqueue/execqueue.h"

namespace control::controlclient {

// What a login is working towards: start a login with flags, or (with a URL) wait for the user
// to finish it there. Identity matters: each Login makes a new goal.
struct LoginGoal {
  LoginFlags flags = 0;
  std::string url{};
};

class Auto final : public Client {
 public:
  // Builds the client and starts its routines (unless SkipStartForTests), paused first with
  // StartPaused.
  static base::Result<std::unique_ptr<Auto>> New(const Options& opts);
  // Builds the client without starting it.
  static base::Result<std::unique_ptr<Auto>> newNoStart(const Options& opts);
  // Shuts down.
  ~Auto() override;

  // Starts the three routines once.
  void start();

  // Client.
  bool AuthCantContinue() override;
  int64_t ClientID() override { return direct_->ClientID(); }
  void Login(LoginFlags flags) override;
  base::Error Logout(const base::Context& ctx) override;
  void SetDiscoPublicKey(const types::key::DiscoPublic& key) override;
  void SetHostinfo(const larkcfg::Hostinfo* hi) override;
  void SetIPForwardingBroken(bool broken) override;
  void SetNetInfo(const larkcfg::NetInfo* ni) override;
  void SetPaused(bool paused) override;
  void SetLKAHead(const std::string& head) override;
  void Shutdown() override;
  void UpdateEndpoints(const std::vector<larkcfg::Endpoint>& endpoints) override;

  // Sends an audit-log entry through the Direct client.
  base::Error SendAuditLog(const base::Context& ctx, const larkcfg::AuditLogRequest& req);
  // The owned Direct client.
  Direct& direct() { return *direct_; }

  // Whether s may be dropped because newest, an equivalent status with a map, is queued.
  static bool canSkipStatus(const Status* s, const Status* newest);

 private:
  friend struct AutoTestAccess;
  class mapRoutineState;

  Auto() = default;
  bool waitUnpause(const std::string& routineLogName);
  void updateControl();
  void restartMap();
  void cancelAuthCtxLocked();
  void cancelMapCtxLocked();
  void authRoutine();
  void mapRoutine();
  void updateRoutine();
  void waitRetryAfter(const base::Context& ctx, const std::string& routineLogName,
                      const base::Error& err);
  void sendStatus(const std::string& who, base::Error err, const std::string& url,
                  std::shared_ptr<const types::netmap::NetworkMap> nm);
  // Runs fn on the observer queue with a 2 s deadline; false when refused or late.
  template <class U, class F>
  bool deliverUpdate(F&& fn);

  std::unique_ptr<Direct> direct_;
  base::Clock* clock_ = nullptr;
  types::logger::Logf logf_;
  base::Chan<std::monostate> updateCh_{1};
  Observer* observer_ = nullptr;
  util::execqueue::ExecQueue observerQueue_;
  std::function<void()> shutdownFn_;
  std::thread authThread_, mapThread_, updateThread_;

  std::mutex lastStatusMu_;             // guards lastStatus_
  std::shared_ptr<Status> lastStatus_;  // the newest queued status not yet delivered

  base::Mutex mu_;  // guards every field below
  bool closed_ = false;
  bool started_ = false;
  int64_t lastUpdateGen_ = 0;
  bool paused_ = false;
  std::vector<base::Chan<bool>> unpauseWaiters_;
  bool loggedIn_ = false;
  std::shared_ptr<LoginGoal> loginGoal_;
  bool inMapPoll_ = false;
  base::Context authCtx_;
  base::CancelFunc authCancel_;
  base::Context mapCtx_;
  base::CancelFunc mapCancel_;
};

}  // namespace control::controlclient
