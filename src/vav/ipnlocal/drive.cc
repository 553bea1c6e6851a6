// The backend's side of the network drive: this node's shares kept in the preferences and handed
// to the drive server, the share list sent to the clients, the source of peers' drives for the
// local view, the transport that carries drive requests to a peer's peer API, the peer API's
// "/v0/drive" endpoint, and the access log lines of both sides.
#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/defer.h"
#include "base/errno.h"
#include "base/format.h"
#include "base/http/handler.h"
#include "base/http/status.h"
#include "base/net/limit_listener.h"
#include "drive/drive.h"
#include "larkcfg/nodecap/nodecap.h"
#include "larkcfg/peercap/peercap.h"
#include "lkd/lkd.h"
#include "net/lkdial/lkdial.h"
#include "vav/ipnlocal/drive.h"
#include "vav/ipnlocal/hooks.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/peerapi.h"
#include "vav/ipnlocal/profile_manager.h"
#include "xnet/webdav/webdav.h"

namespace ipnlocal {

namespace {

// Returned when the system has no drive server to hand shares to. A missing sharing capability
// does not lead here; the share edits do not check it.
const base::Error& errDriveNotEnabled = base::Sentinel("Zurovuvaz not enabled");

// The system's "file exists" error under its portable text.
class existError final : public base::ErrnoError {
 public:
  existError() : ErrnoError(EEXIST) {}
  // Replaces the text alone; the error still carries EEXIST, so code that looks at the number is
  // unaffected.
  std::string Message() const override { return "file already exists"; }
};
const base::Error& errShareExists = base::Sentinel(base::MakeError<existError>());

// Copies the shares out, so the result stays usable after the caller releases the lock. Null
// entries are skipped, and an invalid view, an unset list and an empty list all give an empty
// vector.
std::vector<vav::Share> sharesOf(const vav::PrefsView& p) {
  std::vector<vav::Share> out;
  if (!p.Valid()) return out;
  if (const auto& ds = p.get()->DriveShares) {
    for (const auto& s : *ds) {
      if (s) out.push_back(*s);
    }
  }
  return out;
}

// Denies when there is no current node or its self view is not valid yet, so both drive features
// stay off until a map has arrived.
bool selfHasCap(const LocalBackend& b, std::string_view cap) {
  auto nb = b.currentNode();
  larkcfg::NodeView self = nb ? nb->Self() : larkcfg::NodeView();
  return self.Valid() && self.HasCap(cap);
}

// Counts the bytes read through a body; the count outlives the body, which its consumer owns.
class requestBodyWrapper final : public base::io::ReadCloser {
 public:
  // The counter is shared because the transport or handler may destroy the body before the log
  // line is written; the creator keeps its own reference and reads the total from that.
  requestBodyWrapper(std::unique_ptr<base::io::ReadCloser> body,
                     std::shared_ptr<std::atomic<int64_t>> bytesRead)
      : body_(std::move(body)), bytesRead_(std::move(bytesRead)) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    auto r = body_->Read(p);
    *bytesRead_ += int64_t(r.n);
    return r;
  }
  base::Error Close() override { return body_->Close(); }

 private:
  std::unique_ptr<base::io::ReadCloser> body_;
  std::shared_ptr<std::atomic<int64_t>> bytesRead_;
};

// The client side's record of one access, logged once when the response body fails or closes.
struct accessRecord {
  types::logger::Logf log;
  bool logVerbose = false;
  std::string method, contentType, fileExtension, shareNodeKey, selfNodeKey;
  int statusCode = 0;
  int64_t contentLength = 0;
  int64_t bytesTx = 0;
  int64_t bytesRx = 0;

  // Verbose records are logged whatever their size. The others, GET and PUT, need a positive
  // content length, so a GET answered with an empty body or one of unknown length (not positive)
  // leaves no line.
  void logAccess(const std::string& err) const {
    if (!log) return;
    if (!logVerbose && contentLength <= 0) return;
    log(std::string(logVerbose ? "[v1] " : "") +
            "larkdrive: access: %s from %s to %s: status-code=%d ext=%q content-type=%q "
            "content-length=%.f tx=%.f rx=%.f err=%q",
        method, selfNodeKey, shareNodeKey, statusCode, fileExtension, contentType,
        roundTraffic(contentLength), roundTraffic(bytesTx), roundTraffic(bytesRx), err);
  }
};

// Counts the bytes of a response body and logs the access when reading fails or the body closes.
class responseBodyWrapper final : public base::io::ReadCloser {
 public:
  responseBodyWrapper(std::unique_ptr<base::io::ReadCloser> body, accessRecord rec)
      : body_(std::move(body)), rec_(std::move(rec)) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    auto r = body_->Read(p);
    // Added before the error is looked at, so that bytes delivered together with a failure are
    // part of the logged total. End of file is the normal end and is left for Close to record.
    rec_.bytesRx += int64_t(r.n);
    if (r.err && r.err != base::io::ErrEOF) rec_.logAccess(r.err.String());
    return r;
  }
  base::Error Close() override {
    base::Error err = body_->Close();
    // Logged after the inner body is closed, so the line carries the error of closing, or an empty
    // text when there was none.
    rec_.logAccess(err ? err.String() : "");
    return err;
  }

 private:
  std::unique_ptr<base::io::ReadCloser> body_;
  accessRecord rec_;
};

// Records the status and body size a handler writes.
class httpResponseWrapper final : public base::http::ResponseWriter {
 public:
  explicit httpResponseWrapper(base::http::ResponseWriter& w) : w_(w) {}
  base::http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    statusCode = code;
    w_.WriteHeader(code);
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    // Counts what the underlying writer accepted, which after a short or failed write is less than
    // what the handler offered.
    auto r = w_.Write(p);
    contentLength += int64_t(r.n);
    return r;
  }
  base::Error Flush() override { return w_.Flush(); }

  int statusCode = 0;  // the last code given to WriteHeader; 0 when none was
  int64_t contentLength = 0;

 private:
  base::http::ResponseWriter& w_;
};

}  // namespace

// Looks at the last path segment alone, with either slash as separator, and takes the text from
// its last dot. "/a.b/file" gives "unknown", "/x/a.tar.gz" gives ".gz" and "/x/.profile" gives
// ".profile". An extension with a quote becomes "removed", since the log line puts the value in
// quotes; spaces are deleted.
std::string parseDriveFileExtensionForLog(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "unknown";
  std::string ext(last.substr(dot));
  if (ext.find('"') != std::string::npos) return "removed";
  ext.erase(std::remove(ext.begin(), ext.end(), ' '), ext.end());
  return ext;
}

// ---- capabilities and the drive server ----

bool LocalBackend::DriveSharingEnabled() const {
  // Decides whether peers are served: without it the peer API endpoint answers 404.
  return selfHasCap(*this, larkcfg::nodecap::kDriveShare);
}

// Decides the local side: without it no peer is offered as a remote and a local drive connection
// is closed at once.
bool LocalBackend::DriveAccessEnabled() const {
  return selfHasCap(*this, larkcfg::nodecap::kDriveAccess);
}

// A missing system, an unset drive server and a null one all come out as null, so callers have one
// check to make.
std::shared_ptr<drive::FileSystemForRemote> LocalBackend::driveForRemote() const {
  if (!sys_) return nullptr;
  auto fs = sys_->DriveForRemote.GetOK();
  return fs ? *fs : nullptr;
}

base::Error LocalBackend::DriveSetServerAddr(const std::string& addr) {
  auto fs = driveForRemote();
  if (!fs) return errDriveNotEnabled;
  fs->SetFileServerAddr(addr);
  return nullptr;
}

// ---- share edits ----

std::vector<vav::Share> LocalBackend::DriveGetShares() {
  std::lock_guard lock(mu_);
  return sharesOf(pm_->CurrentPrefs());
}

// Stores the shares first and hands them to the server second, so a failed save returns with the
// server still on the old list. The server gets the list as read back from the stored preferences,
// not the argument.
base::Error LocalBackend::driveSetSharesLocked(std::vector<vav::Share> shares,
                                               drive::FileSystemForRemote& fs) {
  mu_.AssertHeld();
  auto p = pm_->CurrentPrefs().AsStruct();
  // Without current preferences the edit starts from the defaults.
  if (!p) p = vav::NewPrefs();
  vav::MaskedPrefs edit;
  edit.DriveSharesSet = true;
  // The list is engaged even when shares is empty, so removing the last share puts an empty list
  // in the edit rather than none.
  edit.DriveShares.emplace(shares.begin(), shares.end());
  p->ApplyEdits(edit);
  if (base::Error err = pm_->SetCurrentProfilePrefsNoPermCheck(p->View())) return err;
  fs.SetShares(sharesOf(pm_->CurrentPrefs()));
  return nullptr;
}

// Reads, edits and stores under one hold of mu_, so two edits cannot overwrite each other's
// result. The callback runs with that lock held and must not take it. It works on a copy: when it
// returns an error, the preferences, the server and the clients are left as they were.
base::Error LocalBackend::driveEditShares(
    const std::function<base::Result<std::vector<vav::Share>>(std::vector<vav::Share>)>& edit) {
  {
    std::lock_guard lock(mu_);
    auto fs = driveForRemote();
    if (!fs) return errDriveNotEnabled;
    auto next = edit(sharesOf(pm_->CurrentPrefs()));
    if (!next) return next.error();
    if (base::Error err = driveSetSharesLocked(std::move(*next), *fs)) return err;
  }
  // Called after mu_ is released, because the notification takes its own lock first and mu_
  // second; calling it inside the block would lock mu_ twice.
  driveNotifyCurrentShares(/*onlyWhenSharing=*/false);
  return nullptr;
}

// Adds a share or replaces the one of the same name. The name is normalized before mu_ is taken,
// so a bad name fails without touching anything.
base::Error LocalBackend::DriveSetShare(const vav::Share& in) {
  auto name = drive::NormalizeShareName(in.Name);
  if (!name) return name.error();
  vav::Share share = in;
  share.Name = *name;
  return driveEditShares([&](std::vector<vav::Share> cur) -> base::Result<std::vector<vav::Share>> {
    std::vector<vav::Share> out;
    bool placed = false;
    for (auto& s : cur) {
      // The old entry of this name is dropped and the new one goes in before the first greater
      // name. With a, b, d and a new b: a is kept, b is skipped, and at d the new b is written
      // ahead of it.
      if (s.Name == share.Name) continue;
      if (!placed && s.Name > share.Name) {
        out.push_back(share);
        placed = true;
      }
      out.push_back(std::move(s));
    }
    // Reached without a place when no name is greater, which includes an empty list.
    if (!placed) out.push_back(share);
    return out;
  });
}

// The new name is normalized, while the old one is compared as given and so has to be in its
// stored form.
base::Error LocalBackend::DriveRenameShare(const std::string& oldName, const std::string& newName) {
  auto name = drive::NormalizeShareName(newName);
  if (!name) return name.error();
  return driveEditShares([&](std::vector<vav::Share> cur) -> base::Result<std::vector<vav::Share>> {
    bool found = false;
    for (auto& s : cur) {
      // Tested before the match on the old name, so renaming a share to its present name also
      // reports that it exists. With a and b, renaming a to b changes a in the copy, then meets b
      // and fails; the changed copy is thrown away.
      if (s.Name == *name) return base::Unexpected(errShareExists);
      if (s.Name == oldName) {
        s.Name = *name;
        found = true;
      }
    }
    if (!found) return base::Unexpected(vav::ErrNotExist);
    // The new name may belong elsewhere in the list, and DriveSetShare finds its insertion point
    // by relying on sorted names.
    std::stable_sort(cur.begin(), cur.end(), [](const vav::Share& a, const vav::Share& b) {
      return drive::CompareShares(&a, &b) < 0;
    });
    return cur;
  });
}

base::Error LocalBackend::DriveRemoveShare(const std::string& name) {
  return driveEditShares([&](std::vector<vav::Share> cur) -> base::Result<std::vector<vav::Share>> {
    auto it =
        std::find_if(cur.begin(), cur.end(), [&](const vav::Share& s) { return s.Name == name; });
    if (it == cur.end()) return base::Unexpected(vav::ErrNotExist);
    cur.erase(it);
    return cur;
  });
}

// ---- share notifications ----

void LocalBackend::driveNotifyShares(const std::vector<vav::Share>& shares) {
  std::lock_guard lock(lastNotifiedDriveSharesMu_);
  driveNotifySharesLocked(shares);
}

// Sends the list unless it equals the last one sent, compared position by position, so a different
// order counts as a change. Before the first notification there is nothing to compare with, and
// even an empty list goes out. SendNotify takes mu_, so the caller must not hold it.
void LocalBackend::driveNotifySharesLocked(const std::vector<vav::Share>& shares) {
  lastNotifiedDriveSharesMu_.AssertHeld();
  if (const auto& last = lastNotifiedDriveShares_; last && last->size() == shares.size()) {
    bool same = true;
    for (size_t i = 0; i < shares.size() && same; ++i) {
      same = drive::ShareViewsEqual(&(*last)[i], &shares[i]);
    }
    if (same) return;
  }
  lastNotifiedDriveShares_ = std::make_shared<const std::vector<vav::Share>>(shares);
  vav::Notify n;
  n.DriveShares = shares;
  SendNotify(n);
}

// With onlyWhenSharing, a node that lacks the sharing capability sends an empty list, which clears
// what clients showed before. After an edit the stored list is sent regardless of the capability.
void LocalBackend::driveNotifyCurrentShares(bool onlyWhenSharing) {
  // The list is read while the notification lock is held, so that of two notifications the
  // later one carries the later list: clients never keep a list older than the stored one.
  std::lock_guard lock(lastNotifiedDriveSharesMu_);
  std::vector<vav::Share> shares;
  {
    // This inner scope ends before the list is sent, because sending takes mu_ again. The order is
    // the notification lock, then mu_; taking them the other way round could deadlock.
    std::lock_guard l(mu_);
    if (!onlyWhenSharing || DriveSharingEnabledLocked()) shares = sharesOf(pm_->CurrentPrefs());
  }
  driveNotifySharesLocked(shares);
}

// The task carries no list with it: it reads the shares when it runs, so edits made in the
// meantime are included.
void LocalBackend::driveNotifyCurrentSharesLocked() {
  mu_.AssertHeld();
  // Sending takes mu_, which the caller holds.
  goTracker_.Go([this] { driveNotifyCurrentShares(/*onlyWhenSharing=*/true); });
}

// ---- the source of peers' drives ----

namespace {

// Wraps the transport to a peer's API and arranges for one access record per response. Error
// statuses are logged here, other responses by their body wrapper, and a request that got no
// response returns its error unlogged. The backend is held by plain pointer and must outlive the
// transport.
class driveTransport final : public base::http::RoundTripper {
 public:
  driveTransport(LocalBackend* b, std::shared_ptr<base::http::RoundTripper> tr)
      : b_(b), tr_(std::move(tr)) {}

  base::Result<base::http::Response> RoundTrip(base::http::Request& req) override {
    // The peer API refuses requests that carry them.
    req.Header.Del("Origin");
    req.Header.Del("Referer");
    auto bytesTx = std::make_shared<std::atomic<int64_t>>(0);
    if (req.Body) req.Body = std::make_unique<requestBodyWrapper>(std::move(req.Body), bytesTx);
    auto resp = tr_->RoundTrip(req);
    if (!resp) return resp;

    accessRecord rec;
    rec.log = b_->Logf();
    rec.method = req.Method;
    // Requests that carry file contents get ordinary log lines; the rest, such as directory
    // listings, are marked verbose.
    rec.logVerbose = req.Method != "GET" && req.Method != "PUT";
    rec.contentType = req.Header.Get("Content-Type");
    if (rec.contentType.empty()) rec.contentType = "unknown";
    rec.selfNodeKey = b_->NodeKey().ShortString();
    rec.shareNodeKey = "unknown";
    // The host has to be a literal address with a port to be looked up; with a host name, or an
    // address WhoIs does not know, the key stays "unknown".
    if (auto ap = base::netip::ParseAddrPort(req.URL.Host)) {
      if (auto who = b_->WhoIs("tcp", *ap)) rec.shareNodeKey = who->first->Key.ShortString();
    }
    rec.fileExtension = parseDriveFileExtensionForLog(req.URL.Path);
    rec.statusCode = resp->StatusCode;
    rec.contentLength = resp->ContentLength;
    // A snapshot taken when the response arrives; request bytes read after that are not in the
    // logged figure.
    rec.bytesTx = bytesTx->load();
    // The body of an error response is handed on unwrapped, so its line shows rx as 0.
    if (resp->StatusCode >= 400) {
      rec.logAccess("");
      return resp;
    }
    resp->Body = std::make_unique<responseBodyWrapper>(std::move(resp->Body), std::move(rec));
    return resp;
  }
  void CloseIdleConnections() override { tr_->CloseIdleConnections(); }

 private:
  LocalBackend* b_;
  std::shared_ptr<base::http::RoundTripper> tr_;
};

}  // namespace

class driveRemoteSource final : public drive::RemoteSource {
 public:
  explicit driveRemoteSource(LocalBackend* b) : b_(b) {}

  uint64_t Generation() override { return b_->driveGen_.load(); }

  std::string Domain() override {
    auto nm = b_->NetMapNoPeers();
    return nm ? nm->Domain : std::string();
  }

  std::shared_ptr<base::http::RoundTripper> Transport() override {
    std::shared_ptr<base::http::RoundTripper> tr;
    if (b_->dialer_) {
      if (auto c = b_->dialer_->PeerAPIHTTPClient()) tr = c->Transport;
    }
    // Without a dialer, or when its client has no transport of its own, the default transport is
    // used. Both are wrapped, so headers are removed and accesses logged either way.
    if (!tr) tr = base::http::DefaultTransport();
    return std::make_shared<driveTransport>(b_, std::move(tr));
  }

  // Walks a snapshot of the peers and stops when visit returns false. Availability is not checked
  // here: a remote is visited for an offline peer too, and its Available callback gives the answer
  // when asked.
  void Remotes(const std::function<bool(const drive::Remote&)>& visit) override {
    if (!b_->DriveAccessEnabled()) return;
    auto nb = b_->currentNode();
    if (!nb) return;
    const std::vector<larkcfg::NodeView> peers = nb->Peers();
    LocalBackend* b = b_;
    b->Logf()("[v1] larkdrive: building drive remotes from %d peers", peers.size());
    for (const larkcfg::NodeView& peer : peers) {
      drive::Remote r;
      r.Name = peer->ComputedName;
      // The callbacks capture by value, so they keep the node and the peer's view alive after this
      // walk ends. This one uses the node the list was built from.
      r.URL = [b, nb, peer] {
        const std::string url = nb->PeerAPIBase(peer) + "/" + "v0/drive";
        b->Logf()("[v2] larkdrive: url for peer %s (%s): %s", peer->Key.ShortString(),
                  peer->ComputedName, url);
        return url;
      };
      // Looks the peer up again by ID in the node that is current at the time of the call, so a
      // peer that has left, gone offline or lost its grant since the walk is noticed. The checks
      // stop at the first failure, and that reason is logged.
      r.Available = [b, peer] {
        const std::string key = peer->Key.ShortString();
        const std::string& name = peer->ComputedName;
        auto cur = b->currentNode();
        auto n = cur ? cur->NodeByID(peer->ID) : std::nullopt;
        auto say = [&](std::string_view what, bool v) {
          b->Logf()("[v2] larkdrive: peer %s (%s, id=%v) " + std::string(what), key, name,
                    peer->ID);
          return v;
        };
        if (!n) return say("not found", false);
        // A peer whose online state is unknown counts as offline.
        if (!(*n)->Online.value_or(false)) return say("offline", false);
        if (cur->PeerAPIBase(*n).empty()) return say("PeerAPI unreachable", false);
        if (cur->PeerHasCap(*n, larkcfg::peercap::kDriveSharer)) return say("available", true);
        return say("not allowed to share", false);
      };
      if (!visit(r)) return;
    }
  }

 private:
  LocalBackend* b_;
};

// ---- the peer API endpoint ----

namespace {

// A whole tree's PROPFIND is a long walk on the file server, which sees every peer as this
// daemon: the bound per peer is kept here, so that one peer's walks leave the others room.
constexpr int kMaxDeepListingsPerPeer = 4;

base::net::ConnLimiter& deepListingsPerPeer() {
  // Never destroyed: a request may outlive static teardown.
  static auto* l = new base::net::ConnLimiter({.PerClient = kMaxDeepListingsPerPeer, .Total = 0});
  return *l;
}

// A PROPFIND of infinite depth (the depth a PROPFIND without the header has), read as the file
// server reads it.
bool deepListing(const base::http::Request& r) {
  if (r.Method != "PROPFIND") return false;
  const std::string d = r.Header.Get("Depth");
  return d.empty() || xnet::webdav::ParseDepth(d) == xnet::webdav::kDepthInfinity;
}

// The checks run in a fixed order before the request body is touched: this node may share (404),
// the peer holds the drive capability (403), its permissions parse (500), and a drive server
// exists (404). Serving then runs with the permissions parsed here.
void handleServeDrive(PeerAPIHandler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  LocalBackend& b = h.LocalBackend();
  const types::logger::Logf& logf = h.Logf();
  const std::string peerKey = h.Peer().Valid() ? h.Peer()->Key.ShortString() : "unknown";
  b.Logf()("[v1] peerapi: zurovuvaz: got %s request from %s", r.Method, peerKey);
  if (!b.DriveSharingEnabled()) {
    logf("zurovuvaz: not enabled");
    base::http::Error(w, "zurovuvaz not enabled", base::http::StatusNotFound);
    return;
  }
  const larkcfg::PeerCapMap caps = h.PeerCaps();
  auto cap = caps.find(larkcfg::nodecap::kCapDrive);
  if (cap == caps.end()) {
    logf("zurovuvaz: not permitted");
    base::http::Error(w, "zurovuvaz not permitted", base::http::StatusForbidden);
    return;
  }
  // A capability granted without values is parsed as an empty list.
  auto perms = drive::ParsePermissions(cap->second.value_or(std::vector<larkcfg::RawMessage>{}));
  if (!perms) {
    logf("zurovuvaz: error parsing permissions: %v", perms.error());
    base::http::Error(w, perms.error().String(), base::http::StatusInternalServerError);
    return;
  }
  auto fs = b.driveForRemote();
  if (!fs) {
    logf("zurovuvaz: not supported on platform");
    base::http::Error(w, "zurovuvaz not supported on platform", base::http::StatusNotFound);
    return;
  }

  // From here on responses go through wr, so that the access line sees their status and size. The
  // refusals above write to w directly and have their own log lines.
  httpResponseWrapper wr(w);
  auto bytesRead = std::make_shared<std::atomic<int64_t>>(0);
  if (r.Body) r.Body = std::make_unique<requestBodyWrapper>(std::move(r.Body), bytesRead);
  // The dispatcher matched "/v0/drive" as a whole segment.
  if (r.URL.Path.starts_with("/v0/drive"))
    r.URL.Path.erase(0, std::string_view("/v0/drive").size());
  const std::string selfKey = h.Self().Valid() ? h.Self()->Key.ShortString() : "unknown";
  // Logged on every way out of serving.
  base::Defer logShare([&] {
    // A 304 answer is left out of the log. If the handler never calls WriteHeader, the line shows
    // status 0.
    if (wr.statusCode == base::http::StatusNotModified) return;
    std::string ct = wr.Header().Get("Content-Type");
    if (ct.empty()) ct = "unknown";
    const bool verbose = r.Method != "GET" && r.Method != "PUT";
    b.Logf()(std::string(verbose ? "[v1] " : "") +
                 "peerapi: zurovuvaz: share: %s from %s to %s: status-code=%d ext=%q "
                 "content-type=%q tx=%.f rx=%.f",
             r.Method, peerKey, selfKey, wr.statusCode, parseDriveFileExtensionForLog(r.URL.Path),
             ct, roundTraffic(wr.contentLength), roundTraffic(bytesRead->load()));
  });
  // Stays empty for requests that take no listing slot; the release below relies on that to know
  // whether there is one to give back.
  std::string walker;
  if (deepListing(r)) {
    // The full key, not the shortened one used in logs, so two peers cannot share a count because
    // of a common prefix. Requests without a valid peer share one count.
    walker = h.Peer().Valid() ? h.Peer()->Key.String() : "unknown";
    // With four deep listings of a peer running, its fifth gets a 503 and is told to retry after a
    // second. This return comes before the release is set up, so a slot that was not acquired is
    // not given back.
    if (!deepListingsPerPeer().Acquire(walker)) {
      wr.Header().Set("Retry-After", "1");
      base::http::Error(wr, "too many infinite-depth listings from one peer",
                        base::http::StatusServiceUnavailable);
      return;
    }
  }
  base::Defer release([&] {
    if (!walker.empty()) deepListingsPerPeer().Release(walker);
  });
  // By now the endpoint's prefix is gone from the path: "/v0/drive/docs/a.txt" reaches the file
  // server as "/docs/a.txt". When it returns, the slot is released first and the access logged
  // after, in reverse order of declaration.
  fs->ServeHTTPWithPerms(*perms, wr, r);
}

// The value has no use of its own; initializing it registers the endpoint and the hooks during
// static initialization.
[[maybe_unused]] const bool kDriveHooks = [] {
  registerPeerAPIPrefix("/v0/drive", handleServeDrive);
  HookSetNetMapDrive.Set([](LocalBackend& b) { b.driveNotifyCurrentSharesLocked(); });
  HookInstallDriveRemoteSource.Set([](LocalBackend& b) {
    if (!b.Sys()) return;
    // The local file system may be unset or null, and then no source is installed.
    if (auto fs = b.Sys()->DriveForLocal.GetOK(); fs && *fs) {
      (*fs)->SetRemoteSource(std::make_shared<driveRemoteSource>(&b));
    }
  });
  return true;
}();

}  // namespace

// Takes over the connection: it is closed here when there is no local drive or access is not
// granted, and otherwise passed on to the file system.
base::Error LocalBackend::handleDriveConn(std::unique_ptr<base::net::Conn> c) {
  std::shared_ptr<drive::FileSystemForLocal> fs;
  if (sys_) {
    if (auto f = sys_->DriveForLocal.GetOK()) fs = *f;
  }
  if (!fs || !DriveAccessEnabled()) return c->Close();
  // Read before the call, because the same call moves c away and the order in which arguments are
  // evaluated is not fixed.
  const base::net::Addr remote = c->RemoteAddr();
  return fs->HandleConn(std::move(c), remote);
}

}  // namespace ipnlocal
