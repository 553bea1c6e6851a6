/*
 * Exercises environment-file parsing, the default file's owner and mode checks, lookups,
 * registered cells and fatal exits against the real process environment. Static initialisers here
 * register knobs and make one deliberate early lookup before main, and later tests look at what
 * those left behind. The environment, the record and the kept file error are shared by the whole
 * process, so tests lean on distinct variable names, and cases that need fresh state or end the
 * process run in a child. Parse and LogLines collect callback output into vectors that can be
 * compared whole.
 */
#include "envknob/envknob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"

// Knobs registered by a start-up initialiser, as other packages do.
static const auto kStartBool = envknob::RegisterBool("LK_TEST_START_BOOL");
// ApplyExplicitFile later changes this cell and its neighbours through an environment file, which
// shows that a getter obtained before main follows a later Setenv.
static const auto kStartDuration = envknob::RegisterDuration("LK_TEST_START_DURATION");
static const auto kStartInt = envknob::RegisterInt("LK_TEST_START_INT");
static const auto kStartOpt = envknob::RegisterOptBool("LK_TEST_START_OPT");
static const auto kStartString = envknob::RegisterString("LK_TEST_START_STRING");
// A lookup during start-up initialisation, which PanicIfAnyEnvCheckedInInit reports.
static const bool kInitLookup = envknob::Bool("LK_TEST_INIT_LOOKUP");

namespace envknob {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fresh temporary directory, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "envknob-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the mutable buffer of a named
    // string.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overloads keep a failed clean-up from throwing out of the destructor. Owner
    // rights are added back first, because remove_all cannot empty a directory that its owner may
    // not write.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Replaces the old content. The stream closes on return, so the data is in the file before the
// caller applies it.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Points LK_DEBUG_ENV_FILE at a file for the duration of a test.
class ExplicitEnvFile {
 public:
  // Uses the C setenv, so the path enters the environment without touching the record or a cell.
  // The destructor unsets the variable instead of restoring a former value, so instances must not
  // be nested.
  explicit ExplicitEnvFile(const std::string& path) {
    ::setenv("LK_DEBUG_ENV_FILE", path.c_str(), 1);
  }
  ~ExplicitEnvFile() { ::unsetenv("LK_DEBUG_ENV_FILE"); }
};

// LogCurrent hands over the format and its arguments unexpanded, and base::Sprintf renders %q
// here. Lines keep the order of the record, which LogCurrentByteOrder depends on.
std::vector<std::string> LogLines() {
  std::vector<std::string> lines;
  LogCurrent([&](std::string_view format, const std::string& name, const std::string& value) {
    lines.push_back(base::Sprintf(format, name, value));
  });
  return lines;
}

// Returns the pairs accepted before any fault, copied because the setter receives only views. Each
// call overwrites err, with null on success, so a caller may reuse one variable.
std::vector<std::pair<std::string, std::string>> Parse(std::string_view data, base::Error* err) {
  std::vector<std::pair<std::string, std::string>> got;
  *err = detail::ParseEnvFile(data, [&](std::string_view k, std::string_view v) {
    got.emplace_back(std::string(k), std::string(v));
  });
  return got;
}

using KV = std::vector<std::pair<std::string, std::string>>;

TEST(EnvFile, Lines) {
  struct Case {
    std::string name, data;
    KV want;
  };
  const Case cases[] = {
      {"double quoted", "KEY  =  \"a b\"\n", {{"KEY", "a b"}}},
      {"unquoted", "KEY  =  a b\n", {{"KEY", "a b"}}},
      {"single quotes stay", "KEY='a b'", {{"KEY", "'a b'"}}},
      {"skipped lines", "=x\nnoequals\n# A=1\n  # B=2\n\n   \nC=3", {{"C", "3"}}},
      {"first equals splits", "A=b=c\n", {{"A", "b=c"}}},
      {"empty value", "A=\n", {{"A", ""}}},
      {"crlf", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"cr on last line", "A=1\r", {{"A", "1"}}},
      {"cr inside stays", "A=1\r2\n", {{"A", "1\r2"}}},
      {"escapes",
       R"(A="\t\"\\\x41\101\u00e9\U0001F600")",
       {{"A", "\t\"\\AA\xc3\xa9\xf0\x9f\x98\x80"}}},
      {"unicode spaces trimmed",
       "\xc2\xa0"
       "A\xe3\x80\x80=\xe2\x80\x8a"
       "b\xc2\x85",
       {{"A", "b"}}},
      {"invalid bytes kept", "A=\xff\xfe", {{"A", "\xff\xfe"}}},
      {"invalid bytes in quotes", "A=\"\xff\"", {{"A", "\xef\xbf\xbd"}}},
  };
  for (const auto& c : cases) {
    base::Error err;
    EXPECT_EQ(Parse(c.data, &err), c.want) << c.name;
    EXPECT_FALSE(err) << c.name << ": " << err.String();
  }
}

TEST(EnvFile, BadQuoteStops) {
  base::Error err;
  KV got = Parse("A=1\n  B = \"open  \nC=3\n", &err);
  EXPECT_EQ(got, (KV{{"A", "1"}}));
  ASSERT_TRUE(err);
  // The message shows the line after trimming, and quotes it, so the inner quote appears escaped.
  // C=3 never reaches the setter.
  EXPECT_EQ(err.String(), R"(invalid value in line "B = \"open": invalid syntax)");
}

TEST(EnvFile, Unquote) {
  for (std::string_view bad : {R"(")", R"("abc)", R"("a"b")", R"("a" )", R"("\q")", R"("\'")",
                               R"("\x4")", R"("\x4g")", R"("\400")", R"("\19")", R"("\uD800")",
                               R"("\U00110000")", R"("\")", "\"a\nb\"", R"('a')"}) {
    EXPECT_FALSE(detail::Unquote(bad).has_value()) << bad;
  }
  EXPECT_EQ(detail::Unquote(R"("")").value(), "");
  // Octal \377 is 255 and yields the single raw byte ff, not the UTF-8 form of U+00FF.
  EXPECT_EQ(detail::Unquote(R"("\a\b\f\n\r\v\377")").value(), "\a\b\f\n\r\v\xff");
  EXPECT_EQ(detail::Unquote(R"("it's")").value(), "it's");
  EXPECT_EQ(detail::Unquote(R"("\"")").value(), "\"");
}

TEST(EnvFile, LineLimit) {
  // substr(2) makes room for "A=", so the lines built below are exactly 65535 or 65536 bytes long.
  // With its newline the shorter one fills 65536 bytes and fits, while the longer one needs 65537
  // and fails.
  const std::string ok(65535, 'x');
  const std::string over(65536, 'x');
  base::Error err;
  EXPECT_EQ(Parse("A=" + ok.substr(2) + "\nB=1", &err).size(), 2u);
  EXPECT_FALSE(err) << "a line of 65536 bytes with its line end fits";
  EXPECT_EQ(Parse("A=" + ok.substr(2), &err).size(), 1u);
  EXPECT_FALSE(err);
  KV got = Parse("Z=0\nA=" + over.substr(2) + "\nB=1", &err);
  EXPECT_EQ(got, (KV{{"Z", "0"}})) << "lines before the long one stay applied";
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "line too long");
  Parse("A=" + over.substr(2), &err);
  EXPECT_TRUE(err) << "a last line without line end is held to the same buffer";
}

TEST(EnvFile, ApplyExplicitFile) {
  TempDir dir;
  std::string path = dir.path() + "/env.txt";
  WriteFile(path,
            "LK_TEST_START_BOOL=true\nLK_TEST_START_DURATION=1m30s\nLK_TEST_START_INT=-42\n"
            "LK_TEST_START_OPT=F\nLK_TEST_START_STRING=\"x y\"\nLK_TEST_FILE_PLAIN = v\n");
  {
    ExplicitEnvFile use(path);
    ASSERT_EQ(ApplyDiskConfig(), nullptr);
  }
  // Knobs registered at start see what the file set.
  EXPECT_TRUE(kStartBool());
  // 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(kStartDuration(), 90 * base::Second);
  EXPECT_EQ(kStartInt(), -42);
  // "F" gives an explicit false, which is a different value from an unset optional.
  EXPECT_EQ(kStartOpt(), types::opt::NewBool(false));
  EXPECT_EQ(kStartString(), "x y");
  EXPECT_STREQ(std::getenv("LK_TEST_FILE_PLAIN"), "v");

  // A bad line stops the file; earlier lines stay applied and the error is kept.
  WriteFile(path, "LK_TEST_FILE_EARLY=1\nLK_TEST_FILE_BAD=\"oops\nLK_TEST_FILE_LATE=1\n");
  base::Error err;
  {
    ExplicitEnvFile use(path);
    err = ApplyDiskConfig();
  }
  ASSERT_TRUE(err);
  // %q escapes the quote inside the offending line, so the expected text is built with the same
  // formatter instead of being written out by hand.
  const std::string want =
      base::Sprintf("error parsing %s: invalid value in line %q: invalid syntax", path,
                    "LK_TEST_FILE_BAD=\"oops");
  EXPECT_EQ(err.String(), want);
  EXPECT_EQ(DiskConfigError().String(), want);
  EXPECT_STREQ(std::getenv("LK_TEST_FILE_EARLY"), "1");
  EXPECT_EQ(std::getenv("LK_TEST_FILE_LATE"), nullptr);

  // A missing explicit file is an error; a later success does not clear the kept error.
  {
    ExplicitEnvFile use(dir.path() + "/missing.txt");
    err = ApplyDiskConfig();
  }
  ASSERT_TRUE(err);
  // A file that cannot be opened is reported as "error applying disk config", whereas a bad line
  // is reported as "error parsing" with the path.
  EXPECT_EQ(err.String(),
            "error applying disk config: error opening explicitly configured "
            "LK_DEBUG_ENV_FILE: open " +
                dir.path() + "/missing.txt: no such file or directory");
  EXPECT_EQ(DiskConfigError().String(), err.String());
  WriteFile(path, "");
  {
    ExplicitEnvFile use(path);
    // An empty file holds no lines to apply and counts as success.
    EXPECT_EQ(ApplyDiskConfig(), nullptr);
  }
  EXPECT_EQ(DiskConfigError().String(), err.String());
}

TEST(EnvFile, MissingDefaultFileIsSuccess) {
  // Runs in a fresh process, so that no earlier failure is kept.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style re-executes the binary and runs this test again in the child, which
  // therefore sets up its own directory and ProgramData. "pd" is never created, so the default
  // path is missing from its first directory on.
  TempDir dir;
  ::setenv("ProgramData", (dir.path() + "/pd").c_str(), 1);
  EXPECT_EXIT(
      {
        bool ok = !ApplyDiskConfig() && !DiskConfigError();
        std::fprintf(stderr, "ok=%d\n", ok);
        std::_Exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "ok=1");
  ::unsetenv("ProgramData");
}

// The default file's protection while running as root.
class ProtectedFile : public ::testing::Test {
 protected:
  // The modes are set explicitly because mkdtemp creates its directory as 0700 and the umask
  // shapes the rest. With 0755 and 0644 the path passes, so a refusal in a test comes from what
  // that test changed. LK_DEBUG_ENV_FILE is cleared because it would take precedence over the
  // default file.
  void SetUp() override {
    pd_ = dir_.path() + "/ProgramData";
    fs::create_directories(pd_ + "/Larkspire");
    file_ = pd_ + "/Larkspire/larkspired-env.txt";
    WriteFile(file_, "LK_TEST_PROTECTED=yes-applied\n");
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod(pd_.c_str(), 0755);
    ::chmod((pd_ + "/Larkspire").c_str(), 0755);
    ::chmod(file_.c_str(), 0644);
    ::setenv("ProgramData", pd_.c_str(), 1);
    ::unsetenv("LK_DEBUG_ENV_FILE");
  }
  void TearDown() override { ::unsetenv("ProgramData"); }

  // The refusal text for the check run as the current user.
  std::string Refusal() {
    // Passing the current user as the expected owner lets the mode checks run without root.
    auto fd = detail::OpenProtected(pd_, geteuid());
    if (fd.has_value()) {
      // The caller owns a returned descriptor and closes it; -1 means there was no file, so there
      // is nothing to close. Both outcomes yield "", which stands for no refusal.
      if (*fd >= 0) ::close(*fd);
      return "";
    }
    return fd.error().String();
  }

  TempDir dir_;
  std::string pd_, file_;
};

TEST_F(ProtectedFile, ModeChecks) {
  EXPECT_EQ(Refusal(), "");
  struct Case {
    std::string path;
    mode_t mode;
  };
  // The modes add group write (0664, 0775) or write for others (0646, 0757) to one path element at
  // a time. 01777 shows that the sticky bit does not excuse a directory that everyone may write.
  const Case cases[] = {
      {file_, 0664}, {file_, 0646}, {pd_ + "/Larkspire", 0775}, {pd_, 0757}, {pd_, 01777}};
  for (const auto& c : cases) {
    // The mode found here is put back after the check, so each case starts from an otherwise
    // acceptable path. The mask 07777 strips the file type bits that st_mode also carries.
    struct stat st;
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    ::chmod(c.path.c_str(), c.mode);
    EXPECT_EQ(Refusal(), base::Sprintf("insecure environment file: %s is writable by group or "
                                       "others (mode %04o)",
                                       c.path, unsigned(c.mode)));
    ::chmod(c.path.c_str(), st.st_mode & 07777);
  }
  EXPECT_EQ(Refusal(), "");

  // Missing parts of the path mean no file.
  fs::remove(file_);
  auto fd = detail::OpenProtected(pd_, geteuid());
  ASSERT_TRUE(fd.has_value());
  // A missing file is a successful result holding -1, so has_value alone does not mean that there
  // is a descriptor to read.
  EXPECT_EQ(*fd, -1);
  fd = detail::OpenProtected(dir_.path() + "/nonexistent", geteuid());
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(*fd, -1);

  // A directory in place of the file is refused, as is a symbolic link to a writable file.
  fs::create_directory(file_);
  EXPECT_THAT(Refusal(), HasSubstr("is not a regular file"));
  fs::remove(file_);
  std::string loose = dir_.path() + "/loose.txt";
  WriteFile(loose, "LK_TEST_PROTECTED=evil\n");
  ::chmod(loose.c_str(), 0666);
  fs::create_symlink(loose, file_);
  EXPECT_THAT(Refusal(), HasSubstr("writable by group or others"));
}

TEST_F(ProtectedFile, DaemonRefusesFilesNotOwnedByRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the guard applies to the daemon (uid 0)";
  // Applying the untouched file first proves that the fixture is acceptable, so the refusals below
  // come from the changed mode or owner. The variable is then unset, so that a later value could
  // only come from another application.
  ASSERT_EQ(ApplyDiskConfig(), nullptr);
  EXPECT_STREQ(std::getenv("LK_TEST_PROTECTED"), "yes-applied");
  ::unsetenv("LK_TEST_PROTECTED");

  ::chmod((pd_ + "/Larkspire").c_str(), 0777);
  base::Error err = ApplyDiskConfig();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "error applying disk config: insecure environment file: " + pd_ +
                              "/Larkspire is writable by group or others (mode 0777)");
  EXPECT_EQ(DiskConfigError().String(), err.String());
  EXPECT_EQ(std::getenv("LK_TEST_PROTECTED"), nullptr) << "nothing of a refused file applies";
  ::chmod((pd_ + "/Larkspire").c_str(), 0755);

  // Each element of the path is given away in turn and returned to root before the next, so the
  // message must name exactly the one with the wrong owner.
  for (const std::string& path : {file_, pd_ + "/Larkspire", pd_}) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
    err = ApplyDiskConfig();
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err.String(), "error applying disk config: insecure environment file: " + path +
                                " is owned by uid 65534, not root");
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  }
  EXPECT_EQ(std::getenv("LK_TEST_PROTECTED"), nullptr);
  // A refusal does not stick: once the owners are restored the same file applies again, even
  // though DiskConfigError keeps the earlier error.
  EXPECT_EQ(ApplyDiskConfig(), nullptr);
  EXPECT_STREQ(std::getenv("LK_TEST_PROTECTED"), "yes-applied");
}

TEST(Knobs, LookupsAndRecord) {
  ::unsetenv("LK_T_DT");
  // The same unset name yields opposite defaults from the two functions.
  EXPECT_TRUE(BoolDefaultTrue("LK_T_DT"));
  EXPECT_FALSE(Bool("LK_T_DT"));
  EXPECT_EQ(detail::Seen().count("LK_T_DT"), 0u) << "an unset knob is not recorded";
  ::setenv("LK_T_DT", "1", 1);
  EXPECT_TRUE(BoolDefaultTrue("LK_T_DT"));
  // Boolean lookups record the parsed value, so the text "1" is logged as "true" and "F" below is
  // recorded as "false". The plain setenv calls also show that a lookup reads the environment
  // afresh.
  EXPECT_THAT(LogLines(), ::testing::Contains("envknob: LK_T_DT=\"true\""));
  ::setenv("LK_T_DT", "F", 1);
  EXPECT_FALSE(BoolDefaultTrue("LK_T_DT"));
  EXPECT_EQ(detail::Seen().at("LK_T_DT"), "false");
  // Setting an empty value removes the name from the record.
  Setenv("LK_T_DT", "");
  EXPECT_EQ(detail::Seen().count("LK_T_DT"), 0u);

  EXPECT_EQ(LookupBool("LK_T_LB"), std::nullopt);
  ::setenv("LK_T_LB", "TRUE", 1);
  EXPECT_EQ(LookupBool("LK_T_LB"), true);
  EXPECT_EQ(detail::Seen().count("LK_T_LB"), 0u) << "LookupBool records nothing";

  ::setenv("LK_T_INT", "+017", 1);
  // LookupInt reads decimal, so the leading zero does not select octal and the result is 17. With
  // base 0 below, "017" is octal: 1 * 8 + 7 = 15.
  EXPECT_EQ(LookupInt("LK_T_INT"), 17);
  EXPECT_EQ(detail::Seen().at("LK_T_INT"), "+017") << "recorded in the form read";
  EXPECT_EQ(LookupInt("LK_T_INT_UNSET"), std::nullopt);

  struct UintCase {
    std::string text;
    int base, bits;
    uint64_t want;
  };
  // 4294967295 is the largest 32-bit value, 0x1F is 31 and 0b101 is 5. Base 0 also accepts the
  // underscore in 1_000. In base 36 "zz" is 35 * 36 + 35 = 1295, and bit size 0 admits the full
  // 64-bit maximum.
  for (const auto& c : std::vector<UintCase>{{"4294967295", 10, 32, 4294967295u},
                                             {"0x1F", 0, 64, 31},
                                             {"0b101", 0, 8, 5},
                                             {"017", 0, 64, 15},
                                             {"1_000", 0, 64, 1000},
                                             {"zz", 36, 64, 1295},
                                             {"18446744073709551615", 10, 0, UINT64_MAX}}) {
    ::setenv("LK_T_UINT", c.text.c_str(), 1);
    EXPECT_EQ(LookupUintSized("LK_T_UINT", c.base, c.bits), c.want) << c.text;
  }

  std::string text = String("LK_T_STR_UNSET");
  EXPECT_EQ(text, "");
  ::setenv("LK_T_STR", "v 1", 1);
  EXPECT_EQ(String("LK_T_STR"), "v 1");
  EXPECT_THAT(LogLines(), ::testing::Contains("envknob: LK_T_STR=\"v 1\""));
}

TEST(Knobs, LogCurrentByteOrder) {
  // The names are set in reverse of the expected order. Byte order puts 'A' (0x41) and 'B' (0x42)
  // before 'a' (0x61), where a case-insensitive sort would put both letters a before B.
  Setenv("LK_ORDER_a", "3");
  Setenv("LK_ORDER_B", "2");
  Setenv("LK_ORDER_A", "1\"q");
  std::vector<std::string> mine;
  for (const auto& l : LogLines()) {
    // The record is shared with other tests in the process, so only this test's names are
    // compared.
    if (l.starts_with("envknob: LK_ORDER_")) mine.push_back(l);
  }
  EXPECT_EQ(mine,
            (std::vector<std::string>{"envknob: LK_ORDER_A=\"1\\\"q\"", "envknob: LK_ORDER_B=\"2\"",
                                      "envknob: LK_ORDER_a=\"3\""}));
}

TEST(Knobs, RegistrationSharesOneCell) {
  ::setenv("LK_T_REG", "true", 1);
  auto a = RegisterBool("LK_T_REG");
  EXPECT_TRUE(a());
  ::setenv("LK_T_REG", "false", 1);
  auto b = RegisterBool("LK_T_REG");
  // The environment says "false" by now, so true can only come from the cell filled by the first
  // registration.
  EXPECT_TRUE(b()) << "a later registration does not read the environment again";
  Setenv("LK_T_REG", "0");
  EXPECT_FALSE(a());
  EXPECT_FALSE(b());

  auto opt = RegisterOptBool("LK_T_REG_OPT");
  // A default-constructed optional means unset. Setting "" further down brings the cell back to
  // that state, not to false.
  EXPECT_EQ(opt(), types::opt::Bool());
  Setenv("LK_T_REG_OPT", "t");
  EXPECT_EQ(opt().String(), "true");
  Setenv("LK_T_REG_OPT", "");
  EXPECT_EQ(opt(), types::opt::Bool());

  auto s = RegisterString("LK_T_REG_S");
  Setenv("LK_T_REG_S", "x");
  EXPECT_EQ(s(), "x");
  auto d = RegisterDuration("LK_T_REG_D");
  Setenv("LK_T_REG_D", "-1.5ms");
  // Durations count nanoseconds, so -1.5 ms is -1,500,000.
  EXPECT_EQ(d(), base::Duration(-1500000));
}

TEST(Knobs, SetenvReachesChildren) {
  Setenv("LK_T_CHILD", "hello child");
  // The single quotes keep the shell started by popen from expanding the variable, so it is the
  // inner sh, one process further down, that must have inherited it.
  FILE* p = ::popen("sh -c 'echo \"$LK_T_CHILD\"'", "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  // Reading one byte less than the buffer holds leaves a terminating zero, though the comparison
  // uses n. The final newline comes from echo.
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), "hello child\n");
}

TEST(KnobsDeathTest, MalformedValuesExit) {
  struct Case {
    const char* name;
    const char* value;
    std::function<void()> use;
    std::string message;
  };
  // 9223372036854775808 is 2^63, one more than int64_t holds, and 4294967296 is 2^32, one more
  // than 32 bits hold. Integer lookups add the parse reason, so they tell "out of range" from
  // "invalid syntax", while registrations quote only the value.
  const Case cases[] = {
      {"LK_D_BOOL", "yes", [] { RegisterBool("LK_D_BOOL"); },
       R"(invalid boolean environment variable LK_D_BOOL value "yes")"},
      {"LK_D_OPT", "on", [] { RegisterOptBool("LK_D_OPT"); },
       R"(invalid boolean environment variable LK_D_OPT value "on")"},
      {"LK_D_LB", "2", [] { LookupBool("LK_D_LB"); },
       R"(invalid boolean environment variable LK_D_LB value "2")"},
      {"LK_D_BOR", "nah", [] { BoolDefaultTrue("LK_D_BOR"); },
       R"(invalid boolean environment variable LK_D_BOR value "nah")"},
      {"LK_D_DUR", "5d", [] { RegisterDuration("LK_D_DUR"); },
       R"(invalid duration environment variable LK_D_DUR value "5d")"},
      {"LK_D_INT", "1.5", [] { RegisterInt("LK_D_INT"); },
       R"(invalid int environment variable LK_D_INT value "1.5")"},
      {"LK_D_LI", "x", [] { LookupInt("LK_D_LI"); },
       R"(invalid integer environment variable LK_D_LI: parsing "x": invalid syntax)"},
      {"LK_D_LI2", "9223372036854775808", [] { LookupInt("LK_D_LI2"); },
       "invalid integer environment variable LK_D_LI2: parsing \"9223372036854775808\": value "
       "out of range"},
      {"LK_D_LU", "4294967296", [] { LookupUintSized("LK_D_LU", 10, 32); },
       "invalid unsigned integer environment variable LK_D_LU: parsing \"4294967296\": value out "
       "of range"},
      {"LK_D_LU2", "-1", [] { LookupUintSized("LK_D_LU2", 10, 32); },
       R"(invalid unsigned integer environment variable LK_D_LU2: parsing "-1": invalid syntax)"},
  };
  for (const auto& c : cases) {
    ::setenv(c.name, c.value, 1);
    // The variable is set before the child starts, so the child inherits it. The knob is used only
    // in the child, so the exit and any cell holding a bad value stay out of the test process.
    EXPECT_EXIT(c.use(), ::testing::ExitedWithCode(1), ::testing::HasSubstr(c.message)) << c.name;
    ::unsetenv(c.name);
  }
  // Setenv of a registered knob parses the new value the same way.
  auto knob = RegisterInt("LK_D_SET");
  (void)knob;
  // The registration above gives Setenv a typed cell to parse for. The exit happens in the child,
  // so the parent's knob keeps its value.
  EXPECT_EXIT(Setenv("LK_D_SET", "ten"), ::testing::ExitedWithCode(1),
              HasSubstr(R"(invalid int environment variable LK_D_SET value "ten")"));
}

TEST(KnobsDeathTest, MalformedStartupKnobStopsAtStart) {
  // A re-executed test binary runs the start-up registrations again with the bad value.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("LK_TEST_START_BOOL", "yes", 1);
  // _Exit(0) is not reached: the child stops in the static initialiser of kStartBool, and status 1
  // instead of 0 proves it. A merely forked child would have its initialisers behind it and would
  // exit with 0.
  EXPECT_EXIT(std::_Exit(0), ::testing::ExitedWithCode(1),
              HasSubstr(R"(invalid boolean environment variable LK_TEST_START_BOOL value "yes")"));
  ::unsetenv("LK_TEST_START_BOOL");
}

TEST(KnobsDeathTest, LookupDuringStartupInitialisers) {
  (void)kInitLookup;
  // The stack was recorded by the lookup that initialises kInitLookup, before any test ran.
  std::string st = detail::InitCheckStack();
  EXPECT_FALSE(st.empty());
  EXPECT_LE(st.size(), 1024u);
  // The call also marks main as started, but it runs in a child, so the test process keeps both
  // its state and its recorded stack.
  EXPECT_DEATH(PanicIfAnyEnvCheckedInInit(), "envknob check of called from init function: ");
}

TEST(Knobs, AppAndCrashOnUnexpected) {
  ::setenv("LK_INTERNAL_APP", "k8s-operator-egress-proxy", 1);
  EXPECT_EQ(App(), "k8s-operator-egress-proxy");
  ::setenv("LK_INTERNAL_APP", "k8s-operator-egress-proxy2", 1);
  // The name must match as a whole; a known name with a suffix gives "".
  EXPECT_EQ(App(), "");
  ::unsetenv("LK_INTERNAL_APP");
  EXPECT_EQ(App(), "");

  // This knob was registered before main and is read once, so it must have been unset when the
  // process started. For the same reason the changes below go through Setenv, as a plain setenv
  // would not reach the cell.
  ASSERT_EQ(std::getenv("LK_DEBUG_CRASH_ON_UNEXPECTED"), nullptr);
  EXPECT_FALSE(detail::CrashOnUnexpectedFor("1.104.7"));
  EXPECT_TRUE(detail::CrashOnUnexpectedFor("1.105.0"));
  Setenv("LK_DEBUG_CRASH_ON_UNEXPECTED", "false");
  // An explicit false wins over an unstable version, and an explicit true below wins over a stable
  // one.
  EXPECT_FALSE(detail::CrashOnUnexpectedFor("1.105.0"));
  Setenv("LK_DEBUG_CRASH_ON_UNEXPECTED", "1");
  EXPECT_TRUE(detail::CrashOnUnexpectedFor("1.104.7"));
  EXPECT_TRUE(CrashOnUnexpected());
  // Returns the knob to unset, so that the build decides again.
  Setenv("LK_DEBUG_CRASH_ON_UNEXPECTED", "");
}

TEST(Knobs, Named) {
  ::unsetenv("LK_DEBUG_FAKE_GOOS");
  // GOOS looks the variable up on each call, so the plain setenv that follows takes effect at
  // once.
  EXPECT_EQ(GOOS(), "windows");
  ::setenv("LK_DEBUG_FAKE_GOOS", "linux", 1);
  EXPECT_EQ(GOOS(), "linux");
  ::unsetenv("LK_DEBUG_FAKE_GOOS");

  EXPECT_FALSE(NoLogsNoSupport());
  // The variable stays set for the rest of the process, so a later test cannot count on the false
  // seen above.
  SetNoLogsNoSupport();
  EXPECT_TRUE(NoLogsNoSupport());
  EXPECT_STREQ(std::getenv("LK_NO_LOGS_NO_SUPPORT"), "true");

  EXPECT_TRUE(CanSSHD());
  ::setenv("LK_DISABLE_SSH_SERVER", "1", 1);
  // The variable disables the feature, so "1" turns the answer to false and unset means true.
  EXPECT_FALSE(CanSSHD());
  ::setenv("LK_CERT_SHARE_MODE", "ro", 1);
  EXPECT_TRUE(IsCertShareReadOnlyMode());
  ::setenv("LK_CERT_SHARE_MODE", "rw", 1);
  EXPECT_FALSE(IsCertShareReadOnlyMode());
}

}  // namespace
}  // namespace envknob
