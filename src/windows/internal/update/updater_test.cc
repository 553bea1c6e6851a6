/*
 * Drives an Updater against a local update server and compares the views it publishes, its log
 * lines, its saved state and what reaches the installer. The suite publishes one feed per
 * situation once, and each test picks a feed by address and gets a fresh updater with its own
 * state directory. Recorder collects the views, and a fake Install returns a result the test sets,
 * except in the last test, which runs InstallMSI. Tests of time use a fake clock, and those that
 * need an operation in progress run it on a second thread.
 */
#include "windows/internal/update/updater.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "testing/tmpdir.h"
#include "testing/updateserver/updateserver.h"
#include "windows/internal/update/install.h"
#include "windows/internal/update/testutil_test.h"

namespace windows::internal::update {
namespace {

using testing::updateserver::Route;
using testing::updateserver::Server;
using testutil::ReadFile;

// The views an Updater published, in order.
class Recorder {
 public:
  // The updater calls this with its own mutex held, possibly on another thread than the test's. It
  // takes just the recorder's mutex and never calls the updater, so the two locks cannot deadlock.
  void operator()(const View& v, bool show) {
    std::lock_guard lock(mu_);
    views_.emplace_back(v, show);
    cv_.notify_all();
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return views_.size();
  }
  std::pair<View, bool> At(size_t i) {
    std::lock_guard lock(mu_);
    return views_.at(i);
  }
  // Before the first view this gives an empty State and false, so a polling test can call it at
  // any time.
  std::pair<View, bool> Last() {
    std::lock_guard lock(mu_);
    return views_.empty() ? std::pair<View, bool>{} : views_.back();
  }
  std::vector<std::pair<View, bool>> Since(size_t from) {
    std::lock_guard lock(mu_);
    // The start is clamped, so an index past the end gives an empty list.
    return {views_.begin() + std::min(from, views_.size()), views_.end()};
  }
  // Waits (up to 10 s) for a view of state at index from or later; its index.
  std::optional<size_t> WaitFor(const std::string& state, size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<size_t> at;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (size_t i = from; i < views_.size(); ++i) {
        // Assigning and then asking has_value gives true even for index 0, which would be false as
        // a plain number. If the wait times out, at stays empty.
        if (views_[i].first.State == state) return (at = i).has_value();
      }
      return false;
    });
    return at;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<View, bool>> views_;
};

// The server, its feeds and the package are shared by the suite, since they do not change between
// tests. The updater, its recorder, logs and state directory are new for each test.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sd_ = new testutil::ServerDir("updater");
    srv_ = sd_->Get();
    ASSERT_TRUE(srv_) << sd_->Error();
    pkg_ = new std::string(600 << 10, '\0');
    // The i / 7 term keeps the content from repeating every 256 bytes: byte 0 is 0 and byte 256 is
    // 7936 + 36, which is 36 as a byte. Data put in the wrong place would therefore show in a
    // comparison.
    for (size_t i = 0; i < pkg_->size(); ++i) (*pkg_)[i] = char(i * 31 + i / 7);
    // The address carries a query, as signed download links do.
    std::string url = srv_->Publish("/pkg/pkg.msi", *pkg_) + "?sig=abc%2Fdef&exp=1";
    std::string good = srv_->PackageJSON(url, *pkg_);
    auto feed = [](const std::string& path, const std::string& version,
                   std::map<std::string, std::string> pkgs) {
      srv_->Publish(path, srv_->Feed(Server::Release(version, {"Faster.", "Safer."}, pkgs)));
    };
    feed("/newer.json", "1.2.0-1", {{"amd64", good}});
    // The same version as u_.Current in SetUp, so a check must not offer it.
    feed("/same.json", "1.1.0-3", {{"amd64", good}});
    feed("/noamd64.json", "1.2.0-1", {{"arm64", good}});
    // Size and signature fit the package and the hash alone is wrong, so the refusal can come from
    // no other test.
    feed("/badhash.json", "1.2.0-1",
         {{"amd64", Server::PackageJSON(url, int64_t(pkg_->size()), std::string(64, 'a'),
                                        srv_->Sign(*pkg_))}});
    // Nothing is published at this address, so the feed is good and the download itself gets a
    // 404.
    feed("/pkg404.json", "1.2.0-1",
         {{"amd64", srv_->PackageJSON(srv_->URL() + "/none.msi", *pkg_)}});
    // Both feeds describe the true package, while the routes serve a body of another length.
    Route shortR = Route::Short(*pkg_, 1), longR = Route::Long(*pkg_, "x");
    std::string shortURL = srv_->Publish("/pkg/short.msi", shortR);
    std::string longURL = srv_->Publish("/pkg/long.msi", longR);
    feed("/short.json", "1.2.0-1", {{"amd64", srv_->PackageJSON(shortURL, *pkg_)}});
    feed("/long.json", "1.2.0-1", {{"amd64", srv_->PackageJSON(longURL, *pkg_)}});
    // Size and hash are right here, which leaves the signature as the one reason to refuse the
    // package.
    feed("/foreign.json", "1.2.0-1",
         {{"amd64", Server::PackageJSON(url, int64_t(pkg_->size()), srv_->Sha256(*pkg_),
                                        srv_->Sign(*pkg_, true))}});
    // The body starts and then stops coming, which holds UpdateNow in its download until the test
    // cancels it.
    Route stall = Route::Stalled(*pkg_, 100000);
    std::string stallURL = srv_->Publish("/pkg/stall.msi", stall);
    feed("/stall.json", "1.2.0-1", {{"amd64", srv_->PackageJSON(stallURL, *pkg_)}});
    // A signature over other text than the feed, so the feed itself is refused before its release
    // is looked at.
    srv_->Publish("/badsig.json",
                  Server::FeedWithSignature(Server::Release("1.2.0-1", {}, {{"amd64", good}}),
                                            srv_->Sign("other")));
  }
  static void TearDownTestSuite() {
    // srv_ was obtained from sd_ and is not deleted separately.
    delete sd_;
    delete pkg_;
  }

  void SetUp() override {
    testing::TmpName tmpl("updater-state-XXXXXX");
    // mkdtemp writes the chosen name into the template, so the path is taken from it afterwards.
    ASSERT_TRUE(mkdtemp(tmpl));
    stateDir_ = tmpl;
    // With a client set, the updater does not fall back to DefaultClient, whose proxy comes from
    // the environment.
    auto client = std::make_shared<base::http::Client>();
    client->Transport = srv_->ClientTransport();
    u_.Current = "1.1.0-3";
    u_.PublicKey = *Key(srv_->PublicKey());
    u_.Client = client;
    u_.FeedURL = srv_->URL() + "/newer.json";
    // The Brackwood directory does not exist yet, so saving has to create it.
    u_.StatePath = stateDir_ + "/Brackwood/update.json";
    // A reference, because std::function needs a copyable target and the recorder holds a mutex.
    u_.OnChange = std::ref(rec_);
    u_.Logf = [this](std::string_view format, std::span<const types::logger::Arg> args) {
      std::lock_guard lock(logMu_);
      logs_.push_back(types::logger::FormatLine(format, args));
    };
    u_.Install = [this](std::span<const uint8_t> bytes, std::string_view name) {
      // The bytes are copied because the span refers to a buffer that UpdateNow frees when it
      // returns.
      installs_.emplace_back(std::string(bytes.begin(), bytes.end()), std::string(name));
      return installResult_;
    };
  }
  void TearDown() override { std::filesystem::remove_all(stateDir_); }

  // The server is shared, so the count includes earlier tests. Tests take a number first and
  // compare the difference. Failed requests count too, if their path ends in .json.
  size_t FeedRequests() const {
    size_t n = 0;
    for (const auto& r : srv_->Requests()) n += r.path.ends_with(".json");
    return n;
  }
  std::string Logs() {
    std::lock_guard lock(logMu_);
    std::string out;
    for (const auto& l : logs_) out += l + "\n";
    return out;
  }
  void Feed(const std::string& path) { u_.FeedURL = srv_->URL() + path; }

  static inline testutil::ServerDir* sd_;
  static inline Server* srv_;
  static inline std::string* pkg_;
  std::string stateDir_;
  Updater u_;
  Recorder rec_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
  std::vector<std::pair<std::string, std::string>> installs_;
  // The default stands for an installer that started and ended with exit code 0.
  std::pair<int, base::Error> installResult_{0, nullptr};
};

// Runs a table of checks through one updater, crossing feed content with interactive or scheduled,
// a skipped version and the running version. The release of one case may still be pending in the
// next, which also shows that a check's result does not depend on it.
TEST_F(UpdaterTest, ChecksOfferOnlyNewerReleasesForThisPC) {
  struct Case {
    const char* name;
    const char* feed;
    bool interactive;
    bool skipped;
    const char* current;
    std::string state;  // "" : no view at all
    bool show;
    std::string message;
  } cases[] = {
      {"newer, interactive", "/newer.json", true, false, "1.1.0-3", "available", true, ""},
      {"newer, scheduled", "/newer.json", false, false, "1.1.0-3", "available", true, ""},
      {"skipped, scheduled", "/newer.json", false, true, "1.1.0-3", "idle", false, ""},
      {"skipped, interactive", "/newer.json", true, true, "1.1.0-3", "available", true, ""},
      {"same, interactive", "/same.json", true, false, "1.1.0-3", "up-to-date", true, ""},
      {"same, scheduled", "/same.json", false, false, "1.1.0-3", "idle", false, ""},
      {"no amd64 package", "/noamd64.json", true, false, "1.1.0-3", "up-to-date", true, ""},
      {"not a release build", "/newer.json", true, false, "dev", "available", true, ""},
      {"bad signature, interactive", "/badsig.json", true, false, "1.1.0-3", "failed", true,
       "Could not check for updates: the update feed is not signed with the Ostrel update key"},
      {"bad signature, scheduled", "/badsig.json", false, false, "1.1.0-3", "", false, ""},
      {"404, interactive", "/none.json", true, false, "1.1.0-3", "failed", true,
       "Could not check for updates: update feed: 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A recorder for each case, so that front() is the first view of this check.
    Recorder rec;
    u_.OnChange = std::ref(rec);
    u_.Current = c.current;
    Feed(c.feed);
    // Removes what an earlier case saved; otherwise the skipped version would hide the offer in
    // later scheduled cases.
    std::filesystem::remove_all(stateDir_ + "/Brackwood");
    if (c.skipped) {
      std::filesystem::create_directories(stateDir_ + "/Brackwood");
      testutil::WriteFile(u_.StatePath, R"({"skip":"1.2.0-1"})");
    }
    u_.Check(base::Background(), c.interactive);
    auto views = rec.Since(0);
    // A scheduled check that fails is logged and publishes nothing, so there is no last view to
    // compare.
    if (c.state.empty()) {
      EXPECT_TRUE(views.empty());
      continue;
    }
    ASSERT_FALSE(views.empty());
    if (c.interactive) {
      EXPECT_EQ(views.front().first.State, "checking");
    }
    const auto& [v, show] = views.back();
    EXPECT_EQ(v.State, c.state);
    EXPECT_EQ(show, c.show);
    EXPECT_EQ(v.Message, c.message);
    // Views carry the displayed form, "1.1.0 (3)" for "1.1.0-3". A text that is no version, such
    // as "dev", passes through unchanged.
    EXPECT_EQ(v.Current, std::string(c.current) == "dev" ? "dev" : "1.1.0 (3)");
    if (c.state == "available") {
      EXPECT_EQ(v.Version, "1.2.0 (1)");
      EXPECT_EQ(v.Date, "2026-12-01");
      EXPECT_EQ(v.Notes, (std::vector<std::string>{"Faster.", "Safer."}));
      EXPECT_EQ(v.Size, int64_t(pkg_->size()));
    } else {
      // The "idle", "up-to-date" and "failed" views of a check name no version, even if an earlier
      // case left a release pending.
      EXPECT_EQ(v.Version, "");
    }
  }
  // Log lines use the feed's form of the version, not the displayed one.
  EXPECT_NE(Logs().find("update: 1.2.0-1 is available"), std::string::npos);
  EXPECT_NE(Logs().find("update: check: the update feed is not signed"), std::string::npos);
  for (const auto& r : srv_->Requests()) {
    if (r.path.ends_with(".json")) {
      EXPECT_EQ(r.cacheControl, "no-cache");
    }
  }
}

// Follows one offer through being put aside, shown, skipped and fetched again. The steps build on
// each other: each expects the pending release and the state file as the step before left them.
TEST_F(UpdaterTest, LaterSkipShowAndRetry) {
  u_.Check(base::Background(), true);
  ASSERT_EQ(rec_.Last().first.State, "available");

  u_.Later();
  EXPECT_EQ(rec_.Last().first.State, "idle");
  // The version in an "idle" view tells the pages that an offer is still pending; after Skip it is
  // empty.
  EXPECT_EQ(rec_.Last().first.Version, "1.2.0 (1)");
  EXPECT_FALSE(rec_.Last().second);
  u_.Show();
  EXPECT_EQ(rec_.Last().first.State, "available");
  EXPECT_TRUE(rec_.Last().second);

  // The JSON the pages receive leaves empty fields out.
  auto idle = base::json::Marshal(View{"idle", "1.1.0 (3)", "", "", {}, 0, 0, ""});
  // State and Current are written even when empty, the other fields are left out when empty or 0.
  EXPECT_EQ(*idle, R"j({"state":"idle","current":"1.1.0 (3)"})j");

  u_.Skip();
  EXPECT_EQ(rec_.Last().first.State, "idle");
  EXPECT_EQ(rec_.Last().first.Version, "");
  // The file holds the feed's form of the version, since Check compares it with the feed's text.
  EXPECT_EQ(ReadFile(u_.StatePath), R"({"skip":"1.2.0-1"})");
  struct stat st;
  ASSERT_EQ(stat(u_.StatePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(stat((stateDir_ + "/Brackwood").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // With nothing on offer, Skip and Show do nothing, and nothing more is written.
  std::filesystem::remove(u_.StatePath);
  size_t n = rec_.Size();
  u_.Skip();
  u_.Show();
  EXPECT_EQ(rec_.Size(), n);
  EXPECT_FALSE(std::filesystem::exists(u_.StatePath));

  // Retry with nothing on offer checks again; with an offer it only shows it.
  u_.Retry(base::Background());
  // n was the number of views before Retry, so index n is the first one it caused.
  EXPECT_EQ(rec_.At(n).first.State, "checking");
  EXPECT_EQ(rec_.Last().first.State, "available");
  size_t fetched = FeedRequests();
  // A failed interactive check keeps the offer, which Retry then shows without a check.
  Feed("/none.json");
  u_.Check(base::Background(), true);
  EXPECT_EQ(rec_.Last().first.State, "failed");
  EXPECT_EQ(rec_.Last().first.Version, "");
  u_.Retry(base::Background());
  EXPECT_EQ(rec_.Last().first.State, "available");
  // The one request is the failed check of /none.json; Retry added none.
  EXPECT_EQ(FeedRequests(), fetched + 1);
  // Later from "failed" keeps the version of the offer.
  u_.Check(base::Background(), true);
  u_.Later();
  EXPECT_EQ(rec_.Last().first.State, "idle");
  EXPECT_EQ(rec_.Last().first.Version, "1.2.0 (1)");
}

// Steps Run through three scheduled checks by moving a fake clock. Before each move it waits until
// the timer is armed, because an advance made earlier would not count towards the delay.
TEST_F(UpdaterTest, ScheduleOnAFakeClock) {
  base::FakeClock clock;
  u_.Clock = &clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread run([&, ctx = ctx] { u_.Run(ctx, 15 * base::Second, 6 * base::Hour); });
  ASSERT_TRUE(rec_.WaitFor("idle"));
  EXPECT_FALSE(rec_.At(0).second);
  ASSERT_TRUE(clock.BlockUntil(1));
  size_t before = FeedRequests();
  // One nanosecond short of the first delay, so nothing may be due yet.
  clock.Advance(15 * base::Second - base::Nanosecond);
  EXPECT_EQ(FeedRequests(), before);
  clock.Advance(base::Nanosecond);
  auto offered = rec_.WaitFor("available");
  ASSERT_TRUE(offered);
  EXPECT_TRUE(rec_.At(*offered).second);
  EXPECT_EQ(FeedRequests(), before + 1);

  // Put aside, the offer comes back (on screen) with the next scheduled check, 6 h later.
  ASSERT_TRUE(clock.BlockUntil(1));
  u_.Later();
  size_t later = rec_.Size();
  clock.Advance(6 * base::Hour - base::Second);
  EXPECT_EQ(FeedRequests(), before + 1);
  clock.Advance(base::Second);
  // Searching from later skips the first offer, which is still in the list.
  auto again = rec_.WaitFor("available", later);
  ASSERT_TRUE(again);
  EXPECT_TRUE(rec_.At(*again).second);

  // A scheduled check that finds a skipped version drops the offer.
  ASSERT_TRUE(clock.BlockUntil(1));
  u_.Skip();
  size_t skipped = rec_.Size();
  clock.Advance(6 * base::Hour);
  // The third request: one for each check so far. A request is counted before its view is
  // published, so the wait for the armed timer below is what proves that the check has ended.
  ASSERT_TRUE(testutil::Eventually([&] { return FeedRequests() == before + 3; }));
  ASSERT_TRUE(clock.BlockUntil(1));
  auto views = rec_.Since(skipped);
  // The single view is the one from the scheduled check, as the count was taken after Skip had
  // published its own.
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].first.State, "idle");
  EXPECT_FALSE(views[0].second);

  // Run waits on the context as well as the timer, so this ends it without moving the clock.
  cancel();
  run.join();
}

TEST_F(UpdaterTest, NoScheduleForABuildWithoutAVersion) {
  base::FakeClock clock;
  u_.Clock = &clock;
  u_.Current = "dev";
  // Runs on the test's own thread with a context that never ends, so a Run that did start its
  // schedule would hang here.
  u_.Run(base::Background(), 15 * base::Second, 6 * base::Hour);  // returns at once
  EXPECT_EQ(clock.Armed(), 0u);
  EXPECT_EQ(rec_.Last().first.State, "idle");
  EXPECT_EQ(rec_.Last().first.Current, "dev");
  EXPECT_NE(Logs().find("update: dev is not a release build: no update checks"), std::string::npos);
}

// Sends each installer result through a whole check and update. It compares the final view and
// whether the release is still pending afterwards.
TEST_F(UpdaterTest, InstallerOutcomes) {
  struct Case {
    std::pair<int, base::Error> result;
    std::string state;
    bool show;
    std::string message;
    // Whether Show can bring the release back after the installer has ended.
    bool offered;
  } cases[] = {
      {{0, nullptr}, "idle", false, "", false},
      {{3010, nullptr}, "idle", false, "", false},
      {{1602, nullptr}, "available", true, "The update was cancelled.", true},
      {{1618, nullptr},
       "available",
       true,
       "Another installation is in progress. Try again when it has finished.",
       true},
      {{1603, nullptr},
       "failed",
       true,
       "The installer stopped with error 1603. Its log is update-install.log in "
       "%LocalAppData%\\Brackwood.",
       true},
      {{0, base::NewError("The system cannot find the file specified.")},
       "failed",
       true,
       "The installer did not start: The system cannot find the file specified.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.first);
    installs_.clear();
    installResult_ = c.result;
    // Checks again for each case, since a successful one drops the release. u_.Current stays at
    // the old version, so the feed is still newer.
    u_.Check(base::Background(), true);
    size_t from = rec_.Size();
    u_.UpdateNow(base::Background());
    auto views = rec_.Since(from);
    // At least "downloading", one progress report, "installing" and the result.
    ASSERT_GE(views.size(), 4u);
    EXPECT_EQ(views.front().first.State, "downloading");
    EXPECT_TRUE(views.front().second);
    EXPECT_EQ(views.front().first.Done, 0);
    EXPECT_EQ(views[views.size() - 2].first.State, "installing");
    EXPECT_TRUE(views[views.size() - 2].second);
    const auto& [v, show] = views.back();
    EXPECT_EQ(v.State, c.state);
    EXPECT_EQ(show, c.show);
    EXPECT_EQ(v.Message, c.message);
    if (c.state != "idle") {
      EXPECT_EQ(v.Version, "1.2.0 (1)");
    }

    // The verified bytes go to the installer under the address's last path segment.
    ASSERT_EQ(installs_.size(), 1u);
    EXPECT_EQ(installs_[0].first, *pkg_);
    EXPECT_EQ(installs_[0].second, "pkg.msi");
    EXPECT_NE(Logs().find(base::Sprintf("update: msiexec pkg.msi: exit %d", c.result.first)),
              std::string::npos);

    size_t n = rec_.Size();
    u_.Show();
    // Show publishes one view if a release is pending and none otherwise, so the count reveals
    // release_ from outside.
    EXPECT_EQ(rec_.Size(), n + (c.offered ? 1 : 0));
  }
}

// Covers each reason for refusing a package, plus a download that fails on the way. In every case
// the installer must not be called and the offer must survive.
TEST_F(UpdaterTest, RefusedAndFailedDownloadsInstallNothing) {
  struct Case {
    const char* feed;
    std::string message;
    // A part of the log line. Where the package has the shared address with its query, the part
    // starts after the address.
    std::string log;
  } cases[] = {
      {"/badhash.json",
       "The download was refused: the download's SHA-256 is not the one the feed gives. Nothing "
       "was installed.",
       " refused: the download's SHA-256"},
      {"/short.json",
       "The download was refused: the download is not the size the feed gives. Nothing was "
       "installed.",
       "/pkg/short.msi refused: the download is not the size"},
      {"/long.json",
       "The download was refused: the download is not the size the feed gives. Nothing was "
       "installed.",
       "/pkg/long.msi refused: the download is not the size"},
      {"/foreign.json",
       "The download was refused: the download is not signed with the Ostrel update key. "
       "Nothing was installed.",
       " refused: the download is not signed"},
      {"/pkg404.json", "The download failed: download: 404 Not Found",
       "update: download " + srv_->URL() + "/none.msi: download: 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feed);
    Feed(c.feed);
    u_.Check(base::Background(), true);
    u_.UpdateNow(base::Background());
    EXPECT_EQ(rec_.Last().first.State, "failed");
    EXPECT_EQ(rec_.Last().first.Version, "1.2.0 (1)");
    EXPECT_EQ(rec_.Last().first.Message, c.message);
    EXPECT_TRUE(rec_.Last().second);
    EXPECT_NE(Logs().find(c.log), std::string::npos) << Logs();
    // The list is never cleared between cases, so this covers the earlier ones as well.
    EXPECT_TRUE(installs_.empty());
    // The release stays on offer: Later keeps its version, Retry shows it again.
    u_.Later();
    EXPECT_EQ(rec_.Last().first.State, "idle");
    EXPECT_EQ(rec_.Last().first.Version, "1.2.0 (1)");
    u_.Retry(base::Background());
    EXPECT_EQ(rec_.Last().first.State, "available");
  }
  // A package missing for this PC when the user asks for it.
  u_.Arch = "arm64";
  u_.UpdateNow(base::Background());
  EXPECT_EQ(rec_.Last().first.State, "failed");
  EXPECT_EQ(rec_.Last().first.Message, "the update has no installer for this PC");
  EXPECT_TRUE(installs_.empty());
}

// Holds UpdateNow first in its download and then in the installer, and calls the other methods
// from the test's thread meanwhile.
TEST_F(UpdaterTest, BusyWhileDownloadingAndInstalling) {
  Feed("/stall.json");
  u_.Check(base::Background(), true);
  // UpdateNow returns only when the update has ended, so it needs a thread of its own.
  auto run = std::async(std::launch::async, [&] { u_.UpdateNow(base::Background()); });
  // The stalled download has reported its first bytes.
  ASSERT_TRUE(testutil::Eventually([&] { return rec_.Last().first.Done > 0; }));
  View downloading = rec_.Last().first;
  EXPECT_EQ(downloading.State, "downloading");
  size_t fetched = FeedRequests(), n = rec_.Size();

  // Check shows the download and fetches nothing; the offer's own operations do nothing.
  u_.Check(base::Background(), true);
  EXPECT_EQ(FeedRequests(), fetched);
  // The stalled download sends no further progress, so the one extra view is the one Check
  // published again.
  ASSERT_EQ(rec_.Size(), n + 1);
  EXPECT_EQ(rec_.Last().first.State, "downloading");
  EXPECT_EQ(rec_.Last().first.Done, downloading.Done);
  EXPECT_TRUE(rec_.Last().second);
  u_.Later();
  u_.Skip();
  u_.Show();
  u_.UpdateNow(base::Background());
  // Later, Skip, Show and a second UpdateNow all return on busy_ without publishing.
  EXPECT_EQ(rec_.Size(), n + 1);

  u_.Cancel();
  run.get();
  EXPECT_EQ(rec_.Last().first.State, "available");
  // A download the user stopped is no failure: the offer returns without a message.
  EXPECT_EQ(rec_.Last().first.Message, "");
  EXPECT_TRUE(rec_.Last().second);
  EXPECT_TRUE(installs_.empty());

  // Cancel while the installer runs has no effect.
  Feed("/newer.json");
  u_.Check(base::Background(), true);
  // entered tells the test that the installer is running, and finish keeps it running until the
  // test has called Cancel.
  std::promise<void> entered, finish;
  u_.Install = [&](std::span<const uint8_t>, std::string_view) {
    entered.set_value();
    finish.get_future().wait();
    return std::pair<int, base::Error>{0, nullptr};
  };
  auto install = std::async(std::launch::async, [&] { u_.UpdateNow(base::Background()); });
  entered.get_future().wait();
  u_.Cancel();
  // UpdateNow cleared cancel_ before it published "installing", so the Cancel above found nothing
  // to call.
  EXPECT_EQ(rec_.Last().first.State, "installing");
  finish.set_value();
  install.get();
  EXPECT_EQ(rec_.Last().first.State, "idle");
}

TEST_F(UpdaterTest, ProgressAtMostEvery100ms) {
  base::FakeClock clock;
  u_.Clock = &clock;
  u_.Check(base::Background(), true);
  size_t from = rec_.Size();
  u_.UpdateNow(base::Background());
  std::vector<int64_t> done;
  for (const auto& [v, show] : rec_.Since(from)) {
    // Progress reports are published with show false, which leaves out the opening "downloading"
    // view.
    if (v.State == "downloading" && !show) done.push_back(v.Done);
  }
  // The clock stands still: the first report and the one with done == size.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_GT(done[0], 0);
  EXPECT_EQ(done[1], int64_t(pkg_->size()));
}

// Test builds carry the test key as their update key: a feed the test server signs with it
// verifies with the built-in key.
TEST(BuiltIn, TestBuildsBakeInTheTestKey) {
  // A server of its own, started with the test key file instead of the suite's key.
  testutil::ServerDir sd("updater-key", Server::TestKeyFile());
  ASSERT_TRUE(sd.Get()) << sd.Error();
  auto key = Key(builtInKey);
  ASSERT_TRUE(key) << "LK_UPDATE_KEY: " << builtInKey;
  EXPECT_EQ(base::Base64::Std.Encode(key->Bytes()), sd.Get()->PublicKey());
  // The package is never fetched; its size, hash and signature just have to be accepted by
  // ParseFeed.
  std::string pkg =
      Server::PackageJSON("https://dl.test/p.msi", 1, std::string(64, '0'), sd.Get()->Sign("x"));
  EXPECT_TRUE(ParseFeed(sd.Get()->Feed(Server::Release("1.2.0-1", {}, {{"amd64", pkg}})), *key));
  // The host is a build setting, so only the scheme and the path are compared.
  EXPECT_TRUE(std::string_view(defaultFeedURL).starts_with("https://"));
  EXPECT_TRUE(std::string_view(defaultFeedURL).ends_with("/updates/windows/feed.json"));
}

// The updater with the real installer run on a wixl package whose address carries a query: the
// stand-in tray it installs records its start.
TEST_F(UpdaterTest, InstallsASignedPackageWithAQueryInItsAddress) {
  testutil::Machine m;
  std::string msi = m.MakeMSI("1.2.0", "new");
  ASSERT_FALSE(msi.empty());
  // The package's tray, started with --show, writes the line the new tray logs at start.
  std::string url = srv_->Publish("/pkg/Ostrel-1.2.0.msi", msi) + "?sig=x%2Fy&exp=2";
  srv_->Publish("/e2e.json", srv_->Feed(Server::Release("1.2.0-1", {"New."},
                                                        {{"amd64", srv_->PackageJSON(url, msi)}})));
  Feed("/e2e.json");
  std::string log = m.Log();
  // Replaces the fake from SetUp, so installs_ and installResult_ play no part in this test.
  u_.Install = [&](std::span<const uint8_t> bytes, std::string_view name) {
    return InstallMSI(bytes, name, log);
  };
  u_.Check(base::Background(), true);
  ASSERT_EQ(rec_.Last().first.State, "available");
  u_.UpdateNow(base::Background());
  EXPECT_EQ(rec_.Last().first.State, "idle") << rec_.Last().first.Message;
  // The file name has lost the query of the address, and a nil error prints as <nil>.
  EXPECT_NE(Logs().find("update: msiexec Ostrel-1.2.0.msi: exit 0, <nil>"), std::string::npos)
      << Logs();
  EXPECT_TRUE(std::filesystem::exists(m.Installed()));
  // The tray runs as a separate process and may write its line after UpdateNow has returned, so
  // the file is polled.
  EXPECT_TRUE(
      testutil::Eventually([&] { return ReadFile(m.Dir() + "/tray.calls") == "new --show\n"; }));
  EXPECT_NE(ReadFile(log).find("/Ostrel-1.2.0.msi"), std::string::npos);
  EXPECT_TRUE(m.TempEntries().empty());

  // A signed package the installer cannot use ends with its error and the log's place.
  std::string broken = "signed, but no installer package";
  std::string brokenURL = srv_->Publish("/pkg/broken.msi", broken);
  srv_->Publish("/broken.json",
                srv_->Feed(Server::Release("1.3.0-1", {},
                                           {{"amd64", srv_->PackageJSON(brokenURL, broken)}})));
  Feed("/broken.json");
  u_.Check(base::Background(), true);
  u_.UpdateNow(base::Background());
  EXPECT_EQ(rec_.Last().first.State, "failed");
  EXPECT_EQ(rec_.Last().first.Message,
            "The installer stopped with error 1603. Its log is update-install.log in "
            "%LocalAppData%\\Brackwood.");
  // A failed installation must leave no temporary files behind either.
  EXPECT_TRUE(m.TempEntries().empty());
}

}  // namespace
}  // namespace windows::internal::update
