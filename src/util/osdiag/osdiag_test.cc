#include "util/osdiag/osdiag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/format.h"
#include "base/json/json.h"
#include "testing/tmpdir.h"
#include "winapi/com.h"
#include "winapi/errors.h"
#include "winapi/peimage.h"
#include "winapi/registry.h"
#include "winapi/testutil_test.h"
#include "winapi/winsock.h"
#include "winapi/wscapi.h"

namespace util::osdiag {
namespace {

namespace fs = std::filesystem;
using winapi::HKEY;
using winapi::Key;

// Parses the text as well as returning it, so a test that only searches for a fragment still
// notices malformed JSON.
std::string Marshal(const SupportInfo& si) {
  auto j = si.MarshalJSON();
  EXPECT_TRUE(j) << j.error().String();
  EXPECT_TRUE(base::json::Valid(j.value_or(""))) << *j;
  return j.value_or("");
}

// Gives each test an empty machine hive of its own. The environment variable is process-wide, so
// these tests cannot run in parallel threads.
class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns before root_ is set. The test body is not run, but TearDown still is,
    // hence its check for an empty root_.
    if (geteuid() != 0) GTEST_SKIP() << "the machine hive is writable by root only";
    ::testing::TmpName tmpl("osdiag_test.XXXXXX");
    root_ = mkdtemp(tmpl);
    // mkdtemp makes the directory with mode 0700. Other users need read and search access, because
    // DeniedSubkeyFailsTheSection reads this tree as uid 65534.
    chmod(root_.c_str(), 0755);
    setenv("LK_WINAPI_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    if (root_.empty()) return;
    // Cleared before the directory goes, so that later tests in the same process do not look for
    // their registry in a removed tree.
    unsetenv("LK_WINAPI_ROOT");
    fs::remove_all(root_);
  }
  // Also opens a key that already exists and leaves its values alone; PageFileAutoManaged relies
  // on this when it adds a second value to the same key.
  Key Create(const std::string& path) {
    auto k = Key::Create(HKEY::kLocalMachine, path, winapi::KEY_ALL_ACCESS);
    EXPECT_TRUE(k) << k.error().String();
    return std::move(*k);
  }
  // Reads the registry afresh on each call, so a test can compare the output before and after it
  // writes keys.
  std::string RegistryJSON() {
    SupportInfo si;
    si.registry = getRegistrySupportInfo();
    return Marshal(si);
  }
  std::string root_;
};

TEST_F(RegistryFixture, DumpsValuesByTypeAndSubkeys) {
  // A missing key is left out and is not an error, so the section is an empty object.
  EXPECT_EQ(RegistryJSON(), R"({"registry":{}})");  // neither key exists

  Key k = Create("SOFTWARE\\Brackwood");
  ASSERT_FALSE(k.SetStringValue("", "default"));
  ASSERT_FALSE(k.SetExpandStringValue("Exp", "%ProgramData%\\x"));
  // The bytes count up and wrap at 256. The 128 that are kept are therefore 0 to 127, and a dump
  // taken from the wrong offset would show.
  std::vector<uint8_t> blob(300);
  for (size_t i = 0; i < blob.size(); i++) blob[i] = uint8_t(i);
  ASSERT_FALSE(k.SetBinaryValue("Blob", blob));  // bigger than the first data buffer
  ASSERT_FALSE(k.SetDWordValue("D", 7));
  // 2 to the power 40 is 1099511627776, which needs more than 32 bits, so a value cut to a DWORD
  // would not match.
  ASSERT_FALSE(k.SetQWordValue("Q", uint64_t(1) << 40));
  ASSERT_FALSE(k.SetStringsValue("M", {"a", "b"}));
  // Stores the bytes exactly as given under any type number, which allows string data with odd
  // lengths or missing terminators. Strings are little-endian UTF-16, so each character below
  // takes two bytes.
  auto raw = [&](const char* name, uint32_t type, std::vector<uint8_t> d) {
    ASSERT_FALSE(k.SetValue(name, type, d));
  };
  // A single byte is less than one UTF-16 unit; the list comes out as null, which is distinct from
  // an empty list.
  raw("MShort", winapi::REG_MULTI_SZ, {0});
  raw("MTail", winapi::REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0});  // text after the last NUL
  // The units are 'a' and three NULs. The first NUL ends "a", the second ends an empty string and
  // the last closes the list, giving ["a",""].
  raw("MEmpty", winapi::REG_MULTI_SZ, {'a', 0, 0, 0, 0, 0, 0, 0});
  // The string stops at its first NUL, so the "x" behind it is dropped and "hi" remains.
  raw("SNul", winapi::REG_SZ, {'h', 0, 'i', 0, 0, 0, 'x', 0});
  // A type without a decoder still gets an entry: a text naming the type number, with its angle
  // brackets escaped in the JSON.
  raw("Link", 6, {1, 2});
  // A value and a subkey may share a name in the registry, but the dump has one entry per name.
  // The subkey wins, so the 1 stored here does not appear.
  ASSERT_FALSE(k.SetDWordValue("Dup", 1));
  ASSERT_FALSE(Create("SOFTWARE\\Brackwood\\Dup").SetDWordValue("inner", 2));
  // Seven levels below the top key: five are dumped.
  std::string deep = "SOFTWARE\\Brackwood";
  for (int i = 1; i <= 7; i++) {
    // Each pass extends the path, so L3 sits inside L2 and holds v3 = 3. In the expected text L5
    // still shows v5 but has no L6 entry, so the cut leaves no marker.
    deep += base::Sprintf("\\L%d", i);
    ASSERT_FALSE(Create(deep).SetDWordValue(base::Sprintf("v%d", i), uint32_t(i)));
  }

  auto reg = getRegistrySupportInfo();
  ASSERT_TRUE(reg) << reg.error().String();
  const auto& top =
      std::get<std::shared_ptr<const RegistryKey>>(reg->at("HKLM\\SOFTWARE\\Brackwood"));
  // Looks at the variant itself: binary data stays raw bytes in the record and becomes base64 only
  // in the JSON.
  EXPECT_EQ(std::get<std::vector<uint8_t>>(top->entries.at("Blob")),
            std::vector<uint8_t>(blob.begin(), blob.begin() + 128));

  std::string j = RegistryJSON();
  const std::string want_values =
      R"({"registry":{"HKLM\\SOFTWARE\\Brackwood":{"":"default","Blob":")" +
      base::Base64::Std.Encode(std::span<const uint8_t>(blob).first(128)) +
      R"(","D":7,"Dup":{"inner":2},"Exp":"%ProgramData%\\x",)"
      R"("L1":{"L2":{"L3":{"L4":{"L5":{"v5":5},"v4":4},"v3":3},"v2":2},"v1":1},)"
      R"("Link":"\u003cunsupported value type 6\u003e","M":["a","b"],"MEmpty":["a",""],)"
      R"("MShort":null,"MTail":["a"],"Q":1099511627776,"SNul":"hi"}}})";
  // Names sort by byte value: the default value's empty name comes first, and "L1" precedes "Link"
  // because '1' is less than 'i'.
  EXPECT_EQ(j, want_values);
}

TEST_F(RegistryFixture, SecretPolicyValuesAreRedacted) {
  Key p = Create("SOFTWARE\\Policies\\Brackwood");
  ASSERT_FALSE(p.SetStringValue("AuthKey", "lkey-auth-SECRET"));
  ASSERT_FALSE(p.SetStringValue("Hostname", "host-1"));
  Key b = Create("SOFTWARE\\Brackwood");
  ASSERT_FALSE(b.SetStringValue("authkey", "lkey-auth-SECRET2"));  // names ignore case
  std::string j = RegistryJSON();
  // Both stored secrets contain this word, so one search catches a leak from either key.
  EXPECT_EQ(j.find("SECRET"), std::string::npos) << j;
  // Hostname keeps its text, which shows that redaction goes by value name and does not blank the
  // whole policy key.
  EXPECT_NE(j.find(R"("HKLM\\SOFTWARE\\Policies\\Brackwood":{"AuthKey":"[REDACTED]",)"
                   R"("Hostname":"host-1"})"),
            std::string::npos)
      << j;
  // The name is written with the case it was stored in, although the match ignores case.
  EXPECT_NE(j.find(R"({"authkey":"[REDACTED]"})"), std::string::npos) << j;
}

TEST_F(RegistryFixture, CorruptKeyFailsTheSection) {
  Create("SOFTWARE\\Brackwood\\Sub");
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the registry is read.
  std::ofstream(root_ + "/Registry/HKLM/SOFTWARE/Brackwood/Sub/.values") << "garbage\n";
  auto reg = getRegistrySupportInfo();
  // One unreadable subkey replaces the whole section with an error; the readable part of the tree
  // is not returned. The error gains a prefix, yet base::Is still finds the original code inside
  // it.
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().String().starts_with("getRegistrySupportInfo: ")) << reg.error().String();
  EXPECT_TRUE(base::Is(reg.error(), winapi::MakeErrno(winapi::ERROR_BADDB)));
}

// Runs as an unprivileged uid under setpriv (see DeniedSubkeyFailsTheSection).
TEST(OsdiagHelper, RegistryAsOtherUser) {
  const char* root = std::getenv("LK_OSDIAG_TEST_HELPER_ROOT");
  // In a normal run the variable is unset and the test is skipped, so it does not fail for want of
  // a prepared directory.
  if (root == nullptr) GTEST_SKIP() << "runs only as the helper of DeniedSubkeyFailsTheSection";
  setenv("LK_WINAPI_ROOT", root, 1);
  auto reg = getRegistrySupportInfo();
  // The result goes out as a marked line because the parent test has to find it among the test
  // framework's own output. A registry error is printed, not asserted, so the exit code stays 0.
  std::fprintf(stderr, "RESULT<%s>\n", reg ? "ok" : reg.error().String().c_str());
}

TEST_F(RegistryFixture, DeniedSubkeyFailsTheSection) {
  Create("SOFTWARE\\Brackwood\\Locked").SetDWordValue("x", 1);
  // Mode 0700 shuts out everyone but the owner. Root ignores file modes, so the refusal can only
  // be seen from a process with another uid.
  chmod((root_ + "/Registry/HKLM/SOFTWARE/Brackwood/Locked").c_str(), 0700);
  auto [rc, out] = winapi::testutil::RunSelfAs("65534", "LK_OSDIAG_TEST_HELPER_ROOT=" + root_,
                                               "OsdiagHelper.RegistryAsOtherUser");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("RESULT<getRegistrySupportInfo: opening \"Locked\": Access is denied.>"),
            std::string::npos)
      << out;
}

TEST_F(RegistryFixture, PageFileAutoManaged) {
  const std::string mm = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
  auto pf = getPageFileInfo();
  ASSERT_TRUE(pf) << pf.error().String();
  // This tests whether the optional is set, not the flag inside it: an unset value means the
  // setting is unknown, while a stored false means sizes are managed by hand.
  EXPECT_FALSE(pf->autoManaged);  // no setting: left out
  EXPECT_GT(pf->bytesTotal, 0u);
  EXPECT_LE(pf->bytesAvailable, pf->bytesTotal);

  // Each case stores one list under one value name. An entry with sizes "0 0" marks Windows as the
  // manager, and one such entry is enough even when another has fixed sizes, as in the last case.
  struct Case {
    const char* value;
    std::vector<std::string> list;
    bool want;
  } cases[] = {
      {"PagingFiles", {"C:\\pagefile.sys 0 0"}, true},
      {"ExistingPageFiles", {"\\??\\C:\\pagefile.sys"}, true},
      {"PagingFiles", {"C:\\pagefile.sys 1024 4096"}, false},
      {"PagingFiles", {"C:\\a.sys", "D:\\b.sys"}, false},
      {"PagingFiles", {"C:\\a.sys 16 16", "D:\\b.sys 0 0"}, true},
  };
  for (const Case& c : cases) {
    // Removes what the previous case wrote. Otherwise the ExistingPageFiles list of the second
    // case would hide the PagingFiles lists after it. In the first round there is nothing to
    // delete, so the result is ignored.
    winapi::DeleteKey(HKEY::kLocalMachine, mm);
    ASSERT_FALSE(Create(mm).SetStringsValue(c.value, c.list));
    auto got = getPageFileInfo();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->autoManaged, std::optional<bool>(c.want)) << c.list[0];
  }
  // ExistingPageFiles wins over PagingFiles.
  ASSERT_FALSE(Create(mm).SetStringsValue("ExistingPageFiles", {"C:\\x.sys 1 2"}));
  // The loop's last case left a PagingFiles list that yields true, so false can only come from the
  // fixed sizes "1 2" just added.
  EXPECT_EQ(getPageFileInfo()->autoManaged, std::optional<bool>(false));
}

std::string Fixture(const char* dir, const char* name) {
  // Climbs three levels from LK_TESTDATA to reach the directory that dir is relative to, so
  // fixtures of other modules can be shared.
  fs::path src = fs::path(LK_TESTDATA).parent_path().parent_path().parent_path();
  return (src / dir / "testdata" / name).string();
}

// The module as the loader would place it: headers, then each section at its RVA.
std::vector<uint8_t> LoadImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  auto img = winapi::PEImage::FromBytes(file, winapi::PELayout::kFile);
  EXPECT_TRUE(img);
  // The buffer starts zeroed, so gaps between sections, and the part of a section that has no
  // bytes in the file, read as zero.
  std::vector<uint8_t> mem(img->SizeOfImage());
  std::memcpy(mem.data(), file.data(), std::min<size_t>(0x400, file.size()));
  for (const auto& s : img->Sections()) {
    // Copies the smaller of the two sizes. A section padded in the file from 0x80 to 0x200 bytes
    // contributes 0x80, so the padding does not spill past its place in memory.
    std::memcpy(mem.data() + s.rva, file.data() + s.raw_offset,
                std::min(s.raw_size, s.virtual_size));
  }
  return mem;
}

// The entry holds the bare address of mem, so mem must stay alive and unmoved during the call. The
// path must name the same file, since version and signer are read from there.
ModuleInfo InfoOfLoaded(const std::string& path, const std::vector<uint8_t>& mem) {
  winapi::ModuleEntry32 m;
  m.exe_path = path;
  m.module = fs::path(path).filename();
  m.base_addr = reinterpret_cast<uintptr_t>(mem.data());
  m.base_size = uint32_t(mem.size());
  return moduleInfoOf(m);
}

TEST(Modules, VersionDebugIdentityAndSigner) {
  std::string dll = Fixture("winapi", "versioned.dll");
  std::vector<uint8_t> mem = LoadImage(dll);
  ModuleInfo mi = InfoOfLoaded(dll, mem);
  SupportInfo si;
  // The unsigned file has neither a signature nor a signature error in the expected text: a
  // missing signature is simply left out.
  si.modules = std::map<std::string, ModuleInfo>{{"versioned.dll", mi}};
  EXPECT_EQ(Marshal(si), base::Sprintf(R"({"modules":{"versioned.dll":{"baseAddress":%d,)"
                                       R"("size":%d,"debugInfo":{"id":)"
                                       R"("00112233445566778899AABBCCDDEEFF1",)"
                                       R"("pdb":"versioned.pdb"},"versionInfo":{"":"1.2.3.4",)"
                                       R"("companyName":"Ostrel Test Company"}}}})",
                                       mi.baseAddress, mi.size));

  std::string tr = Fixture("winapi", "translated.dll");
  std::vector<uint8_t> trmem = LoadImage(tr);
  ModuleInfo t = InfoOfLoaded(tr, trmem);
  ASSERT_TRUE(t.versionInfo);
  EXPECT_EQ(*t.versionInfo, (std::map<std::string, std::string>{{"", "10.0.65535.1"},
                                                                {"companyName", "Svensk Test"}}));
  // An image without debug data gives no identity and no error, unlike one whose headers cannot be
  // parsed, as in OwnProcess.
  EXPECT_FALSE(t.debugInfo);
  EXPECT_FALSE(t.debugInfoErr);

  std::string signed_exe = Fixture("util/winutil/authenticode", "signed.exe");
  std::vector<uint8_t> smem = LoadImage(signed_exe);
  ModuleInfo s = InfoOfLoaded(signed_exe, smem);
  ASSERT_TRUE(s.signature) << s.signatureErr.String();
  EXPECT_EQ(*s.signature, (std::map<std::string, std::string>{{"provenance", "embedded"},
                                                              {"subject", "Ostrel Test Signer"}}));
  EXPECT_FALSE(s.versionInfo);  // no version resource: nothing, no error
  EXPECT_FALSE(s.versionErr);
}

TEST(Modules, OwnProcess) {
  auto mods = getModules();
  ASSERT_TRUE(mods) << mods.error().String();
  // Modules are keyed by file name without directory, so the link target is reduced to its last
  // component.
  std::string self = fs::read_symlink("/proc/self/exe").filename();
  ASSERT_TRUE(mods->count(self)) << self;
  const ModuleInfo& m = mods->at(self);
  EXPECT_NE(m.baseAddress, 0u);
  // An ELF image: no version resource, and no PE headers for a debug identity.
  EXPECT_FALSE(m.versionInfo);
  EXPECT_FALSE(m.versionErr);
  EXPECT_EQ(m.debugInfoErr, winapi::ErrNotPEImage);
}

// A Security Center stand-in: products per provider kind, counting live objects.
std::atomic<int> live{0};

// Reference counting for a fake COM object implementing I.
template <class I>
struct Counted : I {
  // Starts at 1: the creator holds the first reference and hands it over with the pointer, so the
  // receiver must call Release once without a prior AddRef.
  std::atomic<uint32_t> refs{1};
  Counted() { live++; }
  ~Counted() override { live--; }
  winapi::HRESULT QueryInterface(const winapi::GUID&, void**) override {
    return winapi::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override {
    // The count is copied first because the object, and refs with it, is gone after the delete.
    uint32_t n = --refs;
    if (n == 0) delete this;
    return n;
  }
};

// Name and state can fail independently, which lets one product carry a good field beside an
// error.
struct FakeProduct final : Counted<winapi::IWscProduct> {
  std::u16string name;
  winapi::HRESULT name_hr = winapi::S_OK;
  int32_t state = 0;
  winapi::HRESULT get_ProductName(winapi::BSTR* out) override {
    *out = winapi::SysAllocString(name);
    return name_hr;
  }
  winapi::HRESULT get_ProductState(int32_t* out) override {
    *out = state;
    // State 99 is this fake's signal for a failing call.
    return state == 99 ? winapi::E_FAIL : winapi::S_OK;
  }
};

struct FakeList final : Counted<winapi::IWSCProductList> {
  uint32_t kind = 0;
  winapi::HRESULT Initialize(uint32_t k) override {
    kind = k;
    // The kind given here steers the whole fake: the firewall list fails at once, antivirus
    // reports 150 products and any other kind reports none.
    return k == winapi::WSC_SECURITY_PROVIDER_FIREWALL ? winapi::E_FAIL : winapi::S_OK;
  }
  winapi::HRESULT get_Count(int32_t* n) override {
    *n = kind == winapi::WSC_SECURITY_PROVIDER_ANTIVIRUS ? 150 : 0;
    return winapi::S_OK;
  }
  winapi::HRESULT get_Item(uint32_t i, winapi::IWscProduct** out) override {
    // A product that cannot be fetched must leave an error in its own slot and not end the list.
    if (i == 1) return winapi::E_FAIL;
    auto* p = new FakeProduct();
    p->name = i == 0 ? u"Defender" : u"Other";
    // Product 2 returns S_FALSE, which is not a failure code in COM, yet the expected output
    // reports it as a name error. Product 6 fails outright.
    p->name_hr = i == 2 ? winapi::S_FALSE : i == 6 ? winapi::E_FAIL : winapi::S_OK;
    // States by index: 0 gives "on", 2 gives "expired", 3 gives the unknown value 7, 4 makes the
    // call fail, and the rest give "off".
    p->state = i == 0 ? 0 : i == 2 ? 3 : i == 3 ? 7 : i == 4 ? 99 : 1;
    *out = p;
    return winapi::S_OK;
  }
};

TEST(SecuritySoftware, ProductLists) {
  // No Security Center: each kind carries the class error.
  SupportInfo si;
  si.securitySoftware = getSecurityInfo();
  EXPECT_EQ(Marshal(si), R"({"securitySoftware":{"antispy":"Class not registered",)"
                         R"("av":"Class not registered","firewall":"Class not registered"}})");

  uint32_t cookie = 0;
  ASSERT_EQ(winapi::CoRegisterClassObject(
                winapi::CLSID_WSCProductList,
                [](const winapi::GUID& iid, void** out) {
                  // The cast matters because the pointer travels as void*: the receiver reads it
                  // back as this exact interface type.
                  if (!(iid == winapi::IID_IWSCProductList)) return winapi::E_NOINTERFACE;
                  *out = static_cast<winapi::IWSCProductList*>(new FakeList());
                  return winapi::S_OK;
                },
                &cookie),
            winapi::S_OK);
  SecuritySoftware sw = getSecurityInfo();
  // Revoked straight after use, so a later test in this process finds the class unregistered
  // again.
  winapi::CoRevokeClassObject(cookie);
  EXPECT_EQ(live.load(), 0);           // every object released
  EXPECT_EQ(sw.count("antispy"), 0u);  // no products: no entry
  ASSERT_TRUE(sw.count("firewall"));
  EXPECT_EQ(sw.at("firewall").error().String(), "Unspecified error");
  ASSERT_TRUE(sw.at("av"));
  EXPECT_EQ(sw.at("av")->size(), 100u);  // at most 100 fetched
  si.securitySoftware = std::move(sw);
  std::string j = Marshal(si);
  // Only the first seven products are compared, as they cover each special case; from index 7 on
  // the fake repeats the plain "Other", "off" product.
  EXPECT_TRUE(j.starts_with(R"({"securitySoftware":{"av":[{"name":"Defender","state":"on"},)"
                            R"("Unspecified error",{"nameErr":"Incorrect function.",)"
                            R"("state":"expired"},{"name":"Other",)"
                            R"("state":"\u003cunknown state value 7\u003e"},)"
                            R"({"name":"Other","stateErr":"Unspecified error"},)"
                            R"({"name":"Other","state":"off"},)"
                            R"({"nameErr":"Unspecified error","state":"off"},)"))
      << j;
}

// chain_len is separate from the chain so that an entry can claim more links than it has. The
// chain itself must fit the fixed array, as the copy does not check.
winapi::WSAProtocolInfoW Entry(uint32_t id, int32_t chain_len, std::vector<uint32_t> chain) {
  winapi::WSAProtocolInfoW p;
  p.dwCatalogEntryId = id;
  p.ProviderId = {0xAABBCCDD, 0x1122, 0x3344, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Makes each provider ID unique and traceable to its entry: 0xAABBCCDD + 1001 is 0xAABBD0C6, the
  // start of the layerProviderID expected below. The fake callbacks tell entries apart by this
  // sum.
  p.ProviderId.data1 += id;
  p.ProtocolChain.ChainLen = chain_len;
  std::copy(chain.begin(), chain.end(), p.ProtocolChain.ChainEntries.begin());
  p.dwServiceFlags1 = 0x20066;
  p.dwProviderFlags = 0x8;
  p.iVersion = 2;
  p.iAddressFamily = 2;
  p.iSocketType = 1;
  p.iProtocol = 6;
  p.szProtocol = base::Sprintf("proto %d", id);
  return p;
}

TEST(Winsock, CatalogEntries) {
  // The default catalog has no Winsock to ask, so the section is an error and not an empty list.
  EXPECT_TRUE(base::Is(getWinsockSupportInfo(WinsockCatalog::System()).error(),
                       winapi::MakeErrno(winapi::WSASYSNOTREADY)));

  std::vector<uint8_t> catalog;
  // The chain length selects the output: 0 is a layered provider with its own ID, 1 a base
  // provider, and more than 1 a chain, written as its list of entry IDs. The claimed length 9 must
  // be cut to the seven slots that exist.
  for (const auto& e : {Entry(1001, 0, {}), Entry(1002, 1, {1002}),
                        Entry(1003, 3, {1001, 1002, 1005}), Entry(999, 1, {999}),
                        Entry(1004, 9, {1, 2, 3, 4, 5, 6, 7})}) {  // longer than a chain holds
    auto b = winapi::EncodeProtocolInfo(e);
    catalog.insert(catalog.end(), b.begin(), b.end());
  }
  WinsockCatalog cat;
  cat.enumProtocols = [&](std::span<uint8_t> buf, uint32_t* len, int* err) {
    // Mimics the two-step call: a buffer that is too small yields WSAENOBUFS and the size needed,
    // and the second call gets the data. The result is the number of entries, not bytes.
    if (buf.size() < catalog.size()) {
      *len = uint32_t(catalog.size());
      *err = winapi::WSAENOBUFS;
      return winapi::SOCKET_ERROR;
    }
    std::memcpy(buf.data(), catalog.data(), catalog.size());
    return int(catalog.size() / winapi::kWSAProtocolInfoWSize);
  };
  cat.getProviderPath = [](const winapi::GUID& id, std::u16string* path, int, int* err) {
    // Only entry 999 fails here; its path is replaced by pathErr while its other fields survive.
    if (id.data1 == 0xAABBCCDD + 999) {
      *err = winapi::WSAEINVAL;
      return winapi::SOCKET_ERROR;
    }
    *path = u"%SystemRoot%\\System32\\\u00C4LSP.DLL";  // lower-cased beyond ASCII
    return 0;
  };
  cat.getProviderInfo = [](const winapi::GUID& id, int type, std::span<uint8_t> info, size_t* size,
                           uint32_t, int* err) {
    EXPECT_EQ(type, winapi::ProviderInfoLspCategories);
    if (id.data1 != 0xAABBCCDD + 1001) {
      *err = winapi::WSAEINVALIDPROVIDER;  // not an LSP: ignored
      return winapi::SOCKET_ERROR;
    }
    EXPECT_EQ(*size, 4u);
    // Little-endian bytes 01 00 00 80 form 0x80000001, the category expected for entry 1001.
    info[0] = 0x01, info[1] = 0x00, info[2] = 0x00, info[3] = 0x80;
    return 0;
  };
  auto got = getWinsockSupportInfo(cat);
  ASSERT_TRUE(got) << got.error().String();
  SupportInfo si;
  si.winsockLSP = std::move(got);
  // Entries 1003 and 1004 show no path although the fake would supply one, so chains are not
  // looked up. Keys sort as text in the JSON, which puts "999" after "1004" despite the numeric
  // map.
  EXPECT_EQ(Marshal(si),
            R"({"winsockLSP":{)"
            R"("1001":{"description":"proto 1001","version":2,"addressFamily":2,"socketType":1,)"
            R"("protocol":6,"serviceFlags1":"0x00020066","providerFlags":"0x00000008",)"
            R"("path":"%systemroot%\\system32\\älsp.dll","category":"0x80000001",)"
            R"("layerProviderID":"{AABBD0C6-1122-3344-0102-030405060708}"},)"
            R"("1002":{"description":"proto 1002","version":2,"addressFamily":2,"socketType":1,)"
            R"("protocol":6,"serviceFlags1":"0x00020066","providerFlags":"0x00000008",)"
            R"("path":"%systemroot%\\system32\\älsp.dll",)"
            R"("baseProviderID":"{AABBD0C7-1122-3344-0102-030405060708}"},)"
            R"("1003":{"description":"proto 1003","version":2,"addressFamily":2,"socketType":1,)"
            R"("protocol":6,"serviceFlags1":"0x00020066","providerFlags":"0x00000008",)"
            R"("chain":[1001,1002,1005]},)"
            R"("1004":{"description":"proto 1004","version":2,"addressFamily":2,"socketType":1,)"
            R"("protocol":6,"serviceFlags1":"0x00020066","providerFlags":"0x00000008",)"
            R"("chain":[1,2,3,4,5,6,7]},)"
            R"("999":{"description":"proto 999","version":2,"addressFamily":2,"socketType":1,)"
            R"("protocol":6,"serviceFlags1":"0x00020066","providerFlags":"0x00000008",)"
            R"("pathErr":"An invalid argument was supplied.",)"
            R"("baseProviderID":"{AABBD0C4-1122-3344-0102-030405060708}"}}})");

  // The size query must fail with WSAENOBUFS.
  cat.enumProtocols = [](std::span<uint8_t>, uint32_t*, int*) { return 0; };
  // Success without a buffer makes no sense for a size query, so it is reported as an error
  // instead of being taken for an empty catalog.
  EXPECT_EQ(getWinsockSupportInfo(cat).error().String(), "API call returned an unexpected value");
  cat.enumProtocols = [](std::span<uint8_t>, uint32_t*, int* err) {
    *err = winapi::WSAEFAULT;
    return winapi::SOCKET_ERROR;
  };
  // Any other error code from the size query is passed on unchanged.
  EXPECT_TRUE(base::Is(getWinsockSupportInfo(cat).error(), winapi::MakeErrno(winapi::WSAEFAULT)));
}

TEST_F(RegistryFixture, LogsTheStructuredRecord) {
  ASSERT_FALSE(Create("SOFTWARE\\Brackwood").SetDWordValue("MSI", 1));
  std::vector<std::string> lines;
  types::logger::Logf logf = [&](std::string_view f, std::span<const types::logger::Arg> a) {
    // The format has a NUL inside, so its length of 12 is spelled out; a plain C string would end
    // after "[v".
    EXPECT_EQ(f, std::string_view("[v\0JSON]%d%s", 12));
    lines.push_back(types::logger::FormatLine(f, a));
  };
  LogSupportInfo(logf, LogSupportInfoReason::kStartup);
  LogSupportInfo(logf, LogSupportInfoReason::kBugReport);
  ASSERT_EQ(lines.size(), 2u);
  // Eight bytes of marker plus the verbosity digit 1 make 9, again counted by hand because of the
  // NUL.
  const std::string head = std::string("[v\0JSON]1", 9);
  ASSERT_TRUE(lines[0].starts_with(head + R"({"SupportInfo":{"pageFile":{"bytesAvailable":)"))
      << lines[0];
  // The four closing braces end the whole line, so no section follows the registry in a start-up
  // record.
  EXPECT_NE(lines[0].find(R"("registry":{"HKLM\\SOFTWARE\\Brackwood":{"MSI":1}}}})"),
            std::string::npos)
      << lines[0];
  ASSERT_TRUE(lines[1].starts_with(head + R"({"UserBugReportOS":{"modules":{)")) << lines[1];
  base::json::Value v;
  // The marker and digit are cut off first, as only the rest is JSON.
  ASSERT_FALSE(base::json::Unmarshal(lines[1].substr(head.size()), v));
  const base::json::Value* rec = v.Find("UserBugReportOS");
  ASSERT_NE(rec, nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, _] : rec->AsObject()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"modules", "pageFile", "registry", "securitySoftware",
                                            "winsockLSP"}));
  // A section that failed is still present, with the error text as a string where its object would
  // be.
  EXPECT_EQ(rec->Find("winsockLSP")->AsString(),
            winapi::MakeErrno(winapi::WSASYSNOTREADY).String());
}

}  // namespace
}  // namespace util::osdiag
