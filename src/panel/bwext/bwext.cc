/*
 * Runs the Panel agent and the certificate manager for whichever login profile is current. Hooks
 * report profile changes; a change of login raises a generation number, tears down the Services
 * and starts again from the new profile's stored token, while work tied to an older number gives
 * up when it compares. Signing out the current profile and shutting down stop the same tasks.
 * Where both mutexes are needed applyMu_ is taken before mu_, methods ending in Locked expect mu_
 * to be held, and token files and Panel requests are handled with neither held.
 */
#include "panel/bwext/bwext.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include "base/format.h"
#include "base/time.h"
#include "hostinfo/hostinfo.h"
#include "larkcfg/record_views.h"
#include "net/packet/packet.h"
#include "vav/prefs.h"
#include "vav/profiles.h"
#include "version/version.h"

namespace panel::bwext {
namespace {

using base::netip::Addr;
using base::netip::Prefix;

// The id becomes a directory name, so dots and slashes are refused and the length must be 1 to 32.
bool validCertProfile(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// The certificate manager's dns-01 publisher: the agent's current Panel client, so that a Panel
// move is followed at once.
class challenger final : public svccert::Challenger {
 public:
  explicit challenger(std::shared_ptr<bwconfig::Agent> a) : agent_(std::move(a)) {}
  base::Error SetACMEChallenge(const base::Context& ctx, std::string_view value) override {
    return agent_->CurrentClient()->SetACMEChallenge(ctx, value);
  }
  base::Error ClearACMEChallenge(const base::Context& ctx) override {
    return agent_->CurrentClient()->ClearACMEChallenge(ctx);
  }

 private:
  // Shared, so that a challenge can still be cleared after stopLocked has dropped the extension's
  // own pointer.
  std::shared_ptr<bwconfig::Agent> agent_;
};

// The web router's certificate source over a running manager.
class managerCerts final : public svcrouter::Certificates {
 public:
  explicit managerCerts(std::shared_ptr<svccert::Manager> m) : m_(std::move(m)) {}
  bool Covers(std::string_view host) const override { return m_->Covers(host); }
  base::Result<std::shared_ptr<const base::tls::Certificate>> GetCertificate(
      const base::tls::ClientHelloInfo& hello) const override {
    return m_->GetCertificate(hello);
  }

 private:
  std::shared_ptr<svccert::Manager> m_;
};

bwconfig::Client clientOf(const bwconfig::Stored& s) {
  bwconfig::Client c;
  c.Panel = s.panel_url;
  c.Token = s.device_token;
  return c;
}

}  // namespace

// An empty name passes, unlike in validCertProfile, since all_of is true for no characters.
bool validClient(std::string_view c) {
  if (c.size() > 32) return false;
  return std::all_of(c.begin(), c.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
  });
}

// The router and the table share one checker. Members are built in the order of their declaration,
// so checker_ must stay declared ahead of both.
Extension::Extension(types::logger::Logf logf, std::shared_ptr<Node> node)
    : logf_(types::logger::WithPrefix(std::move(logf), "ostrel: ")),
      node_(std::move(node)),
      checker_(std::make_shared<svctarget::Checker>()),
      router_(std::make_unique<svcrouter::Router>(checker_)),
      tcp_(std::make_unique<svcaddr::Table>(checker_)) {}

// Background tasks use this object, and destroying a thread that was not joined ends the process.
// After an explicit Shutdown the second call returns at once.
Extension::~Extension() { (void)Shutdown(); }

void Extension::setSelf(std::vector<Addr> addrs) {
  publish([&](interceptState& s) { s.setSelf(addrs); });
}

base::Error Extension::Init(ipnext::Host& host) {
  {
    auto [profile, prefs] = host.Profiles().CurrentProfileState();
    std::lock_guard l(mu_);
    profile_ = profile.Valid() ? profile->ID.String() : "";
  }
  ipnext::Hooks& hooks = host.Hooks();
  // An invalid node gives an empty list, which clears the own addresses instead of keeping old
  // ones.
  hooks.OnSelfChange.Add([this](const larkcfg::NodeView& n) {
    std::vector<Addr> addrs;
    if (n.Valid() && n->Addresses) {
      for (const Prefix& p : *n->Addresses) addrs.push_back(p.Addr());
    }
    setSelf(std::move(addrs));
    poke();
  });
  hooks.BackendStateChange.Add([this](vav::State) { poke(); });
  // What the network stack takes for the Services passes the packet filter, shields up or
  // not: the Services admit their own allowed sources.
  hooks.Filter.IngressAllowHooks.Add([this](const net::packet::Parsed& p) {
    return std::pair<bool, std::string_view>(
        interceptInbound(p.Dst, static_cast<uint8_t>(p.IPProto)), "Panel Service");
  });
  hooks.ProfileStateChange.Add(
      [this](const vav::LoginProfileView& profile, const vav::PrefsView& prefs, bool sameNode) {
        ProfileState ps;
        // Without preferences loggedIn stays false, so profileChanged does not try to bind a
        // pending token.
        ps.id = profile.Valid() ? profile->ID.String() : "";
        if (prefs.Valid()) {
          ps.hasPrefs = true;
          if (prefs->AdvertiseRoutes) ps.advertised = *prefs->AdvertiseRoutes;
          ps.controlURL = prefs->ControlURL;
          ps.loggedIn = prefs->Persist && !prefs->Persist->NodeID.IsZero();
        }
        profileChanged(ps, sameNode);
      });
  if (auto hook = sshSessionHook.Load()) {
    hook([this](const std::string& id, const base::netip::AddrPort& client,
                const std::string& sshUser, const std::string& localUser,
                bool ended) { ssh_.event(id, client, sshUser, localUser, ended); });
  }
  initState();
  return nullptr;
}

void Extension::initState() {
  if (node_ != nullptr) dir_ = node_->VarRoot();
  if (dir_.empty()) logf_("no state directory: Web Services stay http:// only");
  std::string profile;
  {
    std::lock_guard l(mu_);
    profile = profile_;
  }
  if (!profile.empty()) {
    // Comes before activate, which then finds the moved token under the profile's key.
    auto moved = bwconfig::MigrateLegacy(dir_, profile);
    if (!moved) {
      logf_("moving the Device token to login profile %s: %v", profile, moved.error());
    } else if (std::string to = certsDir(profile); *moved && !to.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
      std::filesystem::rename(std::filesystem::path(dir_) / "brackwood-https", to, ec);
    }
  }
  activate();
}

// "pending" holds a token stored before there is a login profile; BindPending later moves it to
// the profile's own key.
std::string Extension::tokenKeyLocked() const { return profile_.empty() ? "pending" : profile_; }

std::string Extension::tokenKey() {
  std::lock_guard l(mu_);
  return tokenKeyLocked();
}

// Empty means that there is no directory to use, and callers test for that before they touch the
// file system.
std::string Extension::certsDir(const std::string& profile) const {
  if (dir_.empty() || !validCertProfile(profile)) return "";
  return (std::filesystem::path(dir_) / "ostrel-https" / profile).string();
}

uint64_t Extension::generation() {
  std::lock_guard l(mu_);
  return gen_;
}

Applier Extension::applier() { return Applier(this, generation()); }

void Extension::spawn(std::function<void()> fn) {
  std::lock_guard l(mu_);
  // Shutdown has already collected the tasks to join, so nobody would join one started now.
  if (shut_) return;
  startTaskLocked(std::move(fn));
}

void Extension::startTaskLocked(std::function<void()> fn) {
  // Joins finished tasks only. Waiting for a running one could hang, because it may itself need
  // mu_, which the caller holds. A task that calls spawn still has its own flag unset and so never
  // joins itself.
  std::erase_if(tasks_, [](task& t) {
    if (!t.done->load()) return false;
    t.t.join();
    return true;
  });
  // The flag is shared because entries of tasks_ move when the vector grows or shrinks, while the
  // thread still has to set it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([fn = std::move(fn), done] {
                      fn();
                      done->store(true);
                    }),
                    done});
}

void Extension::profileChanged(const ProfileState& ps, bool sameNode) {
  bool newGen = false;
  {
    std::lock_guard l(mu_);
    bool changed = ps.id != profile_;
    // Going from no profile to "p1" on the same node is the same login getting its identifier and
    // keeps the generation. From "p1" to "p2", or from none to "p1" on another node, raises it.
    if (changed && (!profile_.empty() || !sameNode)) {
      gen_++;
      newGen = true;
    }
    profile_ = ps.id;
  }
  // Called with mu_ released, since teardown takes applyMu_ first.
  if (newGen) teardown();
  bool bound = false;
  if (!ps.id.empty() && ps.hasPrefs && ps.loggedIn) {
    bwconfig::BindResult r = bwconfig::BindPending(dir_, ps.id, ps.controlURL, base::Now());
    if (r.err) logf_("keeping the new Device token for login profile %s: %v", ps.id, r.err);
    bound = r.bound.has_value();
    if (r.replaced) {
      bwconfig::Stored old = *r.replaced;
      // The removal may wait 10 s for the Panel, too long for a hook, so it runs as a task.
      spawn([this, old] { removeOnPanelLogged(old); });
    }
  }
  // A bound token needs a new start even in the same generation, because the token now lies under
  // a different key.
  if (newGen || bound) {
    activate();
    return;
  }
  bool applied;
  {
    std::lock_guard l(mu_);
    applied = applied_;
  }
  // Runs as a task because the Node must not be called while the backend holds its own lock.
  if (ps.hasPrefs && applied && !routesMatch(ps.advertised)) spawn([this] { advertise(); });
}

// Cancels without joining; the tasks end by themselves and are joined later. Calling it with
// nothing running is harmless.
void Extension::stopLocked() {
  if (stopAgent_) stopAgent_();
  stopAgent_ = nullptr;
  agent_ = nullptr;
  if (stopCerts_) stopCerts_();
  stopCerts_ = nullptr;
  certs_ = nullptr;
  router_->SetCertificates(nullptr);
}

void Extension::teardown() {
  // Waits for an Apply in progress, so that its results are cleared here and not written
  // afterwards.
  std::lock_guard a(applyMu_);
  {
    std::lock_guard l(mu_);
    stopLocked();
    routes_.clear();
    applied_ = false;
  }
  ssh_.reset();
  router_->Update({}, {});
  tcp_->Update({});
  // The node's own addresses stay in the state, as they do not depend on the Panel.
  publish([](interceptState& s) {
    s.setServices({});
    s.web = s.https = false;
  });
}

void Extension::activate() {
  std::string key;
  {
    std::lock_guard l(mu_);
    key = tokenKeyLocked();
  }
  auto s = bwconfig::LoadProfile(dir_, key);
  if (!s) {
    // Having no token is the normal signed-out state and is not logged.
    if (!bwconfig::IsNotExist(s.error())) {
      logf_("reading the Device token of login profile %s: %v", key, s.error());
    }
    return;
  }
  startAgent(key, *s);
}

void Extension::startAgent(const std::string& key, const bwconfig::Stored& s) {
  std::lock_guard a(applyMu_);
  std::lock_guard l(mu_);
  // The key was read under an earlier lock; if the profile has changed since, this token belongs
  // to another one.
  if (shut_ || key != tokenKeyLocked()) return;
  stopLocked();
  uint64_t gen = gen_;

  auto agent = std::make_shared<bwconfig::Agent>();
  agent->Client.Panel = s.panel_url;
  agent->Client.Token = s.device_token;
  auto backend = std::make_shared<Applier>(this, gen);
  // A plain pointer: the agent's task captures backend as well, which keeps the Applier alive
  // until Run returns.
  agent->Backend = backend.get();
  agent->AppVersion = version::Short();
  agent->OSVersion = hostinfo::GetOSVersion();
  agent->Logf = logf_;
  agent->OnPanelURL = [this, key, gen](const std::string& url) { movePanel(key, gen, url); };

  auto certs = std::make_shared<svccert::Manager>();
  // Built from profile_ and not from key, so a pending token, which has no profile, gets an empty
  // directory.
  certs->Dir = certsDir(profile_);
  certs->Challenger = std::make_shared<challenger>(agent);
  certs->Logf = logf_;
  certs->OnChange = [this] { reportNow(); };
  router_->SetCertificates(std::make_shared<managerCerts>(certs));

  // The contexts hang on no request; stopLocked ends them through the stored cancel functions.
  auto [certCtx, certCancel] = base::WithCancel(base::Background());
  auto [agentCtx, agentCancel] = base::WithCancel(base::Background());
  agent_ = agent;
  certs_ = certs;
  stopAgent_ = agentCancel;
  stopCerts_ = certCancel;
  // Tasks start last, when the members are set. A callback that needs mu_ waits until this method
  // returns.
  startTaskLocked([certs, ctx = certCtx] { certs->Run(ctx); });
  startTaskLocked([agent, backend, ctx = agentCtx] { agent->Run(ctx); });
}

void Extension::movePanel(const std::string& key, uint64_t gen, const std::string& url) {
  {
    std::lock_guard l(mu_);
    if (gen != gen_) return;
  }
  // Loads the record again and changes one field, so the others keep their stored values. If it is
  // gone, none is created.
  auto s = bwconfig::LoadProfile(dir_, key);
  if (!s) return;
  s->panel_url = url;
  if (base::Error err = bwconfig::SaveProfile(dir_, key, *s)) {
    logf_("storing the Panel's new address: %v", err);
  }
}

base::Error Extension::storeToken(bwconfig::Stored s) {
  if (base::Error err = bwconfig::CheckPanel(s.panel_url)) return err;
  if (!validClient(s.client)) return base::NewError("invalid client");
  std::string key;
  {
    std::lock_guard l(mu_);
    key = tokenKeyLocked();
  }
  // A record without a time never goes stale in BindPending, so a pending token needs one for the
  // 15 minute limit to work.
  if (s.stored_at.IsZero()) s.stored_at = base::Now();
  auto old = bwconfig::LoadProfile(dir_, key);
  // A pending token about to be overwritten would leave its device on the Panel. With the same
  // token nothing is removed, as that would take away the device being stored.
  if (old && old->device_token != s.device_token && key == "pending") {
    bwconfig::Stored o = *old;
    spawn([this, o] { removeOnPanelLogged(o); });
  }
  if (base::Error err = bwconfig::SaveProfile(dir_, key, s)) return err;
  startAgent(key, s);
  return nullptr;
}

SignOut removeOnPanel(const bwconfig::Client& c) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10 * base::Second);
  base::Error err = c.RemoveDevice(ctx);
  cancel();
  SignOut out;
  out.was_signed_in = true;
  // A failure that is not a Problem, so that p is null, counts as not removed and its text is
  // reported.
  const bwconfig::Problem* p = err ? bwconfig::AsProblem(err) : nullptr;
  // 401 and 404: the device is gone, or its token no longer counts.
  if (!err || (p != nullptr && (p->status == 401 || p->status == 404))) {
    out.removed = true;
  } else {
    out.error = err.String();
  }
  return out;
}

void Extension::removeOnPanelLogged(const bwconfig::Stored& s) {
  SignOut r = removeOnPanel(clientOf(s));
  if (!r.error.empty()) {
    logf_("removing Device %s that this machine no longer uses: %s", s.device_id, r.error);
  }
}

// The token is read first, because the Panel request needs it, and deleted last. A Panel failure
// does not stop the local steps, and without a stored token they run all the same; a failed
// deletion is returned as the error.
base::Result<SignOut> Extension::signOut(const std::string& profile) {
  bool current;
  std::string key;
  {
    std::lock_guard l(mu_);
    current = profile.empty() || profile == profile_;
    key = profile.empty() ? tokenKeyLocked() : profile;
  }
  SignOut out;
  if (auto s = bwconfig::LoadProfile(dir_, key)) {
    out = removeOnPanel(clientOf(*s));
    if (!out.error.empty()) {
      logf_("removing the Device on the Panel: %s (signing out here anyway)", out.error);
    }
  }
  // Signing out another profile touches its device and files but leaves the running Services
  // alone.
  if (current) teardown();
  if (std::string d = certsDir(key); !d.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    if (ec) logf_("removing the certificate: %v", ec.message());
  }
  if (base::Error err = bwconfig::DeleteProfile(dir_, key)) return base::Unexpected(err);
  return out;
}

void Extension::reportNow() {
  std::shared_ptr<bwconfig::Agent> a;
  {
    std::lock_guard l(mu_);
    // The copy keeps the agent alive for the call, which is made after mu_ is released; poke does
    // the same.
    a = agent_;
  }
  if (a) a->ReportNow();
}

void Extension::poke() {
  std::shared_ptr<bwconfig::Agent> a;
  {
    std::lock_guard l(mu_);
    a = agent_;
  }
  if (a) a->Poke();
}

base::Error Extension::Shutdown() {
  std::vector<task> tasks;
  {
    std::lock_guard l(mu_);
    if (shut_) return nullptr;
    // Set in the same locked section that empties tasks_, so no task can be added after the swap.
    shut_ = true;
    stopLocked();
    if (flow_) flow_->cancel();
    tasks.swap(tasks_);
  }
  // Joined without mu_, which a task may need in order to finish. The router is closed once they
  // have all ended.
  for (task& t : tasks) t.t.join();
  return router_->Close();
}

}  // namespace panel::bwext
