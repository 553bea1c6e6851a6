/*
 * Checks the PE reader on fixture images, read from disk and from a loader-like copy in memory,
 * then exercises version resources, module snapshots, memory status, Winsock entries and COM class
 * registration. The malformed PE cases change a few header bytes of a good file, so that one known
 * check fails. Some expectations come from fixed input with computed results, others from the
 * running process, where only loose bounds can be tested. Class registration is process-wide state
 * and is undone at the end of its test.
 */
#include "winapi/peimage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "winapi/com.h"
#include "winapi/errors.h"
#include "winapi/memstatus.h"
#include "winapi/registry.h"
#include "winapi/toolhelp.h"
#include "winapi/version.h"
#include "winapi/winsock.h"
#include "winapi/wscapi.h"

namespace winapi {
namespace {

std::string Fixture(const char* name) { return std::string(LK_TESTDATA) + "/" + name; }

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Lays the file out as the loader would: headers, then each section at its RVA.
std::vector<uint8_t> MapImage(const std::vector<uint8_t>& file, const PEImage& img) {
  // Starts zeroed at the full image size, so parts of a section without file data read as zero, as
  // after loading.
  std::vector<uint8_t> mem(img.SizeOfImage());
  std::memcpy(mem.data(), file.data(), std::min<size_t>(0x400, file.size()));
  for (const PESection& s : img.Sections()) {
    // File data may be padded for alignment, so the smaller size is copied: raw 0x200 with virtual
    // 0x38 copies 0x38 bytes. A virtual size of 0 falls back to the raw size. The sections must
    // lie inside both buffers.
    std::memcpy(mem.data() + s.rva, file.data() + s.raw_offset,
                std::min(s.raw_size, s.virtual_size ? s.virtual_size : s.raw_size));
  }
  return mem;
}

TEST(PEImage, DebugDirectoryInFileAndMemory) {
  auto img = PEImage::OpenFile(Fixture("versioned.dll"));
  ASSERT_TRUE(img) << img.error().String();
  EXPECT_TRUE(img->Is64());
  EXPECT_EQ(img->Machine(), 0x8664);
  std::vector<uint8_t> file = ReadFile(Fixture("versioned.dll"));
  std::vector<uint8_t> mem = MapImage(file, *img);
  // The mapped image only refers to mem, which must stay alive and unmoved until the loop ends.
  auto mapped = PEImage::FromBytes(mem, PELayout::kMapped);
  ASSERT_TRUE(mapped) << mapped.error().String();
  // The same record is reached by raw offset in the file and by RVA in memory, and both must give
  // equal fields.
  for (const PEImage* i : {&*img, &*mapped}) {
    auto dbg = i->DebugDirectory();
    ASSERT_TRUE(dbg) << dbg.error().String();
    ASSERT_EQ(dbg->size(), 1u);
    EXPECT_EQ((*dbg)[0].type, IMAGE_DEBUG_TYPE_CODEVIEW);
    auto cv = i->ReadCodeView((*dbg)[0]);
    ASSERT_TRUE(cv) << cv.error().String();
    EXPECT_EQ(cv->guid.String(), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
    EXPECT_EQ(cv->age, 1u);
    EXPECT_TRUE(cv->pdb_path.ends_with("Versioned.PDB")) << cv->pdb_path;
  }
  auto plain = PEImage::OpenFile(Fixture("plain.exe"));
  ASSERT_TRUE(plain);
  // A missing debug directory is an empty success, while a missing resource directory is an error.
  EXPECT_TRUE(plain->DebugDirectory()->empty());
  EXPECT_TRUE(
      base::Is(plain->FindResource(RT_VERSION).error(), MakeErrno(ERROR_RESOURCE_DATA_NOT_FOUND)));
}

TEST(PEImage, MalformedAndForeignInput) {
  // An ELF file (this test binary) and short input are no PE image.
  EXPECT_EQ(PEImage::OpenFile("/proc/self/exe").error(), ErrNotPEImage);
  const uint8_t mz[] = {'M', 'Z'};
  EXPECT_EQ(PEImage::FromBytes(mz, PELayout::kFile).error(), ErrNotPEImage);
  EXPECT_TRUE(base::Is(PEImage::OpenFile("/nonexistent").error(), ErrFileNotFound));

  std::vector<uint8_t> file = ReadFile(Fixture("versioned.dll"));
  const uint32_t pe = Le32(&file[0x3C]);
  // The debug directory pointing far outside the file.
  std::vector<uint8_t> bad = file;
  // 4 signature and 20 file header bytes, then 112 up to the directories of a 64-bit optional
  // header, then six entries of 8 bytes.
  const size_t dir6 = pe + 24 + 112 + 6 * 8;
  // Sets the top byte of the directory's RVA, giving at least 0x7F000000. Open stores directories
  // without resolving them, so the failure comes from DebugDirectory.
  bad[dir6 + 3] = 0x7F;
  auto img = PEImage::FromBytes(bad, PELayout::kFile);
  ASSERT_TRUE(img);
  auto dbg = img->DebugDirectory();
  ASSERT_FALSE(dbg);
  EXPECT_TRUE(base::Is(dbg.error(), MakeErrno(ERROR_BAD_EXE_FORMAT))) << dbg.error().String();
  // An optional header longer than the file.
  bad = file;
  // The optional header size becomes 65535, far more than the 1024 bytes left after the cut.
  bad[pe + 20] = 0xFF, bad[pe + 21] = 0xFF;
  bad.resize(0x400);
  EXPECT_TRUE(
      base::Is(PEImage::FromBytes(bad, PELayout::kFile).error(), MakeErrno(ERROR_BAD_EXE_FORMAT)));
}

TEST(Version, FixedInfoCompanyAndTranslations) {
  auto size = GetFileVersionInfoSizeW(Fixture("versioned.dll"));
  ASSERT_TRUE(size) << size.error().String();
  auto block = GetFileVersionInfoW(Fixture("versioned.dll"), *size);
  ASSERT_TRUE(block);
  auto root = VerQueryValueW(*block, "\\");
  ASSERT_TRUE(root) << root.error().String();
  ASSERT_EQ(root->data.size(), kFixedFileInfoSize);
  EXPECT_EQ(Le32(root->data.data()), VS_FFI_SIGNATURE);
  // Each half holds two 16-bit parts, so the pair stands for version 1.2.3.4.
  EXPECT_EQ(Le32(root->data.data() + 8), 0x00010002u);   // file version MS
  EXPECT_EQ(Le32(root->data.data() + 12), 0x00030004u);  // file version LS
  auto company = VerQueryValueW(*block, "\\StringFileInfo\\040904B0\\companyname");
  ASSERT_TRUE(company) << company.error().String();
  EXPECT_TRUE(company->text);
  EXPECT_EQ(FromUTF16(company->data), "Ostrel Test Company");
  EXPECT_TRUE(base::Is(VerQueryValueW(*block, "\\StringFileInfo\\000004b0\\CompanyName").error(),
                       MakeErrno(ERROR_RESOURCE_TYPE_NOT_FOUND)));

  auto other = GetFileVersionInfoW(Fixture("translated.dll"), 1 << 16);
  ASSERT_TRUE(other);
  auto tr = VerQueryValueW(*other, "\\VarFileInfo\\Translation");
  ASSERT_TRUE(tr);
  ASSERT_EQ(tr->data.size(), 4u);
  // Stored as language, then code page, both little-endian: 0x041D in the low word and 0x04E4
  // (1252) in the high word.
  EXPECT_EQ(Le32(tr->data.data()), 0x04E4041Du);

  // No version resource: in a PE file without resources, and in a file that is no PE image.
  for (const std::string& p : {Fixture("plain.exe"), std::string("/proc/self/exe")}) {
    // Both cases give one error here, though PEImage tells them apart: FindResource reports
    // ERROR_RESOURCE_DATA_NOT_FOUND and OpenFile ErrNotPEImage.
    EXPECT_TRUE(
        base::Is(GetFileVersionInfoSizeW(p).error(), MakeErrno(ERROR_RESOURCE_TYPE_NOT_FOUND)))
        << p;
  }
  // A truncated block is refused, not over-read.
  std::vector<uint8_t> cut(block->begin(), block->begin() + 40);
  EXPECT_TRUE(base::Is(VerQueryValueW(cut, "\\").error(), MakeErrno(ERROR_INVALID_DATA)));
}

TEST(Toolhelp, ModulesOfThisProcess) {
  auto snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  ASSERT_TRUE(snap) << snap.error().String();
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  std::string self_path(self, size_t(n));
  bool found_self = false, found_libc = false;
  auto m = snap->Module32First();
  // The walk stops on any error; the check after the loop makes sure it was the end of the list
  // and not a failure.
  for (; m; m = snap->Module32Next()) {
    if (m->exe_path == self_path) {
      found_self = true;
      EXPECT_EQ(m->module, self_path.substr(self_path.rfind('/') + 1));
      // The ELF header is readable at the base.
      uint8_t magic[4];
      ASSERT_FALSE(Toolhelp32ReadProcessMemory(0, m->base_addr, magic));
      // The literal is split because E is a hex digit and would be taken into the \x7f escape.
      EXPECT_EQ(std::memcmp(magic,
                            "\x7f"
                            "ELF",
                            4),
                0);
      EXPECT_GT(m->base_size, 0u);
    }
    found_libc |= m->module.starts_with("libc.so");
  }
  EXPECT_TRUE(base::Is(m.error(), MakeErrno(ERROR_NO_MORE_FILES)));
  EXPECT_TRUE(found_self);
  EXPECT_TRUE(found_libc);
  uint8_t b[8];
  EXPECT_TRUE(base::Is(Toolhelp32ReadProcessMemory(0, 8, b), MakeErrno(ERROR_PARTIAL_COPY)));
  EXPECT_TRUE(base::Is(CreateToolhelp32Snapshot(0x2, 0).error(), MakeErrno(ERROR_NOT_SUPPORTED)));

  // Five mappings become two modules: the anonymous one and [vdso] are dropped, and the two of
  // a.so merge although listed out of order, 0x7f0000001000 to 0x7f0000003000 being 0x2000 bytes.
  // Results are sorted by address, spaces in a path are kept and the deleted mark is removed.
  auto mods = ParseModuleMaps(
      "7f0000002000-7f0000003000 r-xp 00001000 08:01 12 /lib/a.so\n"
      "7f0000001000-7f0000002000 r--p 00000000 08:01 12 /lib/a.so\n"
      "7f0000005000-7f0000006000 rw-p 00000000 00:00 0 \n"
      "7ffd00000000-7ffd00001000 r-xp 00000000 00:00 0 [vdso]\n"
      "500000-501000 r--p 00000000 08:01 13 /opt/x y/gone (deleted)\n");
  ASSERT_EQ(mods.size(), 2u);
  EXPECT_EQ(mods[0].exe_path, "/opt/x y/gone");
  EXPECT_EQ(mods[0].module, "gone");
  EXPECT_EQ(mods[1].base_addr, 0x7f0000001000u);
  EXPECT_EQ(mods[1].base_size, 0x2000u);
}

TEST(MemoryStatus, CommitLimitIsThePageFile) {
  const char* meminfo =
      "MemTotal:       16000 kB\nMemAvailable:    4000 kB\nCommitLimit:    20000 kB\n"
      "Committed_AS:   25000 kB\n";
  auto s = MemoryStatusFromMeminfo(meminfo, 1 << 20);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ullTotalPageFile, 20000u * 1024);
  EXPECT_EQ(s->ullAvailPageFile, 0u);  // overcommitted: clamped, not wrapped
  // (16000 - 4000) / 16000 of the memory is in use, which is 75 percent.
  EXPECT_EQ(s->dwMemoryLoad, 75u);
  EXPECT_FALSE(MemoryStatusFromMeminfo("MemTotal: 1 kB\n", 0));
  auto live = GlobalMemoryStatusEx();
  ASSERT_TRUE(live) << live.error().String();
  EXPECT_GT(live->ullTotalPageFile, 0u);
  EXPECT_LE(live->ullAvailPageFile, live->ullTotalPageFile);
}

TEST(Winsock, EntriesRoundTripAndNoCatalog) {
  WSAProtocolInfoW p;
  p.dwServiceFlags1 = 0x20066;
  p.ProviderId = {0xE70F1AA0, 0xAB8B, 0x11CF, {0x8C, 0xA3, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92}};
  p.dwCatalogEntryId = 1001;
  p.ProtocolChain.ChainLen = 3;
  p.ProtocolChain.ChainEntries = {1001, 1002, 1003, 0, 0, 0, 0};
  p.iAddressFamily = 23;
  // A negative value shows that the field keeps its sign through the stored form.
  p.iProtocol = -1;
  p.szProtocol = "MSAFD Tcpip [TCP/IPv6] \u00e9";
  std::vector<uint8_t> buf = EncodeProtocolInfo(p);
  ASSERT_EQ(buf.size(), kWSAProtocolInfoWSize);
  buf.resize(buf.size() + 100);  // a partial trailing entry is ignored
  auto got = DecodeProtocolInfos(buf);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ProviderId, p.ProviderId);
  EXPECT_EQ(got[0].ProtocolChain.ChainEntries, p.ProtocolChain.ChainEntries);
  EXPECT_EQ(got[0].iProtocol, -1);
  EXPECT_EQ(got[0].szProtocol, p.szProtocol);
  // A name filling all 256 units without a terminator stays inside the entry.
  std::vector<uint8_t> full(kWSAProtocolInfoWSize, 0x41);
  // Bytes of 0x41 form the unit 0x4141, which takes three bytes in UTF-8, so 256 units give 768.
  EXPECT_EQ(DecodeProtocolInfos(full)[0].szProtocol.size(), 256u * 3);

  uint32_t len = 0;
  int err = 0;
  EXPECT_EQ(WSCEnumProtocols({}, &len, &err), SOCKET_ERROR);
  EXPECT_EQ(err, int(WSASYSNOTREADY));
}

TEST(COM, ClassesAreRegisteredPerProcess) {
  // Starts non-null so that the later comparison proves a failed call clears it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_WSCProductList, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IWSCProductList, &out),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(MakeHResult(REGDB_E_CLASSNOTREG).String(), "Class not registered");
  uint32_t cookie = 0;
  // The factory's own error code differs from REGDB_E_CLASSNOTREG, so seeing it below proves the
  // factory was called.
  ASSERT_EQ(CoRegisterClassObject(
                CLSID_WSCProductList, [](const GUID&, void**) { return E_NOINTERFACE; }, &cookie),
            S_OK);
  EXPECT_EQ(CoCreateInstance(CLSID_WSCProductList, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IWSCProductList, &out),
            E_NOINTERFACE);
  // Revoking keeps the class from staying visible to tests that run later in this process.
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  BSTR s = SysAllocString(u"Defender \u00e9");
  EXPECT_EQ(BSTRToUTF8(s), "Defender \u00e9");
  SysFreeString(s);
}

}  // namespace
}  // namespace winapi
