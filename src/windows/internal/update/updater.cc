/*
 * Keeps one pending release and the view of it behind mu_, and moves both through check, offer,
 * download and install. Run calls Check on a timer; Check fills release_ and UpdateNow consumes
 * it, with Show, Later and Skip acting on the offer in between. Network and installer work runs
 * with mu_ released, so busy_ marks release_ and the view as taken by UpdateNow for that time.
 * Every change of view goes through setLocked, which hands it to OnChange.
 */
#include "windows/internal/update/updater.h"

#include <sys/stat.h>

#include "atomicfile/atomicfile.h"
#include "base/chan.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/transport.h"
#include "base/json/json.h"
#include "net/lkhttpproxy/lkhttpproxy.h"
#include "windows/internal/update/install.h"

#ifndef LK_UPDATE_FEED_HOST
#define LK_UPDATE_FEED_HOST "dl.ostrel.example"
#endif
#ifndef LK_UPDATE_KEY
#define LK_UPDATE_KEY ""
#endif

namespace windows::internal::update {
namespace {

constexpr base::Duration kCheckLimit = 60 * base::Second;
constexpr base::Duration kDownloadLimit = 30 * base::Minute;
constexpr base::Duration kProgressEvery = 100 * base::Millisecond;

struct saved {
  std::string skip;
  LK_RECORD(saved, LK_FIELD(skip, "skip,omitempty"));
};

// A view of state with its version and message.
View Make(std::string state, std::string version = "", std::string message = "") {
  View v;
  v.State = std::move(state);
  v.Version = std::move(version);
  v.Message = std::move(message);
  return v;
}

}  // namespace

const char* const builtInKey = LK_UPDATE_KEY;

const char* const defaultFeedURL = "https://" LK_UPDATE_FEED_HOST "/updates/windows/feed.json";

std::shared_ptr<base::http::Client> DefaultClient() {
  auto t = std::make_shared<base::http::Transport>();
  t->Proxy = net::lkhttpproxy::ProxyFromEnvironment;
  // These limits cover single phases. A whole transfer is bounded by the contexts made with
  // kCheckLimit and kDownloadLimit.
  t->TLSHandshakeTimeout = 15 * base::Second;
  t->ResponseHeaderTimeout = 30 * base::Second;
  auto c = std::make_shared<base::http::Client>();
  c->Transport = std::move(t);
  return c;
}

std::shared_ptr<base::http::Client> Updater::client() const {
  return Client ? Client : DefaultClient();
}

// OnChange runs under mu_, so views arrive in the order they were set. The callback must not call
// the updater's public methods that lock mu_ themselves.
void Updater::setLocked(View v, bool show) {
  mu_.AssertHeld();
  v.Current = Display(Current);
  view_ = std::move(v);
  if (OnChange) OnChange(view_, show);
}

// release_ must hold a value here. Without a package for Arch, Size stays 0 and drops out of the
// JSON.
View Updater::availableViewLocked(std::string message) const {
  mu_.AssertHeld();
  View v;
  v.State = "available";
  v.Version = Display(release_->Version);
  v.Date = release_->Date;
  v.Notes = release_->Notes;
  v.Message = std::move(message);
  if (auto it = release_->Packages.find(Arch); it != release_->Packages.end()) {
    v.Size = it->second.Size;
  }
  return v;
}

std::string Updater::pendingVersionLocked() const {
  mu_.AssertHeld();
  return release_ ? Display(release_->Version) : "";
}

std::string Updater::load() const {
  if (StatePath.empty()) return "";
  auto data = base::ReadWholeFile(StatePath);
  saved s;
  // A missing, unreadable or malformed file counts as no skipped version.
  if (!data || base::json::Unmarshal(*data, s)) return "";
  return s.skip;
}

void Updater::save(const std::string& version) {
  if (StatePath.empty()) return;
  auto data = base::json::Marshal(saved{version});
  // For "/a/b.json" this creates "/a"; for "/b.json" and "b.json" there is no directory to create.
  if (size_t slash = StatePath.rfind('/'); slash != std::string::npos && slash > 0) {
    base::MkdirAll(StatePath.substr(0, slash), 0700);
  }
  atomicfile::RemoveStaleTemps(StatePath);  // left by a process that died mid-write
  base::Error err = data ? atomicfile::WriteFile(StatePath, *data, 0600) : data.error();
  if (err) Logf("update: %v", err);
}

void Updater::Run(const base::Context& ctx, base::Duration firstDelay, base::Duration interval) {
  {
    std::lock_guard lock(mu_);
    setLocked(Make("idle"), false);
  }
  if (!ParseVersion(Current)) {
    Logf("update: %s is not a release build: no update checks", Current);
    return;
  }
  base::Timer timer = Clock->NewTimer(firstDelay);
  for (;;) {
    bool fired = false;
    // The handler for the ended context does nothing, so fired stays false and the loop ends.
    base::Select(base::Recv(ctx.Done(), [](std::monostate, bool) {}),
                 base::Recv(timer.C(), [&](base::Time, bool) { fired = true; }));
    if (!fired) {
      timer.Stop();
      return;
    }
    Check(ctx, false);
    // The check has returned by now: with a first delay of 15 s, a check of 40 s and an interval
    // of 6 h, the second check starts 6 h 55 s after the timer was made.
    timer.Reset(interval);
  }
}

void Updater::Check(const base::Context& ctx, bool interactive) {
  {
    std::lock_guard lock(mu_);
    if (busy_) {
      // Publishes the running download or installation again instead of fetching; an interactive
      // request also brings it on screen.
      setLocked(view_, interactive);
      return;
    }
    if (interactive) setLocked(Make("checking"), true);
  }
  auto [cctx, cancel] = base::WithTimeout(ctx, kCheckLimit);
  auto rel = fetchFeed(cctx, *client(), FeedURL.empty() ? defaultFeedURL : FeedURL, PublicKey);
  cancel();

  std::lock_guard lock(mu_);
  if (busy_) return;  // an update started meanwhile owns the view
  if (!rel) {
    Logf("update: check: %v", rel.error());
    if (interactive) {
      setLocked(Make("failed", "", "Could not check for updates: " + rel.error().String()), true);
    }
    // release_ stays as it was, so a failed check does not withdraw an earlier offer.
    return;
  }
  bool newer = Compare(rel->Version, Current) == 1 && rel->Packages.contains(Arch);
  // The saved text is the feed's own form, such as "1.2.0-1", not the displayed "1.2.0 (1)", and
  // must match exactly.
  bool skipped = load() == rel->Version;
  if (newer && (interactive || !skipped)) {
    Logf("update: %s is available", rel->Version);
    release_ = std::move(*rel);
    setLocked(availableViewLocked(""), true);
    return;
  }
  // Nothing to offer: not newer, no package for Arch, or skipped. An earlier offer goes too, so
  // Show then does nothing.
  release_.reset();
  if (interactive) {
    setLocked(Make("up-to-date"), true);
  } else {
    setLocked(Make("idle"), false);
  }
}

void Updater::Show() {
  std::lock_guard lock(mu_);
  if (release_ && !busy_) setLocked(availableViewLocked(""), true);
}

void Updater::Later() {
  std::lock_guard lock(mu_);
  if (busy_) return;
  setLocked(Make("idle", pendingVersionLocked()), false);
}

void Updater::Skip() {
  std::lock_guard lock(mu_);
  if (busy_ || !release_) return;
  save(release_->Version);
  release_.reset();
  setLocked(Make("idle"), false);
}

void Updater::Cancel() {
  std::lock_guard lock(mu_);
  // cancel_ is set only while UpdateNow downloads. UpdateNow sees the download end with an error
  // and publishes the outcome itself.
  if (cancel_) cancel_();
}

void Updater::Retry(const base::Context& ctx) {
  bool offered;
  {
    std::lock_guard lock(mu_);
    offered = release_.has_value();
  }
  // Show and Check lock mu_ themselves, so it must be released before either is called.
  if (offered) {
    Show();
  } else {
    Check(ctx, true);
  }
}

void Updater::UpdateNow(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (busy_ || !release_) return;
  auto it = release_->Packages.find(Arch);
  if (it == release_->Packages.end()) {
    setLocked(Make("failed", "", errNoInstaller.String()), true);
    return;
  }
  // Copies, because the download and the installer run read them without mu_.
  const Package pkg = it->second;
  const std::string version = Display(release_->Version);
  // Until this is cleared, Check, Skip and a second UpdateNow leave release_ alone, so it still
  // has a value when the lock is taken again.
  busy_ = true;
  auto [dctx, cancel] = base::WithTimeout(ctx, kDownloadLimit);
  cancel_ = cancel;
  View downloading = availableViewLocked("");
  downloading.State = "downloading";
  setLocked(downloading, true);
  lock.unlock();

  // Reports at most every 100 ms; the last report (done == size) always goes out.
  std::optional<base::Time> last;
  // With reports at 0, 40 and 110 ms, those at 0 and 110 go out. Copying view_ keeps the release's
  // details. The lambda locks mu_, so the download must run without it.
  auto progress = [&](int64_t done, int64_t size) {
    base::Time now = Clock->Now();
    if (last && now.Sub(*last) < kProgressEvery && done < size) return;
    last = now;
    std::lock_guard plock(mu_);
    View v = view_;
    v.Done = done;
    setLocked(std::move(v), false);
  };
  auto bytes = download(dctx, *client(), PublicKey, progress, pkg);

  lock.lock();
  // From here on Cancel does nothing: an installer run is left to finish.
  cancel_ = nullptr;
  if (!bytes) {
    busy_ = false;
    const base::Error& err = bytes.error();
    if (base::Is(err, base::Canceled)) {
      setLocked(availableViewLocked(""), true);
    } else if (base::Is(err, errDownloadSize) || base::Is(err, errDownloadHash) ||
               base::Is(err, errDownloadSignature) || base::Is(err, errFeedInvalid)) {
      Logf("update: %s refused: %v", pkg.URL, err);
      setLocked(Make("failed", version,
                     "The download was refused: " + err.String() + ". Nothing was installed."),
                true);
    } else {
      Logf("update: download %s: %v", pkg.URL, err);
      setLocked(Make("failed", version, "The download failed: " + err.String()), true);
    }
    lock.unlock();
    cancel();
    return;
  }
  View installing = availableViewLocked("");
  installing.State = "installing";
  setLocked(installing, true);
  lock.unlock();

  std::string name = InstallerFileName(pkg.URL);
  auto [code, err] = Install ? Install(*bytes, name)
                             : std::pair<int, base::Error>{0, base::NewError("no installer")};
  Logf("update: msiexec %s: exit %d, %v", name, code, err);

  lock.lock();
  busy_ = false;
  // Tested before the code, because a failed start can come with code 0, as the pair for an unset
  // Install does.
  if (err) {
    setLocked(Make("failed", version, "The installer did not start: " + err.String()), true);
  } else if (code == 0 || code == 3010) {
    // 3010 counts as success like 0. The other outcomes keep release_, so the update can be tried
    // again.
    release_.reset();
    setLocked(Make("idle"), false);
  } else if (code == 1602) {
    setLocked(availableViewLocked("The update was cancelled."), true);
  } else if (code == 1618) {
    setLocked(
        availableViewLocked("Another installation is in progress. Try again when it has finished."),
        true);
  } else {
    setLocked(Make("failed", version,
                   base::Sprintf("The installer stopped with error %d. Its log is "
                                 "update-install.log in %%LocalAppData%%\\Brackwood.",
                                 code)),
              true);
  }
  lock.unlock();
  cancel();
}

}  // namespace windows::internal::update
