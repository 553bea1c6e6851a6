/*
 * Checks the text rewriting, the error wrapper, the flyout geometry and the account file against
 * exact results. Two tests walk tables of cases and name the failing one in the message. The file
 * test works on a real directory below the test temp directory, and its steps build on each other:
 * load nothing, save, inspect, delete, then load a damaged file.
 */
#include "windows/internal/core/services.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "panel/bwconfig/bwconfig.h"

namespace windows::internal::core {
namespace {

// Built the way Rebrand builds it, so the expected texts follow the Panel's address instead of
// repeating it.
const std::string kDocs = panel::bwconfig::PanelURL("") + "/docs";

TEST(Rebrand, LinksThenWords) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"local Larkspire daemon not running; see https://larkspire.com/kb/1234/x now",
       "the Ostrel service not running; see " + kDocs + " now"},
      {"larkspired failed (see docs.larkspire.io/a/larkspired)",
       "brackwoodd failed (see " + kDocs + ")"},
      {"brackwoodd stays", "brackwoodd stays"},
      {"Brackwood and larknet and Larkspire and larkspire",
       "Ostrel and Network and Ostrel and ostrel"},
      {"http://login.larkspire.net, ok", kDocs + ", ok"},
      {"xlarkspire.com", "x" + kDocs},                // the link may start inside a word
      {"larkspire.community", "ostrel.community"},    // no word boundary after the domain
      {"a.xlarkspire.com.larkspire.com/p", kDocs},    // the earliest start wins
      {"a..larkspire.com", "a.." + kDocs},            // an empty label ends the labels
      {"HTTPS://larkspire.com", "HTTPS://" + kDocs},  // case-sensitive scheme
      {"'larkspire.com/x' <larkspire.io>", "'" + kDocs + "' <" + kDocs + ">"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Rebrand(c.in), c.want) << c.in;
}

TEST(Rebrand, MebibyteInputs) {
  // Inputs that make a naive scan quadratic: long runs of labels with and without a domain.
  const size_t kMiB = 1 << 20;
  std::string labels;
  while (labels.size() < kMiB) labels += "a.";
  // No domain ends the run of labels, so nothing changes.
  EXPECT_EQ(Rebrand(labels), labels);
  // All the labels belong to the host of one link, so the whole text shrinks to a single address.
  EXPECT_EQ(Rebrand(labels + "larkspire.com"), kDocs);
  std::string words;
  while (words.size() < kMiB) words += "larkspired Larkspir ";
  // "larkspired" and "brackwoodd" both have ten letters, and "Larkspir" lacks its last letter and
  // stays, so the length must not change.
  EXPECT_EQ(Rebrand(words).size(), words.size());
}

TEST(RebrandErr, PlainText) {
  EXPECT_EQ(rebrandErr(nullptr), nullptr);
  const base::Error cause = base::NewError("larkspired: boom");
  base::Error err = rebrandErr(base::Errorf("wrapped: %w", cause));
  EXPECT_EQ(err.String(), "wrapped: brackwoodd: boom");
  // The cause must not be reachable through the new error, which carries text only.
  EXPECT_FALSE(base::Is(err, cause));
}

TEST(FlyoutRect, Edges) {
  struct Case {
    const char* name;
    int ax, ay;
    Rect mon, work;
    Rect want;
  } cases[] = {
      {"bottom", 1800, 1060, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, {1588, 628, 1908, 1028}},
      {"top, far left", 3, 10, {0, 0, 1920, 1080}, {0, 40, 1920, 1080}, {12, 52, 332, 452}},
      {"left", 20, 500, {0, 0, 1920, 1080}, {60, 0, 1920, 1080}, {72, 300, 392, 700}},
      {"left, low anchor", 20, 1075, {0, 0, 1920, 1080}, {60, 0, 1920, 1080}, {72, 668, 392, 1068}},
      {"right", 1900, 5, {0, 0, 1920, 1080}, {0, 0, 1860, 1080}, {1528, 12, 1848, 412}},
      {"hidden taskbar", 960, 540, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {800, 668, 1120, 1068}},
      {"too narrow: the left bound wins",
       100,
       100,
       {0, 0, 300, 1080},
       {0, 0, 300, 1040},
       {12, 628, 332, 1028}},
  };
  for (const auto& c : cases) {
    // The panel is 320 by 400 with a margin of 12. For "bottom", x = 1800 - 160 = 1640 is cut to
    // 1920 - 12 - 320 = 1588, and y = 1040 - 12 - 400 = 628.
    Rect r = FlyoutRect(c.ax, c.ay, c.mon.Left, c.mon.Top, c.mon.Right, c.mon.Bottom, 320, 400, 12,
                        c.work.Left, c.work.Top, c.work.Right, c.work.Bottom);
    EXPECT_EQ(r, c.want) << c.name << ": " << r.Left << "," << r.Top << "," << r.Right << ","
                         << r.Bottom;
  }
}

TEST(FileMemory, SaveLoadDelete) {
  // The process id keeps test processes that run at the same time apart; the removal below clears
  // what an earlier run with the same id left.
  const std::string dir = ::testing::TempDir() + "/filememory-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  // The directory "sub" does not exist yet, so Save has to create it.
  FileMemory m{dir + "/sub/tray.json"};
  EXPECT_EQ(m.Load(), Remembered{});  // missing
  Remembered r{.Profile = "p1",
               .Member = panel::bwstatus::Member{"Ann", "ann@x", ""},
               .Address = "100.64.0.1",
               .Network = "acme",
               .DeviceName = "pc"};
  m.Save(r);
  EXPECT_EQ(m.Load(), r);
  struct stat fs {
  }, ds{};
  ASSERT_EQ(::stat(m.Path.c_str(), &fs), 0);
  ASSERT_EQ(::stat((dir + "/sub").c_str(), &ds), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(fs.st_mode & 0777, 0600u);
  EXPECT_EQ(ds.st_mode & 0777, 0700u);
  std::ifstream in(m.Path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Pins the key names and their order in the file; the member's empty third field is not written.
  EXPECT_EQ(text,
            R"({"profile":"p1","member":{"name":"Ann","email":"ann@x"},"address":"100.64.0.1",)"
            R"("network":"acme","device_name":"pc"})");

  m.Save(Remembered{.Profile = "p1"});  // only a profile: empty, the file goes
  EXPECT_FALSE(std::filesystem::exists(m.Path));

  // The number where "network" needs a string breaks decoding after the address was read, and the
  // address must survive. The temporary stream closes at the end of the statement, before Load
  // reads.
  std::ofstream(m.Path) << R"({"address":"100.64.0.2","network":5})";  // damaged
  EXPECT_EQ(m.Load().Address, "100.64.0.2");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace windows::internal::core
