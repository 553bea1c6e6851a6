#include "version/version.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace version {
namespace {



std::optional<base::BuildRecord> Record(std::string_view text) {
  return base::ParseBuildRecord(text);
}

TEST(Version, FallbacksFromBuildRecord) {
  // ShortVersion and LongVersion stay empty, which forces ShortFrom and LongFrom onto their
  // fallbacks.
  BuildValues bv;
  bv.VersionText = "1.104.7\n";
  auto ei = detail::EmbeddedInfoFrom(
      Record("path\tostrel/cmd/larkspired\nmod\tostrel\t(devel)\t\n"
             "build\tvcs.revision=ccf438ddb545b4832a6832d8ebbe0a0247d05726\n"
             "build\tvcs.time=2026-12-01T19:31:17Z\nbuild\tvcs.modified=false\n"));
  ASSERT_TRUE(ei.valid);
  EXPECT_EQ(detail::ShortFrom(bv, ei), "1.104.7-dev20261201");
  EXPECT_EQ(detail::LongFrom(bv, ei), "1.104.7-dev20261201-tccf438ddb");

  auto other = ei;
  // A main module other than "ostrel" turns the "t" before the commit into "g".
  other.mainModule = "example.com/other";
  other.dirty = true;
  EXPECT_EQ(detail::LongFrom(bv, other), "1.104.7-dev20261201-gccf438ddb-dirty");

  // A time without a revision is not enough for a valid result.
  auto norev = detail::EmbeddedInfoFrom(Record("path\tx\nbuild\tvcs.time=2026-12-01T19:31:17Z\n"));
  EXPECT_FALSE(norev.valid);
  EXPECT_EQ(detail::ShortFrom(bv, norev), "1.104.7-ERR-BuildInfo");
  EXPECT_EQ(detail::LongFrom(bv, norev), "1.104.7-ERR-BuildInfo");
  EXPECT_FALSE(detail::EmbeddedInfoFrom(std::nullopt).valid);
}

TEST(Version, Unstable) {
  struct {
    const char* v;
    bool want;
  } cases[] = {{"1.104.7", false}, {"1.105.0", true}, {"1.7.3-dev", true}, {"1.105", false},
               {"1", false},       {"1.x.2", false},  {"1..2", false}};
  for (auto& c : cases) EXPECT_EQ(detail::IsUnstable(c.v), c.want) << c.v;
}

TEST(Version, Report) {
  BuildValues bv;
  bv.ShortVersion = "1.104.7";
  bv.LongVersion = "1.104.7-bw.ccf438ddb";
  bv.Commit = "ccf438ddb545b4832a6832d8ebbe0a0247d05726";
  bv.VersionText = "1.104.7\n";
  Toolchain tc{"g++", "12.2.0", ""};
  // The empty EmbeddedInfo is invalid, yet no error text appears because bv supplies both versions
  // and the commit.
  EXPECT_EQ(detail::ReportFrom(bv, {}, tc),
            "1.104.7\n"
            "  larkspire commit: ccf438ddb545b4832a6832d8ebbe0a0247d05726\n"
            "  long version: 1.104.7-bw.ccf438ddb\n"
            "  g++ version: 12.2.0");

  // The odd minor 105 brings in the track line. LongVersion is left alone, so the long version
  // line still shows 1.104.7.
  bv.ShortVersion = "1.105.0";
  bv.Dirty = true;
  bv.ExtraCommit = "abc";
  tc.Rev = "0123456789abcdef";
  EXPECT_EQ(detail::ReportFrom(bv, {}, tc),
            "1.105.0\n"
            "  track: unstable (dev); frequent updates and bugs are likely\n"
            "  larkspire commit: ccf438ddb545b4832a6832d8ebbe0a0247d05726-dirty\n"
            "  long version: 1.104.7-bw.ccf438ddb\n"
            "  other commit: abc\n"
            "  g++ version: 12.2.0 (larkspire/g++ 0123456789)");
}

TEST(Version, PrepExeName) {
  EXPECT_EQ(detail::PrepExeNameForCmp("C:\\Program Files\\App\\Larkspire-VAV-amd64.bin", "amd64"),
            "larkspire-vav");
  EXPECT_EQ(detail::PrepExeNameForCmp("C:\\dir.d\\prog", "amd64"), "prog");
  EXPECT_EQ(detail::PrepExeNameForCmp("/usr/bin/Ostreld.bin", "amd64"), "ostreld");
}

// Writes a file holding a build record split across the 64 KiB read chunks.
std::string WriteExe(const std::string& name, std::string_view record, size_t pad) {
  auto path = std::filesystem::temp_directory_path() / name;
  std::ofstream f(path, std::ios::binary);
  f << std::string(pad, 'x') << base::BuildRecordStartMarker() << record << base::BuildRecordEndMarker()
    << std::string(100, 'y');
  // The stream is closed, and so flushed, when f is destroyed on return; callers can read the file
  // at once.
  return path.string();
}

TEST(Version, CmdNameFromFile) {
  // The start marker straddles the first 64 KiB chunk boundary.
  std::string p = WriteExe("straddle.bin", "path\tx/cmd/larkspired\nmod\tx\t(devel)\n", 65536 - 7);
  EXPECT_EQ(detail::CmdNameOf(p), "larkspired");
  std::string none = (std::filesystem::temp_directory_path() / "Ostreld.bin").string();
  // The temporary stream closes at the end of this statement, before CmdNameOf opens the file.
  std::ofstream(none) << "no record here";
  EXPECT_EQ(detail::CmdNameOf(none), "ostreld");
  // The 70000 bytes exceed the 65536 limit, but the end marker is still there, so the size check
  // is what fails.
  std::string big = WriteExe("big.bin", std::string(70000, 'z'), 10);
  std::string err;
  EXPECT_FALSE(detail::FindModuleInfo(big, &err));
  EXPECT_EQ(err, "mod info too large");
  // The record's last path element is "gui", so the file's name has to win.
  std::string gui = WriteExe("larkspire-gui.exe", "path\tx/gui\n", 0);
  EXPECT_EQ(detail::CmdNameOf(gui), "larkspire-gui");
  // This test binary carries its own record.
  EXPECT_EQ(CmdName(), "version");
}

TEST(Version, ThisBuild) {
  // This literal has to change together with kShortVersion.
  EXPECT_EQ(Short(), "1.104.7");
  EXPECT_FALSE(IsUnstableBuild());
  EXPECT_FALSE(IsWindowsGUI());
  EXPECT_EQ(OS(), "windows");
  // Only the first line is compared, since the rest depends on the build record.
  EXPECT_TRUE(String().starts_with("1.104.7\n"));
}

}  // namespace
}  // namespace version
