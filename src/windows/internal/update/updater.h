// The tray program's self-updater: checks the signed feed on a schedule and on request, offers
// a newer release, remembers a skipped version, downloads and verifies the package, has the
// installer run, and reports every step as an update View.
//
//   update::Updater u;
//   u.Current = "1.1.0-3";
//   u.PublicKey = *update::Key(update::builtInKey);
//   u.Install = [log](auto bytes, auto name) { return update::InstallMSI(bytes, name, log); };
//   u.OnChange = [&](const update::View& v, bool show) { ui.ShowUpdate(v, show); };
//   std::jthread t([&] { u.Run(ctx, 15 * base::Second, 6 * base::Hour); });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/reflect.h"
#include "base/sync.h"
#include "base/time.h"
#include "types/logger/logger.h"
#include "windows/internal/update/feed.h"

namespace base::http {
class Client;
}

namespace windows::internal::update {

// What the updater reports; the pages receive it as JSON.
struct View {
  std::string State;  // "", "idle", "checking", "available", "up-to-date", "downloading",
                      // "installing" or "failed"
  std::string Current;
  std::string Version;
  std::string Date;
  std::vector<std::string> Notes;
  int64_t Size = 0;
  int64_t Done = 0;
  std::string Message;

  LK_RECORD(View, LK_FIELD(State, "state"), LK_FIELD(Current, "current"),
            LK_FIELD(Version, "version,omitempty"), LK_FIELD(Date, "date,omitempty"),
            LK_FIELD(Notes, "notes,omitempty"), LK_FIELD(Size, "size,omitempty"),
            LK_FIELD(Done, "done,omitempty"), LK_FIELD(Message, "message,omitempty"));
};

// The built-in feed address, used when FeedURL is empty, and the text form of the built-in
// update key (for Key); both are build settings.
extern const char* const defaultFeedURL;
extern const char* const builtInKey;

// A client as the updater uses by default: proxy from the environment, 15 s for the TLS
// handshake, 30 s for the response headers, no overall limit.
std::shared_ptr<base::http::Client> DefaultClient();

class Updater {
 public:
  // Runs the installer on the verified bytes with the given file name: (exit code, error).
  using InstallFunc =
      std::function<std::pair<int, base::Error>(std::span<const uint8_t>, std::string_view)>;

  std::string Current;  // running version, major.minor.patch-build
  std::string Arch = "amd64";
  std::string FeedURL;  // empty: defaultFeedURL
  ::windows::internal::update::PublicKey PublicKey;
  std::shared_ptr<base::http::Client> Client;  // none: DefaultClient() for each operation
  std::string StatePath;                       // the saved-state file; empty: nothing saved or read
  InstallFunc Install;
  std::function<void(const View&, bool show)> OnChange;  // called with mu_ held
  types::logger::Logf Logf;
  base::Clock* Clock = &base::RealClock();  // the schedule and the progress throttle

  // The scheduler: "idle" at once, the first check after firstDelay, then one every interval
  // counted from the end of the last, until ctx ends.
  void Run(const base::Context& ctx, base::Duration firstDelay, base::Duration interval);
  // One check; an interactive one always answers on screen.
  void Check(const base::Context& ctx, bool interactive);
  // Offers the pending release again.
  void Show();
  // Puts the offer aside until the next scheduled check.
  void Later();
  // Drops the pending release and remembers its version.
  void Skip();
  // Stops a running download.
  void Cancel();
  // Downloads, verifies and installs the pending release.
  void UpdateNow(const base::Context& ctx);
  // After a failure: shows the offer again, or checks again when nothing is on offer.
  void Retry(const base::Context& ctx);

 private:
  void setLocked(View v, bool show);
  View availableViewLocked(std::string message) const;
  std::string pendingVersionLocked() const;
  std::shared_ptr<base::http::Client> client() const;
  std::string load() const;
  void save(const std::string& version);

  base::Mutex mu_;  // guards view_, release_, busy_, cancel_
  View view_;
  std::optional<Release> release_;
  bool busy_ = false;
  base::CancelFunc cancel_;
};

}  // namespace windows::internal::update
