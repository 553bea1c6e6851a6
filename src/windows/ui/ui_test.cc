/*
 * Checks the embedded pages against their sources and pins the JSON that the page tests read. The
 * Find and ContentType tests cover the lookup: exact names, byte-equal data and the type by
 * extension. Fixture then builds sample views by hand, and the last test compares their JSON form
 * with test/views.json, so a change to the views or to the sample values shows up as a difference
 * in that file.
 */
#include "windows/ui/ui.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/json/json.h"
#include "base/reflect.h"
#include "windows/internal/core/app.h"
#include "windows/internal/update/updater.h"

namespace windows::ui {
namespace {

// Reads in binary so that line ends stay as they are on disk. A file that can't be opened gives an
// empty string, not an error, so a caller has to check for that itself.
std::string ReadSource(std::string_view name) {
  std::ifstream in{std::string(name), std::ios::binary};  // the test runs in the source directory
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Find, ServesEachPageFileByteForByteWithItsType) {
  struct Case {
    std::string_view name, type;
  };
  const Case cases[] = {
      {"panel.html", "text/html; charset=utf-8"},  {"signin.html", "text/html; charset=utf-8"},
      {"update.html", "text/html; charset=utf-8"}, {"app.js", "text/javascript; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},      {"tokens.css", "text/css; charset=utf-8"},
  };
  // Makes the list below exhaustive: a file newly embedded without a case here changes the count
  // and fails the test.
  ASSERT_EQ(Names().size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Find(c.name);
    ASSERT_TRUE(f.has_value());
    std::string want = ReadSource(c.name);
    // Without this check a missing source would compare equal to an embedded copy that is empty.
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(f->Data == want) << "the embedded copy differs from the source file";
    EXPECT_EQ(f->ContentType, c.type);
  }
}

TEST(Find, NothingOutsideTheListedFiles) {
  // Find does no clean-up of its own: a leading slash, a "./", a query string or another letter
  // case each makes a different name. "panel.htm" shows that a prefix of a real name is not
  // enough.
  for (std::string_view p :
       {"", "/", "/panel.html", "./panel.html", "panel.html?backdrop=1", "PANEL.HTML", "panel.htm",
        "../assets/tray-dark.ico", "assets/tray-dark.ico", "test/pages_test.mjs", "CMakeLists.txt",
        "ui.cc", "embed.cmake"}) {
    EXPECT_FALSE(Find(p).has_value()) << p;
  }
}

TEST(ContentType, ByTheLastExtensionOfTheLastSegment) {
  struct Case {
    std::string_view path, type;
  };
  // The cases cover both cuts. In "dir.html/file" the dot belongs to the directory, so the type is
  // empty; "fonts/x.TTF" matches in spite of its capitals.
  const Case cases[] = {
      {"a.js", "text/javascript; charset=utf-8"},
      {"fonts/x.TTF", "font/ttf"},
      {"x.min.css", "text/css; charset=utf-8"},
      {"dir.html/file", ""},
      {"noext", ""},
      {"a.unknownext", ""},
      {"a.", ""},
      {"icon.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentType(c.path), c.type) << c.path;
}

namespace core = windows::internal::core;
namespace update = windows::internal::update;
using panel::bwstatus::Device;
using panel::bwstatus::Service;

// The views the page tests start from, as the model and the updater write them: "panel" is the
// base view of the panel tests, "full" sets every field (the tests' views may use only its keys).
struct PageFixture {
  core::View Panel;
  core::View Full;
  update::View Update;
  // The quoted names are the keys of the JSON object, so renaming one changes test/views.json as
  // well.
  LK_RECORD(PageFixture, LK_FIELD(Panel, "panel"), LK_FIELD(Full, "full"),
            LK_FIELD(Update, "update"));
};

// Uses only fixed values, with no clock or random input, so that the JSON text is the same on each
// run.
PageFixture Fixture() {
  auto account = [](std::string id, std::string title, std::string subtitle, bool managed,
                    bool active, std::string shortcut) {
    // The first byte of the title, which is a whole letter only for ASCII titles such as these:
    // "Ada" gives "A".
    std::string initial = title.substr(0, 1);
    return core::AccountView{.ID = id,
                             .Title = title,
                             .Subtitle = subtitle,
                             .Initial = initial,
                             .Managed = managed,
                             .Active = active,
                             .Shortcut = shortcut};
  };
  core::AccountView ada = account("p1", "Ada", "ada@example.com", false, true, "Ctrl+1");
  core::AccountView work = account("p2", "Work", "ada@work.example", true, false, "Ctrl+2");
  core::AccountView home = account("p3", "Home", "ada@home.example", false, false, "");
  auto device = [](std::string name, int i) {
    Device d;
    d.Name = name;
    d.DNSName = name + ".ada.os.internal";
    d.Address = "100.64.0." + std::to_string(10 + i);
    d.OS = "linux";
    d.Online = true;
    return d;
  };
  core::View v;
  v.Phase = core::Phase::SignedIn;
  v.State = "Running";
  v.Connected = true;
  v.Member = panel::bwstatus::Member{.Name = "Ada Lovelace", .Email = "ada@example.com"};
  v.Initials = "AL";
  v.Address = "100.64.0.1";
  v.DeviceName = "ada-pc";
  v.NetworkDomain = "ada.os.internal";
  v.Devices = {device("phone", 1), device("mac", 2), device("nas", 3)};
  // The helper makes every device an online linux one; the lines from here on set only what
  // differs.
  v.Devices[0].OS = "android";
  v.Devices[0].Connection = "direct";
  v.Devices[1].OS = "macos";
  v.Devices[1].Connection = "relayed";
  v.Devices[1].Relay = "fra";
  v.Devices[2].Online = false;
  // Written by hand, not counted: three devices with "nas" offline leave two online. Keep both
  // totals in step with the list above.
  v.DevicesOnline = 2;
  v.DevicesTotal = 3;
  v.Services = {
      Service{.Name = "wiki",
              .DNSName = "wiki.ada.os.internal",
              .Address = "100.100.1.1",
              .Kind = "web",
              .URL = "http://wiki"},
      Service{.Name = "db",
              .DNSName = "db.ada.os.internal",
              .Address = "100.100.1.2",
              .Kind = "tcp",
              .URL = ""},
  };
  v.AllowIncoming = true;
  v.SignIn.State = core::SignInStage::Idle;
  v.Console = "https://panel.example/app";
  v.Version = "1.1.0-3";
  // The current account repeats the entry of Accounts that is marked active.
  v.Account = ada;
  v.Accounts = {ada, work, home};
  v.CanSwitch = true;

  // A copy, so the fields set from here on stay out of the "panel" view.
  core::View full = v;
  // Member must already hold a value here; the base view set it above.
  full.Member->Picture = "https://pictures.example/ada.png";
  full.Devices[0].ID = "n1";
  full.Devices[0].ExitNodeOption = true;
  full.Devices[0].ExitNode = true;
  full.Devices[0].TxBytes = 1;
  full.Devices[0].RxBytes = 2;
  full.MoreDevices = 1;
  full.MoreServices = 1;
  full.Error = "error";
  // Replaces the whole SignIn value, including the Idle stage copied from the base view.
  full.SignIn = {.State = core::SignInStage::Code,
                 .Code = "ABCD",
                 .URL = "https://panel.example/a/1",
                 .Host = "panel.example",
                 .Message = "message",
                 .Partner = "Acme",
                 .Client = "acme",
                 .Prefilled = true};
  full.Switching = "Work";
  full.Offer = core::Offer{.Client = "acme", .Partner = "Acme", .SignOutFirst = true};

  update::View u{.State = "available",
                 .Current = "1.1.0-3",
                 .Version = "1.2.0-1",
                 .Date = "2026-12-01",
                 .Notes = {"Faster"},
                 .Size = 1048576,
                 .Done = 1,
                 .Message = "message"};
  return PageFixture{.Panel = v, .Full = full, .Update = u};
}

TEST(PageFixture, IsWhatTheModelAndTheUpdaterWrite) {
  auto want = base::json::MarshalIndent(Fixture(), "", "  ");
  ASSERT_TRUE(want.has_value());
  // The comparison is of text, not of parsed JSON, so indentation, field order and the one closing
  // newline count too.
  EXPECT_EQ(ReadSource("test/views.json"), *want + "\n")
      << "test/views.json no longer matches the views' JSON form; the page tests read it";
}

}  // namespace
}  // namespace windows::ui
