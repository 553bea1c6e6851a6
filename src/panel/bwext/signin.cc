// The daemon-run Panel sign-in: the device code is asked for on behalf of the GUI, the Panel is
// polled in a task of its own, and the credentials it hands out are stored and logged in with.
#include <cctype>
#include <utility>

#include "base/format.h"
#include "hostinfo/hostinfo.h"
#include "panel/bwext/bwext.h"
#include "vav/notify.h"
#include "vav/prefs.h"
#include "version/version.h"

namespace panel::bwext {
namespace {

// This bounds just the StartSignIn request. The wait for the user's decision afterwards runs in a
// task whose context has no deadline from here.
constexpr base::Duration kStartTimeout = 30 * base::Second;
constexpr base::Duration kLoginTimeout = 30 * base::Second;

// The cast to unsigned char is needed because std::isspace is undefined for negative values, which
// a plain char holding a non-ASCII byte can have. Input of nothing but whitespace gives an empty
// string.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Returns a copy made under the lock, so the word, the device id and the error in it belong to the
// same moment.
bwconfig::SignInState signInFlow::state() const {
  std::lock_guard l(mu_);
  return st_;
}

void signInFlow::finish(const std::string& word, const std::string& deviceID,
                        const base::Error& err) {
  std::lock_guard l(mu_);
  st_.state = word;
  st_.device_id = deviceID;
  if (err) st_.error = err.String();
}

// Both strings are tested before the backend is touched, so a missing key cannot start it with new
// prefs. Start must succeed before the interactive login is asked for.
base::Error login(loginBackend& b, const std::string& coordURL, const std::string& authKey,
                  const std::string& hostName) {
  if (coordURL.empty() || authKey.empty()) return base::NewError("missing Coordinator URL or key");
  std::shared_ptr<vav::Prefs> p = vav::NewPrefs();
  p->ControlURL = coordURL;
  p->WantRunning = true;
  p->RouteAll = true;
  p->CorpDNS = true;
  // A new login begins with incoming connections blocked; the tray summary takes its allowIncoming
  // from the inverse of this pref.
  p->ShieldsUp = true;
  p->Hostname = hostName;
  vav::Options opts;
  opts.UpdatePrefs = std::move(p);
  opts.AuthKey = authKey;
  if (base::Error err = b.Start(opts)) return err;
  // Built on Background and not on the flow's context, so cancelling the sign-in does not
  // interrupt a login already under way; the timeout alone limits it.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kLoginTimeout);
  base::Error err = b.StartLoginInteractive(ctx);
  cancel();
  return err;
}

// Validates the request, obtains the device code while the caller waits, then hands the polling to
// a task and returns the flow's state. Nothing is sent to the Panel until both the client name and
// the Panel URL have passed their checks.
base::Result<bwconfig::SignInState> Extension::startSignIn(const base::Context& ctx,
                                                           const bwconfig::SignInRequest& req) {
  std::string client = trim(req.client);
  if (!validClient(client)) {
    return base::Unexpected(
        base::Errorf("client %q: use lowercase letters, digits and hyphens", client));
  }
  std::string panel = bwconfig::PanelURL(req.panel_url);
  if (base::Error err = bwconfig::CheckPanel(panel)) return base::Unexpected(err);

  bwconfig::DeviceInfo d =
      bwconfig::ThisDevice(req.name, req.app_version.empty() ? version::Short() : req.app_version);
  d.os_version = hostinfo::GetOSVersion();
  d.client = client;

  std::shared_ptr<bwconfig::LoopbackProof> proof;
  // The proof is optional: if it cannot start, the error is logged and the sign-in goes on without
  // an offer. It has to start before StartSignIn because the offer travels in that request.
  if (req.loopback) {
    auto p = bwconfig::StartLoopbackProof({panel});
    if (!p) {
      logf_("sign-in without the loopback proof: %v", p.error());
    } else {
      proof = std::move(*p);
      d.loopback = proof->Offer();
    }
  }

  bwconfig::Client pc;
  pc.Panel = panel;
  auto [startCtx, cancelStart] = base::WithTimeout(ctx, kStartTimeout);
  auto start =
      pc.StartSignIn(startCtx, d.name, d.os, d.app_version, d.os_version, d.client, d.loopback);
  cancelStart();
  if (!start) {
    // From here on each way out has to close the proof: this one, the shutdown branch below, and
    // the end of runSignIn.
    if (proof) proof->Close();
    return base::Unexpected(start.error());
  }
  // The verification URL is known only from the Panel's answer, so it is allowed here and not when
  // the proof is started.
  if (proof) proof->Allow({start->verification_url});

  auto flow = std::make_shared<signInFlow>();
  // The polling has to outlive the call that started it, so it does not inherit ctx.
  auto [flowCtx, flowCancel] = base::WithCancel(base::Background());
  flow->cancel = flowCancel;
  // No lock is needed for these writes, since no other thread can reach the flow until it is put
  // in flow_.
  flow->st_.state = "waiting";
  flow->st_.user_code = start->user_code;
  flow->st_.link = start->Link();
  flow->st_.verification_url = start->verification_url;
  flow->st_.verification_uri_complete = start->verification_uri_complete;
  flow->st_.expires_at = start->expires_at;

  {
    // One lock covers the shutdown test, the replacement of flow_ and the task start. Of two
    // concurrent calls, the later cancels the earlier one's flow, so flow_ always names the
    // newest.
    std::lock_guard l(mu_);
    if (shut_) {
      flowCancel();
      if (proof) proof->Close();
      return base::Unexpected(base::NewError("the daemon is shutting down"));
    }
    if (flow_) flow_->cancel();
    flow_ = flow;
    // The task shares ownership of its flow, so a replaced flow stays valid until its own task has
    // written its result.
    startTaskLocked([this, flow, ctx = flowCtx, pc, s = *start, proof, panel, client,
                     name = req.name]() mutable {
      runSignIn(flow, ctx, std::move(pc), std::move(s), std::move(proof), std::move(panel),
                std::move(client), std::move(name));
    });
  }
  return flow->state();
}

// Waits for the Panel's decision, connects with the credentials, and records the outcome in its
// own flow.
void Extension::runSignIn(std::shared_ptr<signInFlow> flow, base::Context ctx,
                          bwconfig::Client client, bwconfig::SignInStart start,
                          std::shared_ptr<bwconfig::LoopbackProof> proof, std::string panel,
                          std::string clientName, std::string name) {
  auto creds = client.WaitSignIn(ctx, start);
  if (!creds) {
    const base::Error& err = creds.error();
    // The Panel's own verdicts are tested before the context, so a denial is reported as such even
    // if the flow was cancelled at the same time.
    if (base::Is(err, bwconfig::ErrSignInDenied)) {
      flow->finish("denied", "", err);
    } else if (base::Is(err, bwconfig::ErrSignInExpired)) {
      flow->finish("expired", "", err);
    } else if (ctx.Err()) {
      flow->finish("canceled", "", nullptr);
    } else {
      flow->finish("failed", "", err);
    }
  } else {
    // The Panel may name another URL for later use; otherwise the one signed in to is kept.
    // Trailing slashes go, so "host//" becomes "host". The result may be new, which is why connect
    // checks it again.
    std::string to = creds->panel_url.empty() ? panel : creds->panel_url;
    while (!to.empty() && to.back() == '/') to.pop_back();
    if (base::Error err = connect(*creds, to, clientName, name)) {
      logf_("connecting after the sign-in: %v", err);
      // The device id is reported on failure too, because the Panel had already issued credentials
      // for it.
      flow->finish("failed", creds->device_id, err);
    } else {
      flow->finish("signed_in", creds->device_id, nullptr);
    }
  }
  flow->cancel();
  if (proof) proof->Close();
}

// Takes the pointer under mu_ and reads the flow under the flow's own mutex, so the two locks are
// not nested. Without a flow the answer is a default state.
bwconfig::SignInState Extension::signInState() {
  std::shared_ptr<signInFlow> flow;
  {
    std::lock_guard l(mu_);
    flow = flow_;
  }
  return flow ? flow->state() : bwconfig::SignInState{};
}

bwconfig::SignInState Extension::cancelSignIn() {
  std::shared_ptr<signInFlow> flow;
  {
    std::lock_guard l(mu_);
    flow = flow_;
  }
  if (!flow) return {};
  flow->cancel();
  {
    std::lock_guard l(flow->mu_);
    // A flow that has already ended keeps its word, for instance "signed_in". Setting "canceled"
    // here lets the caller see it at once, without waiting for the task to notice.
    if (flow->st_.state == "waiting") flow->st_.state = "canceled";
  }
  return flow->state();
}

// Order matters: the Panel check, a fresh profile if the current one has an identity, the stored
// token, then the login. A failure stops the later steps, but a token already stored stays when
// the login fails.
base::Error Extension::connect(const bwconfig::Credentials& creds, const std::string& panel,
                               const std::string& client, const std::string& name) {
  if (base::Error err = bwconfig::CheckPanel(panel)) return err;
  bool hasID;
  {
    // The lock is released before NewProfile, whose hook calls back into the extension.
    std::lock_guard l(mu_);
    hasID = !profile_.empty();
  }
  if (hasID) {
    if (node_ == nullptr) return base::NewError("no backend");
    if (base::Error err = node_->NewProfile()) return err;
    // The backend's profile hook has told the extension of the new, empty profile.
  }
  bwconfig::Stored s;
  s.panel_url = panel;
  s.device_id = creds.device_id;
  s.device_token = creds.device_token;
  s.coordinator_url = creds.coordinator_url;
  s.client = client;
  // The auth key is not part of s; it is passed to login alone.
  if (base::Error err = storeToken(std::move(s))) return err;
  if (node_ == nullptr) return base::NewError("no backend");
  return login(*node_, creds.coordinator_url, creds.auth_key, name);
}

}  // namespace panel::bwext
