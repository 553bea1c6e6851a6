// Fakes of the model's interfaces for its tests: a daemon whose every answer a test sets, which
// records the calls it gets, and a bus whose streams a test feeds.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "windows/internal/core/app.h"

namespace windows::internal::core::testutil {

// n peers, the first `online` of them online, all active and direct; Self with user 1.
inline vav::ipnstate::Status StatusWith(std::string state, int n, int online) {
  // Only the first `online` peers count as online: with n = 3 and online = 1, peer0 is online,
  // peer1 and peer2 are not. With n = 0 the peer map is present but empty.
  vav::ipnstate::Status st;
  st.BackendState = std::move(state);
  st.RurerUZOSuffix = "acme.os.internal.";
  st.Self = std::make_shared<vav::ipnstate::PeerStatus>();
  st.Self->DNSName = "me.acme.os.internal.";
  st.Self->LarkspireIPs = std::vector{base::netip::MustParseAddr("100.64.0.1")};
  st.Self->UserID = larkcfg::UserID(1);
  st.User.emplace();
  (*st.User)[larkcfg::UserID(1)] = {.LoginName = "ann@acme.io", .DisplayName = "Ann Lee"};
  st.Peer.emplace();
  for (int i = 0; i < n; i++) {
    auto ps = std::make_shared<vav::ipnstate::PeerStatus>();
    ps->HostName = "peer" + std::to_string(i);
    ps->DNSName = ps->HostName + ".acme.os.internal.";
    ps->Online = i < online;
    ps->Active = true;
    ps->CurAddr = "192.0.2.1:41641";
    std::array<uint8_t, 32> raw{};
    // The first key byte keeps the map keys distinct for up to 256 peers. At i = 256 the cast
    // wraps to 1, the byte of peer0, and that entry would be overwritten.
    raw[0] = uint8_t(i + 1);
    (*st.Peer)[types::key::NodePublicFromRaw32(raw)] = ps;
  }
  return st;
}

// A daemon with settable answers. Every call is recorded by name ("Status", "SwitchProfile id").
class FakeDaemon final : public Daemon, public Accounts {
 public:
  // Mutable so that the const readers Calls and Count can lock it. It is not recursive, so code
  // that holds it must not call back into the fake.
  mutable std::mutex mu;  // guards everything below
  base::Result<vav::ipnstate::Status> status = StatusWith("Running", 0, 0);
  base::Result<bwconfig::DeviceStatus> device = bwconfig::DeviceStatus{.signed_in = true};
  base::Result<vav::Prefs> prefs = vav::Prefs{};
  // An error by default, unlike the answers around it: a test that wants several accounts must set
  // a list here.
  base::Result<bwconfig::Profiles> profiles = base::Unexpected(ErrOneAccount);
  base::Result<SignOut> removeDevice = SignOut{};
  base::Result<SignOut> removeProfile = SignOut{};
  base::Result<bwconfig::Profiles> switchProfile = bwconfig::Profiles{};
  // An empty error means success, so these calls succeed until a test sets one.
  base::Error editPrefs, logout, start, login, store;
  base::Result<bwconfig::SignInState> startSignIn = bwconfig::SignInState{};
  // Answers of SignInState in turn; the last one repeats.
  std::deque<base::Result<bwconfig::SignInState>> signInStates;
  std::vector<std::string> calls;
  // This and the three lists below keep the arguments of the matching calls, one entry for each
  // call, also when the answer is an error.
  std::vector<vav::MaskedPrefs> edits;
  std::vector<bwconfig::Stored> stored;
  std::vector<vav::Options> starts;
  std::vector<bwconfig::SignInRequest> signInRequests;
  // Called (outside mu) at the start of Status, EditPrefs and StartSignIn; a test may block a
  // refresh, a preference edit or a sign-in there.
  std::function<void()> onStatus, onEditPrefs, onStartSignIn;

  std::vector<std::string> Calls() const {
    std::lock_guard l(mu);
    return calls;
  }
  // Matches the bare name or the name followed by a space and an argument. "SwitchProfile" counts
  // "SwitchProfile p1", while "Start" does not count "StartSignIn".
  int Count(std::string_view name) const {
    std::lock_guard l(mu);
    int n = 0;
    for (const auto& c : calls) n += c == name || c.starts_with(std::string(name) + " ");
    return n;
  }
  // Clears the names only. The recorded edits, stored devices, starts and sign-in requests stay,
  // so their indexes run on.
  void ClearCalls() {
    std::lock_guard l(mu);
    calls.clear();
  }

  base::Result<bwconfig::DeviceStatus> Device(const base::Context&) override {
    return rec("Device", device);
  }
  base::Error EditPrefs(const base::Context&, const vav::MaskedPrefs& mp) override {
    // Runs before the lock and before the call is recorded: while a test blocks here, the call is
    // not yet in calls and other threads can still use the fake.
    hook(onEditPrefs);
    std::lock_guard l(mu);
    calls.push_back("EditPrefs");
    edits.push_back(mp);
    return editPrefs;
  }
  base::Error Logout(const base::Context&) override { return rec("Logout", logout); }
  base::Result<vav::Prefs> Prefs(const base::Context&) override { return rec("Prefs", prefs); }
  base::Result<SignOut> RemoveDevice(const base::Context&) override {
    return rec("RemoveDevice", removeDevice);
  }
  base::Error Start(const base::Context&, const vav::Options& o) override {
    std::lock_guard l(mu);
    calls.push_back("Start");
    starts.push_back(o);
    return start;
  }
  base::Error StartLoginInteractive(const base::Context&) override {
    return rec("StartLoginInteractive", login);
  }
  base::Result<vav::ipnstate::Status> Status(const base::Context&) override {
    // The answer is read after the hook returns, so a test can block a refresh here, change status
    // and have this same call return the new value.
    hook(onStatus);
    return rec("Status", status);
  }
  base::Error StoreDevice(const base::Context&, const bwconfig::Stored& s) override {
    std::lock_guard l(mu);
    calls.push_back("StoreDevice");
    stored.push_back(s);
    return store;
  }

  base::Result<bwconfig::SignInState> CancelSignIn(const base::Context&) override {
    // A fixed answer. It leaves signInStates alone, so later SignInState calls go on with their
    // script.
    bwconfig::SignInState st{.state = "canceled"};
    return rec("CancelSignIn", base::Result<bwconfig::SignInState>(st));
  }
  base::Result<bwconfig::Profiles> Profiles(const base::Context&) override {
    return rec("Profiles", profiles);
  }
  base::Result<SignOut> RemoveProfile(const base::Context&, const std::string& id) override {
    return rec("RemoveProfile " + id, removeProfile);
  }
  base::Result<bwconfig::SignInState> SignInState(const base::Context&) override {
    std::lock_guard l(mu);
    calls.push_back("SignInState");
    // With no script the sign-in stays pending, which keeps the model polling until its context
    // ends.
    if (signInStates.empty()) return bwconfig::SignInState{.state = "waiting"};
    // Copied before the pop, which destroys the front element. A queue of "waiting", "signed_in"
    // answers "waiting" once and then "signed_in" for good.
    auto r = signInStates.front();
    if (signInStates.size() > 1) signInStates.pop_front();
    return r;
  }
  base::Result<bwconfig::SignInState> StartSignIn(const base::Context&,
                                                  const bwconfig::SignInRequest& req) override {
    hook(onStartSignIn);
    std::lock_guard l(mu);
    calls.push_back("StartSignIn");
    signInRequests.push_back(req);
    return startSignIn;
  }
  base::Result<bwconfig::Profiles> SwitchProfile(const base::Context&,
                                                 const std::string& id) override {
    return rec("SwitchProfile " + id, switchProfile);
  }

 private:
  // Copies the function under mu and calls the copy after the unlock, so a hook may itself use
  // Calls or Count without a deadlock. An unset hook is skipped, since calling an empty
  // std::function throws.
  void hook(const std::function<void()>& which) {
    std::function<void()> f;
    {
      std::lock_guard l(mu);
      f = which;
    }
    if (f) f();
  }
  // Takes the answer by reference and copies it only under mu, so a test that holds mu can replace
  // an answer while the model is running.
  template <class T>
  T rec(std::string name, const T& answer) {
    std::lock_guard l(mu);
    calls.push_back(std::move(name));
    return answer;
  }
};

// Collects every published view; thread-safe.
class Views {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive whatever
  // publishes to it.
  std::function<void(const View&)> Sink() {
    return [this](const View& v) {
      std::lock_guard l(mu_);
      views_.push_back(v);
      cv_.notify_all();
    };
  }
  std::vector<View> All() const {
    std::lock_guard l(mu_);
    return views_;
  }
  size_t Size() const {
    std::lock_guard l(mu_);
    return views_.size();
  }
  // Waits up to 5 s for a view that pred accepts; returns it.
  std::optional<View> WaitFor(const std::function<bool(const View&)>& pred) {
    std::unique_lock l(mu_);
    std::optional<View> found;
    // Each wake-up scans from the first view, so one published before the call counts too. pred
    // runs with mu_ held and must not call methods of this object.
    cv_.wait_for(l, std::chrono::seconds(5), [&] {
      for (const auto& v : views_)
        if (pred(v)) {
          found = v;
          return true;
        }
      return false;
    });
    // Empty when the time ran out.
    return found;
  }
  // The sign-in states in the order they were published, repeats folded.
  std::vector<std::string> SignInStates() const {
    // Only neighbours are folded: a state that returns after another one is listed again.
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& v : views_) {
      std::string s = MarshalText(v.SignIn.State);
      if (out.empty() || out.back() != s) out.push_back(std::move(s));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<View> views_;
};

}  // namespace windows::internal::core::testutil
