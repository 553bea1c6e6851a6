/*
 * Ties file receiving to the current login: a profile change picks a directory and swaps in a
 * manager for it, or drops the manager when there is no login or no usable directory. Init hooks
 * the extension into the host, whose self-node and backend-state events update fields under mu_;
 * the peer status and target queries copy those fields out before asking the node backend. The
 * manager reports changes through sendFileNotify, which wakes callers blocked in AwaitWaitingFiles
 * and notifies the host. Static registration at the end connects the extension and its peer and
 * local HTTP handlers.
 */
#include "feature/ruzodovu/ruzodovu.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/defer.h"
#include "base/format.h"
#include "base/freespace.h"
#include "base/http/handler.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "feature/hooks.h"
#include "larkcfg/nodecap/nodecap.h"
#include "larkcfg/peercap/peercap.h"
#include "lkd/lkd.h"
#include "util/clientmetric/clientmetric.h"
#include "util/osshare/osshare.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/peerapi.h"
#include "vav/ipnstate/ipnstate.h"
#include "vav/localapi/localapi.h"
#include "vav/prefs.h"
#include "vav/profiles.h"
#include "vav/state_store.h"
#include "version/distro/distro.h"

namespace feature::ruzodovu {
namespace {

// stat follows symlinks, so a link to a directory counts; a missing or unreadable path is just
// false.
bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The uid keeps apart logins that become equal once cleaned: "a@b" and "a/b" both turn into "a-b",
// but with uids 7 and 8 they give "a-b-uid-7" and "a-b-uid-8".
std::string receiveDirName(std::string_view loginName, int64_t uid) {
  std::string name(loginName);
  for (char& c : name)
    if (c == '@' || c == '/' || c == '\\' || c == '\0') c = '-';
  // A name that is only dots would still climb out of "files".
  if (std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; }))
    std::replace(name.begin(), name.end(), '.', '-');
  return base::Sprintf("%s-uid-%d", name, uid);
}

// root only shifts where the probing happens; the returned path leaves it out. With root "/tmp/x",
// a hit at "/tmp/x/volume1/Ruzodovu" returns "/volume1/Ruzodovu".
base::Result<std::string> findDirectFileRoot(std::string_view distro, const std::string& root) {
  const std::string folder = "Ruzodovu";
  auto at = [&](const std::string& p) { return root == "/" ? p : root + p; };
  if (distro == "synology") {
    // The lowest-numbered volume that has the folder wins.
    for (int v = 1; v <= 16; v++) {
      std::string p = base::Sprintf("/volume%v/%s", v, folder);
      if (isDir(at(p))) return p;
    }
    return base::Unexpected(base::Errorf("shared folder %q not found", folder));
  }
  if (distro == "truenas") {
    std::string p = "/mnt/" + folder;
    if (isDir(at(p))) return p;
    std::error_code ec;
    std::vector<std::string> entries;
    for (auto& e : std::filesystem::directory_iterator(at("/mnt"), ec))
      entries.push_back(e.path().filename().string());
    if (ec) return base::Unexpected(base::Errorf("error reading /mnt: %v", ec.message()));
    // Directory iteration has no fixed order; sorting makes the same pool win on each start when
    // several hold the folder.
    std::sort(entries.begin(), entries.end());
    for (auto& e : entries) {
      std::string q = base::Sprintf("/mnt/%s/%s", e, folder);
      if (isDir(at(q))) return q;
    }
    return base::Unexpected(base::Errorf("shared folder %q not found", folder));
  }
  if (distro == "qnap") {
    std::string p = "/share/" + folder;
    struct stat st {};
    // lstat looks at the link itself, so an absent entry and a link whose target is gone get
    // different errors.
    if (::lstat(at(p).c_str(), &st) != 0)
      return base::Unexpected(base::Errorf("shared folder %q not found", folder));
    if (S_ISDIR(st.st_mode)) return p;
    if (!S_ISLNK(st.st_mode) || !isDir(at(p)))
      return base::Unexpected(base::Errorf("symlink to shared folder %q not found", folder));
    return p;
  }
  if (distro == "unraid") {
    std::string p = "/var/lib/larkspire/" + folder;
    struct stat st {};
    if (::lstat(at(p).c_str(), &st) != 0)
      return base::Unexpected(base::Errorf("symlink %q not found", p));
    std::error_code ec;
    // canonical fails on a dangling link. The resolved path serves only for the check; the caller
    // gets the link path.
    auto resolved = std::filesystem::canonical(at(p), ec);
    if (ec) return base::Unexpected(base::Errorf("symlink %q to shared folder not valid", p));
    if (!isDir(resolved.string()))
      return base::Unexpected(base::Errorf("shared folder %q not found", folder));
    return p;
  }
  return base::Unexpected(base::Errorf("%s is an unsupported distro for Ruzodovu dir", distro));
}

// A folder found here puts the extension in direct mode, whatever the profile. A failed search is
// only logged, and fileRoot then falls back to the state directory.
Extension::Extension(types::logger::Logf logf, ipnext::SafeBackend& sb)
    : logf_(types::logger::WithPrefix(std::move(logf), "ruzodovu: ")), sb_(sb) {
  if (sb_.Sys() != nullptr && sb_.Sys()->StateStore.IsSet())
    stateStore_ = sb_.Sys()->StateStore.Get().get();
  const std::string distro = version::distro::Get();
  if (distro == "synology" || distro == "truenas" || distro == "qnap" || distro == "unraid") {
    auto dir = findDirectFileRoot(distro, "/");
    if (dir) {
      logf_("%s Ruzodovu: using %v", distro, *dir);
      directFileRoot_ = *dir;
    } else {
      logf_("%s Ruzodovu support: %v", distro, dir.error());
    }
  }
}

Extension::~Extension() { (void)Shutdown(); }

// Sharing starts disabled and stays so until onSelfChange sees the capability. The hooks capture
// this, so they must not run after the extension is gone. The profile already in force is applied
// by hand at the end, which builds the first manager.
base::Error Extension::Init(ipnext::Host& host) {
  host_ = &host;
  util::osshare::SetFileSharingEnabled(false, logf_);
  auto& hooks = host.Hooks();
  hooks.ProfileStateChange.Add([this](const vav::LoginProfileView& p, const vav::PrefsView& pr,
                                      bool same) { onChangeProfile(p, pr, same); });
  hooks.OnSelfChange.Add([this](const larkcfg::NodeView& self) { onSelfChange(self); });
  hooks.MutateNotifyLocked.Add([this](vav::Notify& n) { setNotifyFilesWaiting(n); });
  hooks.SetPeerStatus.Add([this](vav::ipnstate::PeerStatus& ps, const larkcfg::NodeView& peer,
                                 ipnext::NodeBackend& nb) { setPeerStatus(ps, peer, nb); });
  hooks.BackendStateChange.Add([this](vav::State st) { onBackendStateChange(st); });
  auto [profile, prefs] = host.Profiles().CurrentProfileState();
  onChangeProfile(profile, prefs, false);
  return nullptr;
}

// May run twice, as the destructor calls it again: the second pass finds no manager and does
// nothing.
base::Error Extension::Shutdown() {
  std::lock_guard lk(mu_);
  dropStoreLocked();
  return nullptr;
}

// The pointer is cleared before Shutdown, so new callers get null while those holding a shared
// pointer keep the object alive. Shutdown runs with mu_ held, and sendFileNotify takes mu_, so
// Shutdown must not wait for that callback.
void Extension::dropStoreLocked() {
  mu_.AssertHeld();
  auto old = mgr_.exchange(nullptr);
  if (old) old->Shutdown();
}

// Returns "" when there is nowhere to store files, which onChangeProfile takes as receiving
// disabled. With state directory "/v", login "a@b" and uid 7 the result is "/v/files/a-b-uid-7".
std::string Extension::fileRoot(int64_t uid, std::string_view loginName, bool* direct) {
  *direct = false;
  if (!directFileRoot_.empty()) {
    *direct = true;
    return directFileRoot_;
  }
  const std::string varRoot = sb_.LarkspireVarRoot();
  if (varRoot.empty()) {
    logf_("Ruzodovu disabled; no state directory");
    return "";
  }
  if (loginName.empty()) {
    logf_("ruzodovu: no active login; can't select a target directory");
    return "";
  }
  return varRoot + "/files/" + receiveDirName(loginName, uid);
}

void Extension::onChangeProfile(const vav::LoginProfileView& profile, const vav::PrefsView&,
                                bool sameNode) {
  std::lock_guard lk(mu_);
  int64_t uid = 0;
  std::string login;
  if (profile.Valid()) {
    uid = profile->UserProfile.ID.value();
    login = profile->UserProfile.LoginName;
  }
  // Uid 0 stands for no login. This is the one path that also forgets the outgoing files.
  if (uid == 0) {
    dropStoreLocked();
    outgoingFiles_.clear();
    return;
  }
  // Keeping the manager for the same node leaves its transfers alone. If an earlier attempt left
  // none, setup is tried again.
  if (sameNode && mgr_.load() != nullptr) return;
  bool direct = false;
  const std::string dir = fileRoot(uid, login, &direct);
  if (dir.empty()) {
    logf_("no Ruzodovu directory configured");
    dropStoreLocked();
    return;
  }
  auto fs = NewFileOps(dir);
  if (!fs) {
    logf_("ruzodovu: cannot create FileOps: %v", fs.error());
    // The old manager must go even though no new one exists, or it would go on receiving into the
    // previous profile's directory.
    dropStoreLocked();
    return;
  }
  managerOptions o;
  o.Logf = logf_;
  o.Clock = &sb_.Clock();
  o.State = stateStore_;
  o.DirectFileMode = direct;
  o.fileOps = std::move(*fs);
  o.SendFileNotify = [this] { sendFileNotify(); };
  // Clamping at 0 comes before the cast, since -1 would become 18446744073709551615 and no disk
  // would have enough room. An unset knob gives the default.
  o.MinFreeBytes = static_cast<uint64_t>(
      std::max<int64_t>(0, envknob::LookupInt("LK_RUZODOVU_MIN_FREE_BYTES")
                               .value_or(int64_t(base::kDefaultMinFreeBytes))));
  // The new manager is in place before the old one shuts down, so callers see no gap without a
  // manager.
  auto old = mgr_.exchange(std::make_shared<manager>(std::move(o)));
  if (old) old->Shutdown();
}

// An invalid self node resets the uid to 0 and withdraws the capability. The flag is copied out so
// that the OS sharing call runs without mu_.
void Extension::onSelfChange(const larkcfg::NodeView& self) {
  bool cap = false;
  {
    std::lock_guard lk(mu_);
    selfUID_ = self.Valid() ? self->User.value() : 0;
    capFileSharing_ = self.Valid() && self->HasCap(larkcfg::nodecap::kCapFileSharing);
    cap = capFileSharing_;
  }
  util::osshare::SetFileSharingEnabled(cap, logf_);
}

void Extension::onBackendStateChange(vav::State st) {
  std::lock_guard lk(mu_);
  backendState_ = st;
}

bool Extension::hasCapFileSharing() {
  std::lock_guard lk(mu_);
  return capFileSharing_;
}

void Extension::sendFileNotify() {
  auto m = mgr();
  if (m == nullptr) return;
  vav::Notify n;
  {
    std::lock_guard lk(mu_);
    // Waking under mu_ keeps the map stable against AwaitWaitingFiles, which adds and erases
    // entries under the same lock. Each waker is a TrySend, so a full channel does not block here.
    for (auto& [id, wake] : fileWaiters_) wake();
    n.IncomingFiles = m->IncomingFiles();
  }
  if (host_ != nullptr) host_->SendNotifyAsync(std::move(n));
}

void Extension::setNotifyFilesWaiting(vav::Notify& n) {
  auto m = mgr();
  // The mere presence of FilesWaiting is the signal; it carries no list.
  if (m != nullptr && m->HasFilesWaiting()) n.FilesWaiting.emplace();
}

void Extension::setPeerStatus(vav::ipnstate::PeerStatus& ps, const larkcfg::NodeView& peer,
                              ipnext::NodeBackend& nb) {
  ps.RuzodovuTarget = ruzodovuTargetStatus(peer, nb);
}

// The first failed check decides the answer, so the order matters: an offline tvOS peer reports
// kOffline, not kUnsupportedOS. mu_ is released before the node backend is called.
vav::ipnstate::RuzodovuTargetStatus Extension::ruzodovuTargetStatus(const larkcfg::NodeView& peer,
                                                                    ipnext::NodeBackend& nb) {
  using S = vav::ipnstate::RuzodovuTargetStatus;
  int64_t self = 0;
  {
    std::lock_guard lk(mu_);
    if (backendState_ != vav::State::Running) return S::kNoNetmapAvailable;
    if (!capFileSharing_) return S::kMissingCap;
    self = selfUID_;
  }
  if (!peer.Valid()) return S::kNoPeerInfo;
  // A peer whose online state is unknown counts as offline.
  if (!peer->Online.value_or(false)) return S::kOffline;
  if (peer->Hostinfo.Valid() && peer->Hostinfo->OS == "tvOS") return S::kUnsupportedOS;
  // Peers of the same user need no grant; those of another user need the file sharing target
  // capability.
  if (peer->User.value() != self && !nb.PeerHasCap(peer, larkcfg::peercap::kFileSharingTarget))
    return S::kNotOwnedByUser;
  if (nb.PeerAPIBase(peer).empty()) return S::kNoPeerAPI;
  return S::kAvailable;
}

// Applies the same user, OS and peer API tests as ruzodovuTargetStatus but not the online test, so
// offline peers are listed too.
base::Result<std::vector<apitype::FileTarget>> Extension::FileTargets() {
  int64_t self = 0;
  {
    std::lock_guard lk(mu_);
    if (backendState_ != vav::State::Running)
      return base::Unexpected(base::NewError("not connected to the larknet"));
    if (!capFileSharing_)
      return base::Unexpected(base::NewError("file sharing not enabled by Larkspire admin"));
    self = selfUID_;
  }
  // Before Init there is no host to ask, which yields an empty list rather than an error.
  if (host_ == nullptr) return std::vector<apitype::FileTarget>{};
  auto& nb = host_->NodeBackend();
  auto peers = nb.AppendMatchingPeers({}, [&](const larkcfg::NodeView& p) {
    if (!p.Valid()) return false;
    if (p->Hostinfo.Valid() && p->Hostinfo->OS == "tvOS") return false;
    return p->User.value() == self || nb.PeerHasCap(p, larkcfg::peercap::kFileSharingTarget);
  });
  std::vector<apitype::FileTarget> out;
  for (auto& p : peers) {
    std::string url = nb.PeerAPIBase(p);
    if (url.empty()) continue;
    out.push_back({*p.shared(), std::move(url)});
  }
  // Stable, so peers with equal names keep the order the node backend gave.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Node->Name < b.Node->Name; });
  return out;
}

base::Result<std::optional<std::vector<apitype::WaitingFile>>> Extension::WaitingFiles() {
  auto m = mgr();
  if (m == nullptr) return base::Unexpected(ErrNoStorage);
  return m->WaitingFiles();
}

base::Result<manager::opened> Extension::OpenFile(const std::string& name) {
  auto m = mgr();
  if (m == nullptr) return base::Unexpected(ErrNoStorage);
  return m->OpenFile(name);
}

// Blocks until files are waiting, WaitingFiles fails or ctx ends. Files already there are returned
// even if ctx is done, because they are checked first.
base::Result<std::optional<std::vector<apitype::WaitingFile>>> Extension::AwaitWaitingFiles(
    const base::Context& ctx) {
  // An error also ends the wait; an absent or empty list does not.
  auto ready = [](const auto& r) { return !r || (r->has_value() && !(*r)->empty()); };
  auto got = WaitingFiles();
  if (ready(got)) return got;
  if (ctx.Err()) return base::Unexpected(ctx.Err());
  std::vector<uint64_t> mine;
  // Removes the waiters of every round on each way out. It locks mu_, so no return below may hold
  // that lock.
  base::Defer forget([&] {
    std::lock_guard lk(mu_);
    for (uint64_t id : mine) fileWaiters_.erase(id);
  });
  for (;;) {
    // The single slot keeps a wake-up that arrives before Select starts listening.
    base::Chan<bool> woke(1);
    {
      std::lock_guard lk(mu_);
      uint64_t id = nextWaiter_++;
      mine.push_back(id);
      fileWaiters_[id] = [woke] { (void)woke.TrySend(true); };
    }
    // Checking again after registering closes a gap: a file that came in between the last check
    // and the registration woke nobody.
    got = WaitingFiles();
    if (ready(got)) return got;
    // Index 1 is the ctx case. A wake-up may concern mere progress, so the list is read again and
    // the loop goes on if it is still empty.
    if (base::Select(base::Recv(woke), base::Recv(ctx.Done())) == 1)
      return base::Unexpected(ctx.Err());
    got = WaitingFiles();
    if (ready(got)) return got;
  }
}

// Merges by id, and the notice carries the full list: with 1 and 2 stored, an update of 2 and 3
// sends 1, 2 and 3. The entries sent are copies, so later updates don't alter a notice already
// queued.
void Extension::updateOutgoingFiles(const std::map<std::string, vav::OutgoingFile>& updates) {
  std::vector<std::shared_ptr<vav::OutgoingFile>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, f] : updates) outgoingFiles_[id] = f;
    for (auto& [id, f] : outgoingFiles_) all.push_back(std::make_shared<vav::OutgoingFile>(f));
  }
  // The map is ordered by id, so the list is put in order of start time, then name.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a->Started != b->Started) return a->Started.Before(b->Started);
    return a->Name < b->Name;
  });
  vav::Notify n;
  n.OutgoingFiles = std::move(all);
  if (host_ != nullptr) host_->SendNotifyAsync(std::move(n));
}

// ---- registration ----

namespace {

void handlePeerPut(ipnlocal::PeerAPIHandler& h, base::http::ResponseWriter& w,
                   base::http::Request& r);

base::Result<std::shared_ptr<ipnext::Extension>> newExtension(types::logger::Logf logf,
                                                              ipnext::SafeBackend& sb) {
  return std::make_shared<Extension>(std::move(logf), sb);
}

// Runs during static initialization. The counters are created first, so they exist even if
// Register refuses; in that case none of the handlers is installed and Registered() returns false.
const bool kRegistered = [] {
  (void)localFilePutCounter();
  (void)peerPutCounter();
  if (!feature::Register("ruzodovu")) return false;
  ipnext::RegisterExtension("ruzodovu", newExtension);
  ipnlocal::RegisterPeerAPIHandler("/v0/put/", handlePeerPut);
  localapi::Register("file-put/", serveFilePut,
                     {.Need = localapi::Permit::Write, .Methods = {"PUT", "POST"}});
  localapi::Register("files/", serveFiles, {.Need = localapi::Permit::Write, .Methods = {}});
  localapi::Register("file-targets", serveFileTargets,
                     {.Need = localapi::Permit::Read, .Methods = {"GET"}});
  // Needs no extension instance, so it captures nothing and discards its log output.
  feature::UninstallHooks.Add(
      [] { util::osshare::SetFileSharingEnabled(false, types::logger::Discard); });
  return true;
}();

// The extension as the receive handler sees it.
class putAdapter final : public extensionForPut {
 public:
  explicit putAdapter(Extension& e) : e_(e) {}
  base::Clock& Clock() override { return e_.Clock(); }
  bool hasCapFileSharing() override { return e_.hasCapFileSharing(); }
  std::shared_ptr<feature::ruzodovu::manager> manager() override { return e_.mgr(); }

 private:
  Extension& e_;
};

void handlePeerPut(ipnlocal::PeerAPIHandler& h, base::http::ResponseWriter& w,
                   base::http::Request& r) {
  auto ext = h.LocalBackend().GetExt<Extension>();
  // The handler is registered for the whole process, so a backend without this extension can still
  // get here; it answers 500.
  if (ext == nullptr) {
    base::http::Error(w, "miswired", 500);
    return;
  }
  putAdapter a(*ext);
  handlePeerPutWithBackend(h, a, w, r);
}

}  // namespace

// A function-local static is built on first use. kRegistered calls this during static
// initialization, when a global defined further down would not be set yet.
util::clientmetric::Metric& peerPutCounter() {
  static util::clientmetric::Metric* const m = util::clientmetric::NewCounter("peerapi_put");
  return *m;
}

util::clientmetric::Metric& localFilePutCounter() {
  static util::clientmetric::Metric* const m = util::clientmetric::NewCounter("localapi_file_put");
  return *m;
}

bool Registered() { return kRegistered; }

}  // namespace feature::ruzodovu
