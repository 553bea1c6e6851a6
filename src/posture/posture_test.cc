#include "posture/posture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "winapi/errors.h"
#include "winapi/firmware.h"

namespace posture {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ScopedSMBIOS {
 public:
  explicit ScopedSMBIOS(const std::string& path) { setenv("LK_WINAPI_SMBIOS", path.c_str(), 1); }
  ~ScopedSMBIOS() { unsetenv("LK_WINAPI_SMBIOS"); }
};

std::string Fixture(const char* name) { return std::string(LK_TESTDATA) + "/" + name; }

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The RawSMBIOSData of a table.
std::vector<uint8_t> Raw(std::vector<uint8_t> table, uint32_t announced = ~0u) {
  winapi::RawSMBIOSDataHeader h{0, 3, 2, 0, announced == ~0u ? uint32_t(table.size()) : announced};
  std::vector<uint8_t> out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  out.insert(out.end(), table.begin(), table.end());
  return out;
}

TEST(GetSerialNumbers, Fixtures) {
  struct Case {
    const char* file;
    std::vector<std::string> want;
  } cases[] = {
      {"smbios3.bin", {"SYS-1234", "BB-5678", "SYS-2"}},  // not the processor's serial
      {"smbios2.bin", {"CH-42"}},
      {"noserial.bin", {}},
  };
  for (const auto& c : cases) {
    ScopedSMBIOS env(Fixture(c.file));
    auto got = GetSerialNumbers();
    ASSERT_TRUE(got) << c.file << ": " << got.error().String();
    EXPECT_EQ(*got, c.want) << c.file;
  }
}

// The kernel's sysfs layout: the entry point and the table in two files.
TEST(GetSerialNumbers, SysfsDirectory) {
  auto image = ReadBytes(Fixture("smbios3.bin"));
  std::string dir = testing::TempDir() + "/dmi-tables";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/smbios_entry_point", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), 0x18);
  std::ofstream(dir + "/DMI", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data() + 32), std::streamsize(image.size() - 32));
  ScopedSMBIOS env(dir);
  auto got = GetSerialNumbers();
  ASSERT_TRUE(got) << got.error().String();
  EXPECT_THAT(*got, ElementsAre("SYS-1234", "BB-5678", "SYS-2"));
}

TEST(GetSerialNumbers, Failures) {
  {
    ScopedSMBIOS env("/nonexistent/dmi");
    auto got = GetSerialNumbers();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), winapi::ErrFileNotFound));
    EXPECT_THAT(got.error().String(), ::testing::StartsWith("failed to open dmi/smbios stream: "));
  }
  // Every cut of a real image either decodes or fails cleanly (run under ASan).
  auto image = ReadBytes(Fixture("smbios3.bin"));
  std::string path = testing::TempDir() + "/cut.bin";
  ScopedSMBIOS env(path);
  for (size_t n = 0; n < image.size(); n++) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(n));
    auto got = GetSerialNumbers();
    if (n < 0x18) {
      EXPECT_FALSE(got) << n;
    }
  }
  // A corrupted entry point checksum.
  image[0x10] ^= 0xFF;
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  auto got = GetSerialNumbers();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), winapi::MakeErrno(winapi::ERROR_INVALID_DATA)));
}

TEST(DecodeRawSMBIOS, HostileTables) {
  using V = std::vector<uint8_t>;
  struct Case {
    const char* name;
    V raw;
  } cases[] = {
      {"no header", V{1, 2, 3}},
      {"length beyond the data", Raw(V{1, 4, 0, 0, 0, 0}, 100)},
      {"structure length below 4", Raw(V{1, 2, 0, 0, 0, 0})},
      {"formatted area past the end", Raw(V{1, 40, 0, 0, 1, 2, 0, 0})},
      {"unterminated strings", Raw(V{1, 5, 0, 0, 1, 'a', 'b', 'c'})},
      {"single trailing NUL", Raw(V{1, 5, 0, 0, 1, 'a', 0})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(detail::DecodeRawSMBIOS(c.raw)) << c.name;
  }
  // A serial index past the formatted area or past the strings gives no serial.
  auto ss = detail::DecodeRawSMBIOS(Raw(V{1,   6, 0, 0, 1, 2, 'x', 0, 0,          //
                                          3,   8, 0, 0, 0, 0, 0,   9, 'y', 0, 0,  //
                                          127, 4, 0, 0, 0, 0}));
  ASSERT_TRUE(ss) << ss.error().String();
  ASSERT_EQ(ss->size(), 3u);
  EXPECT_THAT((*ss)[0].Strings, ElementsAre("x"));
  EXPECT_THAT(detail::SerialNumbers(*ss), IsEmpty());
}

TEST(HardwareAddrs, SortedUniqueSkippingLoopback) {
  std::vector<Interface> ifs = {
      {"eth1", false, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f}},
      {"lo", true, {0, 0, 0, 0, 0, 1}},
      {"eth0", false, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
      {"bond0", false, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
      {"wg0", false, {}},
  };
  EXPECT_THAT(detail::HardwareAddrs(ifs), ElementsAre("00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5f"));
  auto [live, err] = GetHardwareAddrs();
  EXPECT_FALSE(err);
  for (const auto& a : live) EXPECT_EQ(a.size(), 17u) << a;
}

}  // namespace
}  // namespace posture
