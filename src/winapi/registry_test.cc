/*
 * Checks the registry's behaviour against a throwaway directory tree, both through the Key,
 * KeyWatcher and text-form functions and by looking at the files beneath. The fixtures make a new
 * root per test, and tests reach the same data a second way, by another handle, another process or
 * a direct file edit, so that a result kept only in memory would show. Some tests impersonate a
 * user on the thread. Others start this binary again under another uid, with the root passed in
 * the environment, and match the line that the RegistryHelper tests print. These helpers skip
 * themselves in an ordinary run.
 */
#include "winapi/registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "base/format.h"
#include "gtest/gtest.h"
#include "winapi/errors.h"
#include "winapi/testutil_test.h"
#include "winapi/token.h"

namespace winapi {
namespace {

namespace fs = std::filesystem;

// A fresh registry root for each test.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns from SetUp and keeps the test body from running, so no root is made and
    // root_ stays empty.
    if (geteuid() != 0) GTEST_SKIP() << "the machine hive these tests use is writable by root only";
    scoped_.emplace();
    root_ = scoped_->path();
    // Tests join paths onto root_. With an empty one, "/Registry/HKLM/..." would name a directory
    // of the real system.
    ASSERT_FALSE(root_.empty());
  }
  Key Create(std::string_view path) {
    auto k = Key::Create(HKEY::kLocalMachine, path, KEY_ALL_ACCESS);
    EXPECT_TRUE(k) << k.error().String();
    return std::move(*k);
  }
  // key_dir goes into the path as it stands, so it takes forward slashes and the letter case of
  // the directory: "SOFTWARE/Edit" gives root_ + "/Registry/HKLM/SOFTWARE/Edit/.values".
  std::string ValuesFile(std::string_view key_dir) {
    return root_ + "/Registry/HKLM/" + std::string(key_dir) + "/.values";
  }
  std::optional<testutil::ScopedRoot> scoped_;
  std::string root_;
};

// The result is optional so that an error without a Windows code, or no error at all, compares
// unequal to a code instead of needing a check first.
std::optional<uint32_t> Code(const base::Error& err) { return ErrnoOf(err); }

TEST_F(RegistryTest, ValueTypesAndLengths) {
  Key k = Create("SOFTWARE\\Brackwood");
  struct Case {
    const char* name;
    base::Error err;
    uint32_t type;
    size_t size;
  };
  const std::vector<uint8_t> bin{0, 1, 2, 0xff, 7};
  // The writes run while this array is built, before the loop reads anything. Sizes are in bytes
  // of UTF-16 with the terminator: "abc" is 4 units, so 8; é takes 1 unit, the emoji 2 and the NUL
  // 1, again 8; {"a", "bc"} is 2 + 3 units and a closing NUL, so 12. SetValue stores its bytes
  // unchecked, which is why a 3-byte DWORD is accepted.
  Case cases[] = {
      {"sz", k.SetStringValue("sz", "abc"), REG_SZ, 8},
      {"empty", k.SetStringValue("empty", ""), REG_SZ, 2},
      {"utf16", k.SetStringValue("utf16", "\xc3\xa9\xf0\x9f\x98\x80"), REG_SZ, 8},  // é + emoji
      {"expand", k.SetExpandStringValue("expand", "%ProgramData%\\x"), REG_EXPAND_SZ, 32},
      {"multi", k.SetStringsValue("multi", {"a", "bc"}), REG_MULTI_SZ, 12},
      {"multi0", k.SetStringsValue("multi0", {}), REG_MULTI_SZ, 2},
      {"dword", k.SetDWordValue("dword", 2), REG_DWORD, 4},
      {"qword", k.SetQWordValue("qword", 1ull << 40), REG_QWORD, 8},
      {"bin", k.SetBinaryValue("bin", bin), REG_BINARY, 5},
      {"dword3", k.SetValue("dword3", REG_DWORD, std::vector<uint8_t>{1, 2, 3}), REG_DWORD, 3},
      {"sz_raw", k.SetValue("sz_raw", REG_SZ, std::vector<uint8_t>{'h', 0, 'i'}), REG_SZ, 3},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.err) << c.name << ": " << c.err.String();
    // Through a second handle, so the value really went through the file.
    auto k2 = Key::Open(HKEY::kLocalMachine, "software\\BRACKWOOD", KEY_READ);
    ASSERT_TRUE(k2);
    // One byte is too little for these values, so the query has to report the type and the full
    // size together with ERROR_MORE_DATA.
    uint8_t small[1];
    ValueInfo info = k2->QueryValue(c.name, small);
    EXPECT_EQ(info.type, c.type) << c.name;
    EXPECT_EQ(info.size, c.size) << c.name;
    EXPECT_EQ(Code(info.err), c.size > 1 ? std::optional<uint32_t>(ERROR_MORE_DATA) : std::nullopt)
        << c.name;
  }
  EXPECT_EQ(*k.GetStringValue("sz"), "abc");
  EXPECT_EQ(*k.GetStringValue("utf16"), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(*k.GetStringValue("expand"), "%ProgramData%\\x");  // not expanded
  EXPECT_EQ(*k.GetStringValue("sz_raw"), "h");  // up to the NUL; the odd byte is no unit
  EXPECT_EQ(*k.GetStringsValue("multi"), (std::vector<std::string>{"a", "bc"}));
  EXPECT_TRUE(k.GetStringsValue("multi0")->empty());
  EXPECT_EQ(*k.GetIntegerValue("dword"), 2u);
  EXPECT_EQ(*k.GetIntegerValue("qword"), 1ull << 40);
  EXPECT_EQ(*k.GetBinaryValue("bin"), bin);
  // The type is right here and only the length is wrong, which gives a different error from asking
  // for an integer where a string is stored.
  EXPECT_EQ(k.GetIntegerValue("dword3").error().String(), "DWORD value is not 4 bytes long");
  EXPECT_TRUE(base::Is(k.GetIntegerValue("sz").error(), ErrUnexpectedType));
  EXPECT_TRUE(base::Is(k.GetStringValue("dword").error(), ErrUnexpectedType));
  EXPECT_TRUE(base::Is(k.GetStringsValue("sz").error(), ErrUnexpectedType));
  EXPECT_EQ(Code(k.GetStringValue("missing").error()), ERROR_FILE_NOT_FOUND);
  // An empty string inside a list would put its lone NUL where the list's end is expected, and a
  // reader would lose what follows, so the setter refuses it.
  EXPECT_EQ(Code(k.SetStringsValue("bad", {"a", ""})), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, TextFormRoundTripsExactBytes) {
  struct Case {
    uint32_t type;
    std::vector<uint8_t> data;
    std::string text;
  };
  // A typed form is used only if it gives back exactly the same bytes; otherwise the text falls
  // back to hex with the type number, itself in hex, so type 99 becomes hex(63). An empty list
  // still holds one NUL unit and is written "multi_sz:", while a REG_MULTI_SZ of no bytes needs
  // "hex(7):". The bytes 00 d8 are the unit 0xD800, a high surrogate with no low one after it.
  const Case cases[] = {
      {REG_SZ, ToUTF16("a\"b\\c\n", true), R"(sz:"a\"b\\c\n")"},
      {REG_EXPAND_SZ, ToUTF16("%x%", true), R"(expand_sz:"%x%")"},
      {REG_MULTI_SZ, ToUTF16("", true), "multi_sz:"},
      {REG_DWORD, {1, 0, 0, 0}, "dword:0x00000001"},
      {REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, "qword:0x0000000000000001"},
      {REG_BINARY, {}, "hex:"},
      {REG_DWORD, {1, 2, 3}, "hex(4):01,02,03"},
      {REG_MULTI_SZ, {}, "hex(7):"},
      {REG_SZ, {'a', 0}, "hex(1):61,00"},               // no terminator: only raw bytes say that
      {REG_SZ, {0, 0xD8, 0, 0}, "hex(1):00,d8,00,00"},  // unpaired surrogate
      {99, {5}, "hex(63):05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatValueData(c.type, c.data), c.text);
    // Parsing must restore the type as well as the bytes, or a value would change kind after one
    // rewrite of its file.
    auto back = ParseValueData(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->type, c.type) << c.text;
    EXPECT_EQ(back->data, c.data) << c.text;
  }
  // Hand-written forms that the canonical output does not use.
  auto v = ParseValueData(R"(multi_sz: "a" , "b")");
  ASSERT_TRUE(v);
  // The explicit length 4 keeps the embedded NULs. With the final terminator that makes 5 units:
  // a, NUL, b, NUL, NUL.
  EXPECT_EQ(v->data, ToUTF16(std::string("a\0b\0", 4), true));
  // A plain decimal number is accepted too, and is widened to four bytes with the lowest first.
  EXPECT_EQ(ParseValueData("dword:7")->data, (std::vector<uint8_t>{7, 0, 0, 0}));
  // Among these, 0x100000000 is one more than 32 bits can hold, "hex:0" is half a byte, the
  // multi_sz holds an empty string and \q is no known escape.
  for (const char* bad : {"dword:0x100000000", "sz:\"x", "sz:x", "hex:0", "hex:zz", "foo:1",
                          "multi_sz:\"\"", "hex(q):00", "dword:", R"(sz:"\q")"}) {
    EXPECT_FALSE(ParseValueData(bad)) << bad;
  }
}

TEST_F(RegistryTest, EnumerationOrder) {
  Key k = Create("SOFTWARE\\Order");
  // Values are listed in the order they were first written, unlike subkeys, which are sorted.
  for (const char* v : {"b", "a", "C"}) ASSERT_FALSE(k.SetDWordValue(v, 1));
  ASSERT_FALSE(k.SetDWordValue("B", 2));  // replaces "b" in place, keeping its name's case
  EXPECT_EQ(*k.ReadValueNames(), (std::vector<std::string>{"b", "a", "C"}));
  EXPECT_EQ(*k.GetIntegerValue("b"), 2u);
  for (const char* s : {"b", "A", "c", "_x", "Z"}) ASSERT_TRUE(k.CreateSubKey(s, KEY_READ));
  // Case-insensitive, by upper case: '_' sorts after the letters.
  EXPECT_EQ(*k.ReadSubKeyNames(), (std::vector<std::string>{"A", "b", "c", "Z", "_x"}));

  // Index enumeration ends with ERROR_NO_MORE_ITEMS and grows the buffer on ERROR_MORE_DATA.
  std::vector<std::string> names;
  // Starting with one byte forces the growth path: index 0 first asks for 4 bytes, is tried again
  // and succeeds, and the other DWORDs then fit at once.
  std::vector<uint8_t> buf(1);
  // The index moves on only after a success. Advancing it in the loop header would skip the value
  // whose buffer has just been enlarged.
  for (uint32_t i = 0;;) {
    ValueInfo info = k.EnumValue(i, buf);
    if (base::Is(info.err, ErrMoreData)) {
      buf.resize(info.size);
      continue;
    }
    if (base::Is(info.err, ErrNoMoreItems)) break;
    ASSERT_FALSE(info.err) << info.err.String();
    names.push_back(info.name);
    i++;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "C"}));
  // EnumKey counts in the sorted order, so "_x", created fourth, has index 4, and 5 is the first
  // index past the end.
  EXPECT_EQ(*k.EnumKey(4), "_x");
  EXPECT_EQ(Code(k.EnumKey(5).error()), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, KeysAndErrors) {
  // Starts as true so that the first check proves Create wrote to it.
  bool existed = true;
  auto k = Key::Create(HKEY::kLocalMachine, "SOFTWARE\\Brackwood\\Sub", KEY_ALL_ACCESS, &existed);
  ASSERT_TRUE(k);
  EXPECT_FALSE(existed);
  ASSERT_TRUE(Key::Create(HKEY::kLocalMachine, "Software\\brackwood\\SUB", KEY_READ, &existed));
  EXPECT_TRUE(existed);
  EXPECT_EQ(Code(Key::Open(HKEY::kLocalMachine, "SOFTWARE\\Nope", KEY_READ).error()),
            ERROR_FILE_NOT_FOUND);
  // HKCR is the machine's classes key.
  ASSERT_TRUE(Key::Create(HKEY::kClassesRoot, "*\\shell", KEY_ALL_ACCESS));
  EXPECT_TRUE(Key::Open(HKEY::kLocalMachine, "SOFTWARE\\Classes\\*\\shell", KEY_READ));

  // Rights are those the key was opened with.
  auto ro = Key::Open(HKEY::kLocalMachine, "SOFTWARE\\Brackwood", KEY_READ);
  ASSERT_TRUE(ro);
  // The process is root here, so the refusal comes from the handle's own rights and not from file
  // permissions.
  EXPECT_EQ(Code(ro->SetDWordValue("x", 1)), ERROR_ACCESS_DENIED);
  auto wo = Key::Open(HKEY::kLocalMachine, "SOFTWARE\\Brackwood", KEY_SET_VALUE);
  ASSERT_TRUE(wo);
  EXPECT_EQ(Code(wo->GetValue("x").error()), ERROR_ACCESS_DENIED);

  // A key with subkeys cannot be deleted; a deleted key's open handles fail.
  EXPECT_EQ(Code(DeleteKey(HKEY::kLocalMachine, "SOFTWARE\\Brackwood")), ERROR_ACCESS_DENIED);
  // The value shows that values do not block a deletion as subkeys do, and that the open handle
  // reports the deleted key rather than a missing value.
  ASSERT_FALSE(k->SetStringValue("v", "x"));
  auto del = DeleteKey(HKEY::kLocalMachine, "software\\brackwood\\sub");
  ASSERT_FALSE(del) << del.String();
  EXPECT_EQ(Code(k->GetValue("v").error()), ERROR_KEY_DELETED);
  EXPECT_EQ(Code(DeleteKey(HKEY::kLocalMachine, "SOFTWARE\\Brackwood\\Sub")), ERROR_FILE_NOT_FOUND);
  // Rights are checked before the value is looked up: the read-only handle is told nothing about
  // whether the name exists, while the one with KEY_SET_VALUE learns that it does not.
  EXPECT_EQ(Code(ro->DeleteValue("missing")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Code(wo->DeleteValue("missing")), ERROR_FILE_NOT_FOUND);
  k->Close();
  // A closed handle reports itself as invalid, which takes the place of the ERROR_KEY_DELETED it
  // gave before Close.
  EXPECT_EQ(Code(k->GetValue("v").error()), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, NamesStayInsideTheTree) {
  Key k = Create("SOFTWARE\\T");
  // Only the backslash separates keys, so these are ordinary one-level names that must not act as
  // paths. "%2E" is there beside "." so that a name which looks like an escaped dot stays apart
  // from the real one.
  for (const char* name : {"..", ".", "a/b", "%2E", ".values", "/etc"}) {
    auto sub = k.CreateSubKey(name, KEY_ALL_ACCESS);
    ASSERT_TRUE(sub) << name;
    // Each key stores its own name. Had two names landed in one directory, the later write would
    // show when they are read back.
    ASSERT_FALSE(sub->SetStringValue("n", name));
  }
  EXPECT_EQ(*k.ReadSubKeyNames(),
            (std::vector<std::string>{"%2E", ".", "..", ".values", "/etc", "a/b"}));
  for (const char* name : {"..", "a/b", "/etc"}) {
    EXPECT_EQ(*k.OpenSubKey(name, KEY_READ)->GetStringValue("n"), name);
  }
  // Everything written is below the key's directory, beside the shared directories made with
  // the machine hive.
  const std::set<std::string> shared = {"/Registry", "/Registry/HKLM", "/Registry/HKU",
                                        "/Users",    "/GroupPolicy",   "/GroupPolicy/Users"};
  // This walk must come before the "outside" directory is made below, which would fail the check.
  // The iterator does not follow directory links by default.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    std::string p = e.path().string();
    EXPECT_TRUE(shared.count(p.substr(root_.size())) || p.starts_with(root_ + "/Registry/HKLM/"))
        << p;
  }
  // Two backslashes in a row leave an empty name between them.
  EXPECT_EQ(Code(k.CreateSubKey("a\\\\b", KEY_READ).error()), ERROR_INVALID_PARAMETER);
  // The length is given because the plain literal would end at the NUL and pass the valid name
  // "a".
  EXPECT_EQ(Code(k.CreateSubKey(std::string("a\0b", 3), KEY_READ).error()),
            ERROR_INVALID_PARAMETER);

  // A link planted in the tree is not followed.
  std::string outside = root_ + "/outside";
  fs::create_directory(outside);
  fs::create_directory_symlink(outside, root_ + "/Registry/HKLM/SOFTWARE/T/link");
  EXPECT_EQ(Code(k.OpenSubKey("link", KEY_READ).error()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Code(k.CreateSubKey("link\\x", KEY_ALL_ACCESS).error()), ERROR_FILE_NOT_FOUND);
  auto x = k.CreateSubKey("x", KEY_ALL_ACCESS);
  ASSERT_TRUE(x);
  // The key is open before the link is planted, and the link's target does not exist. A write that
  // followed it would create "v" outside, which the is_empty check at the end would catch.
  fs::create_symlink(root_ + "/outside/v", root_ + "/Registry/HKLM/SOFTWARE/T/x/.values");
  EXPECT_EQ(Code(x->SetDWordValue("v", 1)), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Code(x->GetValue("v").error()), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(RegistryTest, FilesAreEditableAndMalformedOnesFail) {
  Key k = Create("SOFTWARE\\Edit");
  ASSERT_FALSE(k.SetDWordValue("Keep", 1));
  {
    // Appending keeps the line already written for "Keep", so the list of names below shows old
    // and hand-made values together in file order.
    std::ofstream f(ValuesFile("SOFTWARE/Edit"), std::ios::app);
    f << "# set by hand\n\"MSIDist\"=sz:\"nightly\"\n\"NRPTRuleIDs\"=multi_sz:\"{1}\",\"{2}\"\n";
  }
  // k was opened before the edit, so it has to take its values from the file as it is now.
  EXPECT_EQ(*k.GetStringValue("msidist"), "nightly");
  EXPECT_EQ(*k.GetStringsValue("NRPTRuleIDs"), (std::vector<std::string>{"{1}", "{2}"}));
  EXPECT_EQ(*k.ReadValueNames(), (std::vector<std::string>{"Keep", "MSIDist", "NRPTRuleIDs"}));

  const std::string bads[] = {"\"a\"=dword:1\n\"A\"=dword:2\n",
                              "\"a\" dword:1\n",
                              "a=dword:1\n",
                              "\"a\"=sz:\"unterminated\n",
                              std::string("\"a\0\"=dword:1", 13),
                              "\x01\x02\xff garbage"};
  for (const std::string& bad : bads) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the next line reads it.
    std::ofstream(ValuesFile("SOFTWARE/Edit"), std::ios::trunc) << bad;
    auto v = k.GetValue("a");
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(Code(v.error()), ERROR_BADDB) << bad;
    EXPECT_NE(v.error().String().find("line "), std::string::npos) << v.error().String();
    // A write has to keep the key's other values, which it cannot do if the file does not parse,
    // so it fails and leaves the file alone.
    EXPECT_EQ(Code(k.SetDWordValue("x", 1)), ERROR_BADDB);  // no silent overwrite
  }
}

TEST_F(RegistryTest, MachineHiveIsSeeded) {
  auto cv = Key::Open(HKEY::kLocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY);
  // The test creates no key itself, so what it finds comes from filling the new hive.
  // KEY_WOW64_64KEY must be accepted beside the real rights.
  ASSERT_TRUE(cv) << cv.error().String();
  EXPECT_EQ(*cv->GetIntegerValue("CurrentMajorVersionNumber"), 10u);
  EXPECT_EQ(*cv->GetIntegerValue("UBR"), 3803u);
  auto prof = cv->OpenSubKey("ProfileList\\S-1-5-18", KEY_QUERY_VALUE);
  ASSERT_TRUE(prof);
  uint32_t type = 0;
  // The reference to %systemroot% comes back as stored, and the type tells the caller that
  // expanding it is left to them.
  EXPECT_EQ(*prof->GetStringValue("ProfileImagePath", &type),
            "%systemroot%\\system32\\config\\systemprofile");
  EXPECT_EQ(type, REG_EXPAND_SZ);
}

// Test impersonation: the registry's checks see the thread's token.
class AsUser {
 public:
  // Gtest's ASSERT macros return from the function and so cannot be used in a constructor, hence
  // EXPECT here.
  explicit AsUser(uid_t uid) { EXPECT_FALSE(ImpersonateLoggedOnUser(Token(uid, uid, {}))); }
  // Reverting in the destructor also covers an ASSERT that leaves the block early. Otherwise later
  // tests on this thread would still run as the user.
  ~AsUser() { EXPECT_FALSE(RevertToSelf()); }
};

TEST_F(RegistryTest, MachineHiveWritableByLocalSystemOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Create("SOFTWARE\\Brackwood");
  {
    AsUser user(65534);
    EXPECT_TRUE(Key::Open(HKEY::kLocalMachine, "SOFTWARE\\Brackwood", KEY_READ));
    // The refusal comes at open, before any write is tried. The casts give the list a single
    // element type.
    for (uint32_t access : {uint32_t{KEY_SET_VALUE}, uint32_t{KEY_WRITE}, uint32_t{KEY_ALL_ACCESS},
                            uint32_t{0x40000000}}) {
      EXPECT_EQ(Code(Key::Open(HKEY::kLocalMachine, "SOFTWARE\\Brackwood", access).error()),
                ERROR_ACCESS_DENIED);
    }
    // Only reading is asked for, but making the key changes its parent, so this is refused as
    // well.
    EXPECT_EQ(Code(Key::Create(HKEY::kLocalMachine, "SOFTWARE\\New", KEY_READ).error()),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(Code(DeleteKey(HKEY::kLocalMachine, "SOFTWARE\\Brackwood")), ERROR_ACCESS_DENIED);
    // The user's own hive is theirs; another user's is closed to them.
    auto cu = Key::Create(HKEY::kCurrentUser, "Software\\Brackwood", KEY_ALL_ACCESS);
    ASSERT_TRUE(cu) << cu.error().String();
    // Read back after the block through HKEY_USERS and the SID of uid 65534, which shows that
    // HKEY_CURRENT_USER followed the thread's token.
    ASSERT_FALSE(cu->SetDWordValue("x", 1));
    EXPECT_EQ(Code(Key::Open(HKEY::kUsers, "S-1-5-18\\Software", KEY_READ).error()),
              ERROR_ACCESS_DENIED);
  }
  // LocalSystem reads the user's hive through HKEY_USERS.
  auto hku = Key::Open(HKEY::kUsers, UserSID(65534).String() + "\\Software\\Brackwood", KEY_READ);
  ASSERT_TRUE(hku) << hku.error().String();
  EXPECT_EQ(*hku->GetIntegerValue("x"), 1u);
}

// A second real uid: the test binary runs itself under setpriv as an unprivileged user.
TEST(RegistryHelper, WritesAsOtherUser) {
  // The variable is both the switch and the argument. This is a plain TEST because the fixture
  // would skip for a user who is not root and would make a root of its own.
  const char* helper_root = std::getenv("LK_WINAPI_TEST_HELPER_ROOT");
  if (helper_root == nullptr) GTEST_SKIP() << "runs only as the helper of OtherUidIsRefused";
  // Has to come before the first Key::Open, so that the keys are looked up in the parent's root.
  setenv("LK_WINAPI_ROOT", helper_root, 1);
  auto w = Key::Open(HKEY::kLocalMachine, "SOFTWARE\\Brackwood", KEY_SET_VALUE);
  auto r = Key::Open(HKEY::kLocalMachine, "SOFTWARE\\Brackwood", KEY_READ);
  std::fprintf(stderr, "write=%s read=%s\n",
               w ? "ok" : std::to_string(ErrnoOf(w.error()).value_or(0)).c_str(),
               r ? std::to_string(*r->GetIntegerValue("v")).c_str() : "fail");
}

TEST_F(RegistryTest, OtherUidIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a user and switch to it";
  // The user is added only if id does not find it, so a second run on the same machine passes too.
  ASSERT_EQ(std::system("id lkwinapi >/dev/null 2>&1 || useradd -r -M -s /usr/sbin/nologin "
                        "lkwinapi"),
            0);
  Key k = Create("SOFTWARE\\Brackwood");
  ASSERT_FALSE(k.SetDWordValue("v", 7));
  auto [rc, out] = testutil::RunSelfAs("lkwinapi", "LK_WINAPI_TEST_HELPER_ROOT=" + root_,
                                       "RegistryHelper.WritesAsOtherUser");
  EXPECT_EQ(rc, 0) << out;
  // 5 is ERROR_ACCESS_DENIED and 7 the value stored above. A helper that skipped itself would exit
  // with 0 as well, so only this text proves that it ran.
  EXPECT_NE(out.find("write=5 read=7"), std::string::npos) << out;
}

// The helper of UserHivesBelongToTheirUsers: as the user, writes its own hive and reports
// what it saw there.
TEST(RegistryHelper, CurrentUserHive) {
  if (std::getenv("LK_WINAPI_TEST_HKCU") == nullptr) {
    GTEST_SKIP() << "runs only as the helper of UserHivesBelongToTheirUsers";
  }
  auto k = Key::Create(HKEY::kCurrentUser, "Software\\Brackwood", KEY_ALL_ACCESS);
  if (!k) {
    std::printf("hkcu=%s\n", k.error().String().c_str());
    return;
  }
  // Read before anything is written, so that the output tells what root had left there: "none" on
  // a first run and the number later.
  auto from_root = k->GetIntegerValue("FromRoot");
  auto sub = k->CreateSubKey("Sub", KEY_ALL_ACCESS);
  // SetDWordValue returns an error that is true on failure, which is why "fail" comes first in the
  // choice for "set" and why "sub" negates it.
  std::printf("hkcu=ok set=%s fromroot=%s sub=%s\n",
              k->SetDWordValue("FromUser", 2) ? "fail" : "ok",
              from_root ? std::to_string(*from_root).c_str() : "none",
              sub && !sub->SetDWordValue("Deep", 3) ? "ok" : "fail");
}

// Adds a real second user and the means to run helpers as that user and to see who owns a file in
// the tree.
class RegistryTwoUsers : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // GTEST_SKIP in the base only returns from the base's SetUp. Without this check a run without
    // root would go on to create a user.
    if (IsSkipped()) return;
    auto uid = testutil::EnsureUser("lkwinapi");
    ASSERT_TRUE(uid) << "useradd lkwinapi failed";
    uid_ = *uid;
  }
  std::string Helper(const std::string& env, const std::string& filter) {
    auto [rc, out] = testutil::RunSelfAs("lkwinapi", env, filter);
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
  struct Owner {
    uid_t uid;
    mode_t mode;
    friend bool operator==(const Owner&, const Owner&) = default;
  };
  Owner OwnerOf(const std::string& rel) {
    // lstat reports a link itself and not its target. The mask 07777 keeps the sticky bit, so that
    // a mode such as 01777 can be compared, and drops the file type.
    struct stat st {};
    EXPECT_EQ(lstat((root_ + "/Registry/" + rel).c_str(), &st), 0) << rel;
    return Owner{st.st_uid, st.st_mode & 07777};
  }
  uid_t uid_ = 0;
};

// A user's hive is the user's, whether the user's first process or root made it: both ends
// write there, and the files stay the user's.
TEST_F(RegistryTwoUsers, UserHivesBelongToTheirUsers) {
  Create("SOFTWARE\\Brackwood");  // the machine as the daemon leaves it
  std::string env = "LK_WINAPI_TEST_HKCU=1 LK_WINAPI_ROOT=" + root_;
  // Root's Create above must come first, as it makes the HKU directory in which the user then
  // creates a hive.
  std::string out = Helper(env, "RegistryHelper.CurrentUserHive");
  EXPECT_NE(out.find("hkcu=ok set=ok fromroot=none sub=ok\n"), std::string::npos) << out;
  std::string sid = UserSID(uid_).String();
  EXPECT_EQ(OwnerOf("HKU/" + sid), (Owner{uid_, 0700}));

  // The daemon reads and writes the user's hive, and leaves it usable by its user.
  auto hku = Key::Open(HKEY::kUsers, sid + "\\Software\\Brackwood", KEY_ALL_ACCESS);
  ASSERT_TRUE(hku) << hku.error().String();
  EXPECT_EQ(*hku->GetIntegerValue("FromUser"), 2u);
  ASSERT_FALSE(hku->SetDWordValue("FromRoot", 1));
  ASSERT_TRUE(hku->CreateSubKey("ByRoot", KEY_ALL_ACCESS));
  // The second run finds root's value, and "set=ok" shows that root's write did not leave the
  // values file or the lock closed to the user.
  out = Helper(env, "RegistryHelper.CurrentUserHive");
  EXPECT_NE(out.find("hkcu=ok set=ok fromroot=1 sub=ok\n"), std::string::npos) << out;
  for (const char* rel :
       {"Software/Brackwood/ByRoot", "Software/Brackwood/.values", "Software/Brackwood/.lock"}) {
    EXPECT_EQ(OwnerOf("HKU/" + sid + "/" + rel).uid, uid_) << rel;
  }

  // A hive root makes first is the user's as well, also where another user planted one.
  auto other = testutil::EnsureUser("lkwinapi2");
  ASSERT_TRUE(other);
  std::string sid2 = UserSID(*other).String();
  // The first user makes the second one's hive in advance, open to everybody. Root's Create must
  // then hand it to the right owner and bring its mode down to 0700.
  ASSERT_EQ(testutil::Shell(base::Sprintf("setpriv --reuid=lkwinapi --regid=lkwinapi "
                                          "--clear-groups mkdir -m 777 %s/Registry/HKU/%s",
                                          root_, sid2))
                .first,
            0);
  ASSERT_TRUE(Key::Create(HKEY::kUsers, sid2 + "\\Software\\Brackwood", KEY_ALL_ACCESS));
  EXPECT_EQ(OwnerOf("HKU/" + sid2), (Owner{*other, 0700}));
  EXPECT_EQ(OwnerOf("HKU/" + sid2 + "/Software").uid, *other);
  EXPECT_EQ(OwnerOf("HKU/" + sid2 + "/Software/Brackwood").uid, *other);
  // Called directly because Helper runs as the first user only.
  auto [rc, out2] = testutil::RunSelfAs("lkwinapi2", env, "RegistryHelper.CurrentUserHive");
  EXPECT_NE(out2.find("hkcu=ok set=ok fromroot=none sub=ok\n"), std::string::npos) << out2;
}

// A hive root made for a user and kept root's, as an older layout did, becomes the user's the
// next time root opens it, with its keys and values; the hives' directory opens to users again.
TEST_F(RegistryTwoUsers, RootOwnedHivesGoToTheirUsers) {
  Create("SOFTWARE");
  std::string sid = UserSID(uid_).String();
  std::string hive = root_ + "/Registry/HKU/" + sid;
  ASSERT_EQ(testutil::Shell(base::Sprintf("mkdir -m 700 %s && mkdir -p %s/Software/Brackwood && "
                                          "printf '\"FromRoot\"=dword:1\\n' > "
                                          "%s/Software/Brackwood/.values",
                                          hive, hive, hive))
                .first,
            0);
  ASSERT_EQ(chmod((root_ + "/Registry/HKU").c_str(), 0755), 0);  // as the older layout made it
  // Opening a key of the machine hive is enough to give HKU the mode 01777 again: all users may
  // create a hive there, and the sticky bit keeps them from removing those of others.
  ASSERT_TRUE(Key::Open(HKEY::kLocalMachine, "SOFTWARE", KEY_READ));
  EXPECT_EQ(OwnerOf("HKU"), (Owner{0, 01777}));
  // Only "Software" is opened, yet the checks look at the hive above it and at a values file below
  // it, so the change of owner must cover the whole hive.
  ASSERT_TRUE(Key::Open(HKEY::kUsers, sid + "\\Software", KEY_ALL_ACCESS));
  EXPECT_EQ(OwnerOf("HKU/" + sid), (Owner{uid_, 0700}));
  EXPECT_EQ(OwnerOf("HKU/" + sid + "/Software/Brackwood/.values").uid, uid_);
  std::string out =
      Helper("LK_WINAPI_TEST_HKCU=1 LK_WINAPI_ROOT=" + root_, "RegistryHelper.CurrentUserHive");
  // fromroot=1 shows that the value written under the old ownership is still there and can be read
  // by the user.
  EXPECT_NE(out.find("hkcu=ok set=ok fromroot=1 sub=ok\n"), std::string::npos) << out;
}

// Nobody who may only read a key holds its writers off: a user locking the key's directory
// does not stall root's writes, the writers' lock file is closed to the user, and readers do
// not wait while a writer holds it.
TEST_F(RegistryTwoUsers, ReadersCannotStallWriters) {
  Key k = Create("SOFTWARE\\Brackwood");
  ASSERT_FALSE(k.SetDWordValue("v", 7));
  std::string dir = root_ + "/Registry/HKLM/SOFTWARE/Brackwood";
  // In its own session, so that it and its child are ended as one.
  auto [rc, pid] = testutil::Shell(
      base::Sprintf("setsid setpriv --reuid=lkwinapi --regid=lkwinapi --clear-groups flock -x '%s' "
                    "sleep 20 >/dev/null 2>&1 & echo $!",
                    dir));
  ASSERT_EQ(rc, 0);
  int holder = std::stoi(pid);
  // The negative number signals the whole process group that setsid made. The sleep inherits
  // flock's descriptor, so ending flock alone would leave the lock held.
  auto end_holder = [&] { kill(-holder, SIGKILL); };
  bool held = false;
  // The lock is taken in the background at an unknown moment. A failing flock -n means somebody
  // holds it, and the write must not be timed before that.
  for (int i = 0; i < 500 && !held; i++) {
    held = testutil::Shell(base::Sprintf("flock -n -x '%s' true", dir)).first != 0;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(held) << "the user's flock never took hold";
  // Runs on its own thread so that a stall can be measured. The 3 seconds allowed are well below
  // the 20 for which the lock is held.
  auto write = std::async(std::launch::async, [&] { return k.SetDWordValue("v", 8); });
  bool done = write.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  // Comes before the assertion because the future's destructor waits for the write. If the write
  // was stalled, returning early would hang until the sleep ended.
  end_holder();
  ASSERT_TRUE(done) << "a user's lock on the key's directory stalled root's write";
  ASSERT_FALSE(write.get());

  auto [lrc, lout] = testutil::Shell(base::Sprintf(
      "setpriv --reuid=lkwinapi --regid=lkwinapi --clear-groups flock -n -x '%s/.lock' true 2>&1",
      dir));
  EXPECT_NE(lrc, 0) << "the user could take the writers' lock";
  // The message tells a refused open from a lock that is merely busy, on which flock -n fails
  // without a word.
  EXPECT_NE(lout.find("Permission denied"), std::string::npos) << lout;

  // A writer holds the lock: readers still read, at once.
  int lock = open((dir + "/.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  std::string out =
      Helper("LK_WINAPI_TEST_HELPER_ROOT=" + root_, "RegistryHelper.WritesAsOtherUser");
  EXPECT_NE(out.find("write=5 read=8"), std::string::npos) << out;
  close(lock);
}

// A writer killed between writing its temporary values file and renaming it leaves the file;
// the next writer's open removes it, but never one of a writer still at work.
TEST_F(RegistryTest, KilledWritersTemporariesAreRemovedOnOpen) {
  Key k = Create("SOFTWARE\\Brackwood");
  ASSERT_FALSE(k.SetDWordValue("v", 1));
  std::string dir = root_ + "/Registry/HKLM/SOFTWARE/Brackwood/";
  std::string left = dir + ".values.tmp-999999-0";
  // Holds 2 while the real file holds 1, so the last read would show if the leftover had been
  // taken for the key's values.
  std::ofstream(left) << "\"v\"=dword:2\n";
  // A reader leaves it alone.
  ASSERT_TRUE(Key::Open(HKEY::kLocalMachine, "SOFTWARE\\Brackwood", KEY_READ));
  EXPECT_TRUE(fs::exists(left));
  // While a writer holds the lock, the file may be its own.
  {
    int lock = open((dir + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    // flock belongs to the open file and not to the process, so this descriptor blocks the
    // registry's own attempt just as another writer would.
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    // The open must still succeed: it leaves the cleanup out when it cannot have the lock.
    ASSERT_TRUE(Key::Open(HKEY::kLocalMachine, "SOFTWARE\\Brackwood", KEY_SET_VALUE));
    EXPECT_TRUE(fs::exists(left));
    close(lock);
  }
  auto w = Key::Open(HKEY::kLocalMachine, "SOFTWARE\\Brackwood", KEY_SET_VALUE | KEY_READ);
  ASSERT_TRUE(w);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(*w->GetIntegerValue("v"), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2)
      << "only .values and .lock remain";
}

TEST_F(RegistryTest, ChangeNotification) {
  Key k = Create("SOFTWARE\\Policies\\Brackwood");
  auto sub = k.CreateSubKey("Sub", KEY_ALL_ACCESS);
  ASSERT_TRUE(sub);
  auto w = KeyWatcher::New(k, false);
  ASSERT_TRUE(w) << w.error().String();
  auto tree = KeyWatcher::New(k, true);
  ASSERT_TRUE(tree);
  // The keys were made before the watchers, and changes from before a watcher existed do not
  // count.
  EXPECT_FALSE(*(*w)->Wait(base::Duration(20'000'000)));

  ASSERT_FALSE(k.SetDWordValue("AlwaysOn.Enabled", 1));
  ASSERT_FALSE(k.SetDWordValue("Other", 1));
  EXPECT_TRUE(*(*w)->Wait(base::Duration(1'000'000'000)));
  EXPECT_FALSE(*(*w)->Wait(base::Duration(0)));  // the burst merged into one firing
  EXPECT_TRUE(*(*tree)->Wait(base::Duration(0)));

  // A change below the key reaches only the subtree watcher, also in keys made after it.
  auto deep = sub->CreateSubKey("Deeper", KEY_ALL_ACCESS);
  ASSERT_TRUE(deep);
  // Takes the firing caused by creating the key, so that the next wait can only be satisfied by
  // the value written in it.
  EXPECT_TRUE(*(*tree)->Wait(base::Duration(1'000'000'000)));
  ASSERT_FALSE(deep->SetStringValue("x", "y"));
  EXPECT_TRUE(*(*tree)->Wait(base::Duration(1'000'000'000)));
  EXPECT_FALSE(*(*w)->Wait(base::Duration(20'000'000)));

  // Another process editing the file by hand.
  std::string cmd = base::Sprintf("printf '\"Hand\"=dword:5\\n' >> '%s'",
                                  ValuesFile("SOFTWARE/Policies/Brackwood"));
  // The shell appends to the file in place, whereas the registry's writers rename a new file over
  // it. The watcher has to notice both.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(*(*w)->Wait(base::Duration(1'000'000'000)));
  EXPECT_EQ(*k.GetIntegerValue("hand"), 5u);

  // Close wakes a waiter.
  std::thread closer([&] {
    // Gives the main thread time to enter Wait, so that Close finds it blocked there.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (*w)->Close();
  });
  auto r = (*w)->Wait(base::Duration(-1));
  closer.join();
  // The result itself is an error here. An ordinary timeout is a good result that holds false, as
  // in the dereferenced checks above.
  EXPECT_FALSE(r);

  auto ro = Key::Open(HKEY::kLocalMachine, "SOFTWARE", KEY_QUERY_VALUE);
  // Watching needs a right of its own, which a handle opened for querying values alone does not
  // have, even for root.
  EXPECT_EQ(Code(KeyWatcher::New(*ro, false).error()), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace winapi
