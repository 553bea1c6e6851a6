/*
 * Runs the received-file writer against a real temporary directory, then checks the text helpers,
 * flag completion and command-line argument errors. Each directory test starts from a fresh root
 * with the target directory beneath it: files are seeded there, content is fed through an
 * in-memory reader that can fail at its end, and the results are read back from disk. Comparing
 * the whole listing, not only the returned path, is what exposes a leftover temporary file. The
 * argument test swaps the global output streams and has to restore them after each case.
 */
#include "cmd/larkspire/cli/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/io/io.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/ffcomplete/ffcomplete.h"

namespace cmd::larkspire::cli {
namespace {

namespace fs = std::filesystem;

// A reader that gives its bytes and then, when told to, fails as a cut-off transfer does.
class chunkReader final : public base::io::Reader {
 public:
  chunkReader(std::string data, bool failAtEnd) : data_(std::move(data)), fail_(failAtEnd) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    // The end is tested before copying: otherwise an exhausted reader would keep returning 0 bytes
    // with no error and its caller could loop forever. The failure thus comes only after all the
    // data was delivered, and with empty data on the first call.
    if (off_ == data_.size()) {
      return {0, fail_ ? base::NewError("unexpected EOF from inbox") : base::io::ErrEOF};
    }
    size_t n = std::min(p.size(), data_.size() - off_);
    std::copy_n(data_.data() + off_, n, p.data());
    off_ += n;
    return {n, nullptr};
  }

 private:
  std::string data_;
  // Bytes already handed out; never exceeds data_.size(), so the subtraction in Read can't wrap.
  size_t off_ = 0;
  bool fail_;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class ReceiveDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp rewrites the X's in place, so the template must be
    // a writable string, and t holds the real path afterwards.
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/fileget-XXXXXX";
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    // Set only once mkdtemp has succeeded, so TearDown deletes nothing but a directory made here.
    // The target sits one level down so that a test can place a file outside it, such as root/x,
    // and still have it cleaned up.
    root = t;
    dir = root + "/in";
    fs::create_directory(dir);
  }
  void TearDown() override { fs::remove_all(root); }
  void put(const std::string& name, const std::string& body) {
    // The temporary stream is closed at the end of the statement, so the body is on disk before
    // the next call looks at it.
    std::ofstream(dir + "/" + name, std::ios::binary) << body;
  }
  // The directory's entries, sorted.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    // Directory iteration has no specified order, so comparisons with a fixed list need the sort.
    std::sort(out.begin(), out.end());
    return out;
  }
  base::Result<std::string> write(const std::string& name, onConflict c, const std::string& body,
                                  bool fail = false) {
    chunkReader r(body, fail);
    return writeReceivedFile(dir, name, c, r);
  }
  std::string root, dir;
};

TEST_F(ReceiveDir, PoliciesPlaceMarkedFilesAndReportClashes) {
  put("photo.jpg", "old");
  put("photo (1).jpg", "one");
  auto skip = write("photo.jpg", onConflict::skip, "new");
  ASSERT_FALSE(skip.has_value());
  EXPECT_EQ(skip.error().String(), "refusing to overwrite file: file exists");
  // Both photo.jpg and photo (1).jpg are taken, so the first free number is 2.
  auto renamed = write("photo.jpg", onConflict::rename, "two");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().String();
  EXPECT_EQ(*renamed, dir + "/photo (2).jpg");
  EXPECT_EQ(slurp(*renamed), "two");
  auto over = write("photo.jpg", onConflict::overwrite, "new");
  ASSERT_TRUE(over.has_value()) << over.error().String();
  EXPECT_EQ(slurp(dir + "/photo.jpg"), "new");
  auto fresh = write("notes.txt", onConflict::skip, "hello");
  ASSERT_TRUE(fresh.has_value());
  // The blank sorts before the dot, which puts the numbered photos ahead of photo.jpg. The refused
  // skip adds no entry.
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"notes.txt", "photo (1).jpg", "photo (2).jpg", "photo.jpg"}));
  // Every written file carries the zone mark and the usual permissions.
  for (const std::string& p : {*renamed, *over, *fresh}) {
    char buf[64] = {};
    ssize_t n = ::getxattr(p.c_str(), "user.Zone.Identifier", buf, sizeof buf);
    // getxattr returns a length and adds no terminator, so the string is built from n. A missing
    // attribute gives -1, hence an empty string and a failed comparison.
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "[ZoneTransfer]\r\nZoneId=3") << p;
    struct stat sb {};
    ASSERT_EQ(::stat(p.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u) << p;
  }
}

TEST_F(ReceiveDir, RenameGivesUpAfterNinetyNineNumberedNames) {
  put("a.txt", "x");
  for (int n = 1; n <= 99; n++) put("a (" + std::to_string(n) + ").txt", "x");
  auto r = write("a.txt", onConflict::rename, "y");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(),
            "unable to find a name for writing " + dir + "/a.txt, final attempt: file exists");
  // The 100 are a.txt and its numbered names 1 to 99.
  EXPECT_EQ(entries().size(), 100u) << "no temporary file is left";
}

// A transfer cut off part way leaves nothing under the real name (so a later skip is not
// blocked), and overwrite keeps the old file until the new one is whole.
TEST_F(ReceiveDir, CutOffTransferLeavesNoTruncatedFileAndKeepsTheOldOne) {
  // No cleanup is needed between rounds: each failed write must leave the directory empty, so the
  // name is free again for the next policy.
  for (onConflict c : {onConflict::skip, onConflict::rename, onConflict::overwrite}) {
    auto r = write("big.bin", c, std::string(100000, 'z'), true);
    ASSERT_FALSE(r.has_value());
    // The message names the final target, not the temporary file, and ends with the reader's own
    // error.
    EXPECT_EQ(r.error().String(), "failed to write " + dir + "/big.bin: unexpected EOF from inbox");
    EXPECT_TRUE(entries().empty()) << onConflictName(c);
  }
  put("keep.bin", "the old content");
  auto r = write("keep.bin", onConflict::overwrite, "partial", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(slurp(dir + "/keep.bin"), "the old content");
  EXPECT_EQ(entries(), std::vector<std::string>{"keep.bin"});
  // The retry (as a later batch makes it) then lands.
  auto again = write("big.bin", onConflict::skip, "whole");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(slurp(*again), "whole");
}

// Peer-chosen names are one plain path element: nothing is written outside the directory, and
// overwrite removes nothing there.
TEST_F(ReceiveDir, NamesThatAreNotOnePlainElementAreRefused) {
  // The bait makes a missed check visible: ../x exists for overwrite to replace, and sub exists so
  // that sub/y would be writable.
  std::ofstream(root + "/x") << "outside";
  fs::create_directory(dir + "/sub");
  // The explicit length 4 keeps the NUL inside the name; without it the string would end at "n",
  // which is an acceptable name.
  for (const std::string& name : std::vector<std::string>{"../x", "..", ".", "", "sub/y", "a\\b",
                                                          std::string("n\0ul", 4), "/etc/passwd"}) {
    for (onConflict c : {onConflict::skip, onConflict::overwrite, onConflict::rename}) {
      auto r = write(name, c, "evil");
      ASSERT_FALSE(r.has_value()) << name;
      // Matching this text tells a refused name from other failures, such as a clash with an
      // existing file.
      EXPECT_NE(r.error().String().find("not a plain file name"), std::string::npos)
          << r.error().String();
    }
  }
  EXPECT_EQ(slurp(root + "/x"), "outside");
  EXPECT_EQ(entries(), std::vector<std::string>{"sub"});
  EXPECT_TRUE(fs::is_empty(dir + "/sub"));
  // Only the exact names "." and ".." are refused, not every name that starts with dots; blanks,
  // parentheses and non-ASCII letters pass too.
  EXPECT_TRUE(plainFileName("..hidden"));
  EXPECT_TRUE(plainFileName("résumé (1).pdf"));
}

// The number goes before the last dot only, so archive.tar.gz keeps just .gz as its extension.
// With .profile the whole name is the extension, leaving nothing before the blank.
TEST(FileHelpers, NumberedNames) {
  struct {
    std::string name, want;
  } cases[] = {{"photo.jpg", "d/photo (1).jpg"},
               {"archive.tar.gz", "d/archive.tar (1).gz"},
               {"README", "d/README (1)"},
               {".profile", "d/ (1).profile"}};
  for (auto& c : cases) EXPECT_EQ(numberedFileName("d", c.name, 1), c.want);
}

TEST(FileHelpers, ConflictPolicyText) {
  struct {
    std::string in, want;
  } cases[] = {{"", "skip"},
               {"Rename", "rename"},
               {"OVERWRITE", "overwrite"},
               {"keep", "err:\"keep\" is not one of (skip|overwrite|rename)"}};
  for (auto& c : cases) {
    auto r = parseOnConflict(c.in);
    // Folds both outcomes into one string; the "err:" prefix keeps an error from passing as a
    // policy name.
    EXPECT_EQ(r ? std::string(onConflictName(*r)) : "err:" + r.error().String(), c.want);
  }
}

// A value equal to a prefix's size already uses it: 1048576 is 1.00MiB. TiB is the largest prefix,
// so 2 PiB prints as 2048.00TiB.
TEST(FileHelpers, ProgressFields) {
  struct {
    double x;
    std::string unit, want;
  } iec[] = {{512, "B", "512.00B"},
             {1536, "B", "1.50KiB"},
             {1048576, "B/s", "1.00MiB/s"},
             {3.5 * 1024 * 1024 * 1024, "B", "3.50GiB"},
             {2.0 * 1024 * 1024 * 1024 * 1024 * 1024, "B", "2048.00TiB"}};
  for (auto& c : iec) EXPECT_EQ(formatIEC(c.x, c.unit), c.want);
  const std::string forty(40, 'n');
  EXPECT_EQ(rightPad(forty, 36), std::string(35, 'n') + "…");
  EXPECT_EQ(rightPad("ab", 5), "ab   ");
  EXPECT_EQ(leftPad("ab", 5), "   ab");
  // A cut never splits a character: "é" (2 bytes) at the cut goes whole, with its lead byte.
  EXPECT_EQ(rightPad("abcé", 4), "abc…");
  // The cut allows 3 bytes: a, b and the first byte of "é". That half character is dropped,
  // leaving 2 bytes before the ellipsis.
  EXPECT_EQ(rightPad("abéd", 4), "ab…");
  EXPECT_EQ(rightPad("x", 0), "…");
  EXPECT_EQ(rightPad("xy", 0), "…");
}

// With an unknown total the line ends after the speed. With a known total but a zero rate there is
// no time to compute, so the ETA is a dash. A count of 4096 out of 2048 shows 100%, not 200%.
TEST(FileHelpers, ProgressLineShowsPercentAndBoundedETA) {
  lktime::rate::Value display, eta;
  EXPECT_EQ(progressLine("a.bin", 512, -1, display, eta),
            "\r\033[K" + rightPad("a.bin", 36) + "       512.00B         0.00B/s");
  EXPECT_EQ(
      progressLine("a.bin", 0, 2048, display, eta),
      "\r\033[K" + rightPad("a.bin", 36) + "         0.00B         0.00B/s      0.00%    ETA -");
  // A crawl far below the remaining size shows at most 99:02:58.
  eta.Add(1);
  std::string slow = progressLine("a.bin", 1, int64_t(1) << 50, display, eta);
  EXPECT_TRUE(slow.ends_with("ETA 99:02:58")) << slow;
  // Past the total counts as whole.
  EXPECT_NE(progressLine("a.bin", 4096, 2048, display, eta).find(" 100.00%    ETA 00:00:00"),
            std::string::npos);
}

TEST(FileHelpers, StdinExtension) {
  EXPECT_EQ(ext("hello"), ".txt");
  EXPECT_EQ(ext(""), ".txt");
  // Larger than the 4 MiB text limit, and 0x89 can't begin a UTF-8 character, so the type must
  // come from the signature.
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(5 << 20, '\x01');
  EXPECT_EQ(ext(png), ".png");
  // Unknown content is application/octet-stream, whose first listed extension is "bin".
  EXPECT_EQ(ext(std::string(4 << 20, 'a')), ".bin") << "4 MiB of text is not sniffed as text";
  // Short enough for text, but 0xff never occurs in UTF-8, so it falls through to sniffing.
  EXPECT_EQ(ext(std::string("\x01\x02\xff\xfe", 4)), ".bin");
}

TEST(FileGet, ConflictFlagCompletesItsPolicies) {
  std::unique_ptr<Command> root = newRootCmd();
  // The last, empty argument is the word being completed; as a prefix it matches every policy.
  auto got = ffcomplete::Complete(*root, {"file", "get", "--conflict", ""}, false, false);
  ASSERT_TRUE(got.has_value()) << got.error().String();
  EXPECT_EQ(got->words, (std::vector<std::string>{"skip", "overwrite", "rename"}));
}

// The command line's own checks, before anything reaches the daemon.
TEST(FileCp, ArgumentErrors) {
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"file", "cp", "a"}, "usage: larkspire file cp <files...> <target>:"},
      {{"file", "cp", "a", "host"}, "final argument to 'larkspire file cp' must end in colon"},
      {{"file", "cp", "a", "fd7a::1:"}, "an IPv6 literal must be written as [fd7a::1]"},
      {{"file", "cp", "a", "[100.64.0.1]:"}, "unexpected brackets around target"},
      {{"file", "cp", "--targets", "x"}, "invalid arguments with --targets"},
      {{"file", "get"}, "usage: larkspire file get <target-directory>"},
      {{"file", "get", "/proc/self/status"}, "\"/proc/self/status\" is not a directory"},
  };
  for (auto& c : cases) {
    base::io::Buffer out, err;
    // These globals point at buffers local to this iteration, so they are reset before the buffers
    // go out of scope, and before the check.
    Stdout = &out;
    Stderr = &err;
    base::Error e = RunWithContext(base::Background(), c.args);
    Stdout = &ProcessStdout();
    Stderr = &ProcessStderr();
    EXPECT_EQ(e ? e.String() : "", c.want);
  }
}

}  // namespace
}  // namespace cmd::larkspire::cli
