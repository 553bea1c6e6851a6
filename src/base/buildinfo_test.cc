/*
 * Checks the build record at three levels: the parser on literal texts, the record linked into
 * this test binary, and the same record as found by scanning the binary's file on disk. The last
 * two tests depend on the build embedding a record for the package "ostrel/base", so they fail in
 * a binary linked without one. The scan also shows that the markers occur just once in the file,
 * which is what lets an outside reader locate the record.
 */
#include "base/buildinfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace base {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

TEST(BuildInfo, ParseBuildRecord) {
  struct Case {
    const char* name;
    std::string_view text;
    bool ok;
    std::string path, mod;
    Settings settings;
  };
  const Case cases[] = {
      {"full record",
       "path\tostrel/cmd/larkspired\nmod\tostrel\t(devel)\t\nbuild\tcompiler=GNU 12.2.0\n"
       "build\tvcs=git\nbuild\tvcs.modified=false\n",
       true,
       "ostrel/cmd/larkspired",
       "ostrel",
       {{"compiler", "GNU 12.2.0"}, {"vcs", "git"}, {"vcs.modified", "false"}}},
      {"no final newline, value holding '='",
       "path\tp\nbuild\t-ldflags=-X a=b",
       true,
       "p",
       "",
       {{"-ldflags", "-X a=b"}}},
      {"empty values kept", "path\tp\nbuild\tvcs.time=\n", true, "p", "", {{"vcs.time", ""}}},
      {"mod without version", "mod\tostrel", true, "", "ostrel", {}},
      {"junk lines skipped",
       "hello\n\n\t\npath\tp\ndep\tx\tv1\t\nbuild\tnoequals\nbuild\t=anonymous\n"
       "\xff\xfe\nbuild\tk=v\n",
       true,
       "p",
       "",
       {{"k", "v"}}},
      {"empty", "", false, "", "", {}},
      {"only junk", "garbage\nbuild\tnoequals\nxpath\tp\n", false, "", "", {}},
      {"text of a record cut before the tab", "path", false, "", "", {}},
  };
  for (const Case& c : cases) {
    std::optional<BuildRecord> rec = ParseBuildRecord(c.text);
    // A fatal check, because the lines below dereference rec whenever it holds a value and compare
    // it with fields that only accepted cases fill in.
    ASSERT_EQ(rec.has_value(), c.ok) << c.name;
    if (!rec) continue;
    EXPECT_EQ(rec->Path, c.path) << c.name;
    EXPECT_EQ(rec->MainModule, c.mod) << c.name;
    EXPECT_EQ(rec->Settings, c.settings) << c.name;
  }
  // Repeated keys are all kept in Settings in record order; Setting scans from the front, so "1"
  // wins over "2".
  auto rec = ParseBuildRecord("path\tp\nbuild\ta=1\nbuild\ta=2\n");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Setting("a"), "1");  // the first of repeated keys
  EXPECT_EQ(rec->Setting("missing"), "");
}

TEST(BuildInfo, EmbeddedRecordOfThisTestBinary) {
  const std::optional<BuildRecord>& rec = ReadBuildRecord();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Path, "ostrel/base");
  EXPECT_EQ(rec->MainModule, "ostrel");
  EXPECT_NE(rec->Setting("compiler"), "");
  EXPECT_EQ(rec->Setting("vcs"), "git");
  std::string rev = rec->Setting("vcs.revision");
  if (!rev.empty()) {  // empty only when built outside a git checkout
    // A git SHA-1 commit id is written as 40 lowercase hex digits.
    EXPECT_EQ(rev.size(), 40u) << rev;
    EXPECT_EQ(rev.find_first_not_of("0123456789abcdef"), std::string::npos) << rev;
    EXPECT_TRUE(rec->Setting("vcs.modified") == "true" || rec->Setting("vcs.modified") == "false");
  }
  EXPECT_EQ(&ReadBuildRecord(), &rec);  // parsed once
}

TEST(BuildInfo, RecordIsFoundInTheExecutableFile) {
  // Reads the file as another program would and looks for start marker ... end marker. The
  // program keeps the markers only in masked form, so the record is the one match.
  std::ifstream f("/proc/self/exe", std::ios::binary);
  ASSERT_TRUE(f);
  std::string image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> found;
  const std::string_view start = BuildRecordStartMarker(), end_marker = BuildRecordEndMarker();
  size_t matches = 0;
  // The search resumes one byte after the last match, not after its record, so a second marker
  // anywhere, even an overlapping one, raises the count.
  for (size_t at = image.find(start); at != std::string::npos; at = image.find(start, at + 1)) {
    matches++;
    size_t text = at + start.size();
    size_t end = image.find(end_marker, text);
    // If no end marker follows this start, none can follow a later one either. The start has
    // already been counted, so the checks below still see it.
    if (end == std::string::npos) break;
    std::string_view candidate(image.data() + text, end - text);
    if (ParseBuildRecord(candidate)) found.emplace_back(candidate);
  }
  EXPECT_EQ(matches, 1u);
  ASSERT_EQ(found.size(), 1u);
  // The bytes cut out by searching for markers must equal those cut out by symbol address and
  // size, which ties the on-disk layout to the linked one.
  EXPECT_EQ(found[0], EmbeddedBuildRecordText());
  EXPECT_EQ(ParseBuildRecord(found[0])->Path, "ostrel/base");
}

}  // namespace
}  // namespace base
