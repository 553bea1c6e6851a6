/*
 * Runs QueryCertSubject on prepared executables, on bad paths and on damaged copies of a signed
 * file. The checks tell two failures apart: a file without a signature ends with provenance kNone,
 * while one whose embedded signature cannot be read or verified keeps kEmbedded and never reaches
 * the catalog query.
 */
#include "util/winutil/authenticode/authenticode.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "gtest/gtest.h"
#include "winapi/errors.h"

namespace util::winutil::authenticode {
namespace {

using P = SignatureProvenance;

std::string Fixture(const char* name) { return std::string(LK_TESTDATA) + "/" + name; }

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

TEST(QueryCertSubject, Fixtures) {
  struct Case {
    const char* file;
    std::string subject;
    P provenance;
    // Set only for the unsigned file; corrupt.exe must fail with some other error.
    bool not_found;
    bool ok;
  } cases[] = {
      {"signed.exe", "Ostrel Test Signer", P::kEmbedded, false, true},
      {"signed_orgonly.exe", "Ostrel Org Only", P::kEmbedded, false, true},  // no CN, no OU
      {"unsigned.exe", "", P::kNone, true, false},
      {"corrupt.exe", "", P::kEmbedded, false, false},  // not retried through the catalog
  };
  for (const auto& c : cases) {
    CertSubject r = QueryCertSubject(Fixture(c.file));
    EXPECT_EQ(r.Subject, c.subject) << c.file;
    EXPECT_EQ(r.Provenance, c.provenance) << c.file;
    EXPECT_EQ(!r.Err, c.ok) << c.file << ": " << r.Err.String();
    EXPECT_EQ(base::Is(r.Err, ErrSigNotFound), c.not_found) << c.file;
  }
}

TEST(QueryCertSubject, BadPaths) {
  CertSubject r = QueryCertSubject(Fixture("missing.exe"));
  // Opening the file is part of the embedded query, so a missing file is reported with that
  // query's provenance.
  EXPECT_EQ(r.Provenance, P::kEmbedded);
  EXPECT_TRUE(base::Is(r.Err, winapi::ErrFileNotFound)) << r.Err.String();
  // The explicit length 3 keeps the NUL inside the view; a plain literal would end at "a". Such a
  // path is refused before either query runs, hence kNone.
  r = QueryCertSubject(std::string_view("a\0b", 3));
  EXPECT_EQ(r.Provenance, P::kNone);
  EXPECT_TRUE(r.Err);
}

// Truncations and byte flips of a signed file never crash the parser.
TEST(QueryCertSubject, HostileFiles) {
  const auto signed_exe = ReadBytes(Fixture("signed.exe"));
  const std::string path = testing::TempDir() + "/hostile.exe";
  // Starts with an empty file and grows by 7 bytes, always stopping short of the full size, so
  // every copy must fail.
  for (size_t n = 0; n < signed_exe.size(); n += 7) {
    WriteBytes(path, std::vector<uint8_t>(signed_exe.begin(), signed_exe.begin() + n));
    CertSubject r = QueryCertSubject(path);
    EXPECT_TRUE(r.Err) << n;
  }
  for (size_t i = 0; i < signed_exe.size(); i++) {
    // A fresh copy each round keeps the damage to a single byte.
    auto b = signed_exe;
    b[i] ^= 0xA5;
    WriteBytes(path, b);
    CertSubject r = QueryCertSubject(path);
    // The certificate's own signature is not checked, so a flip inside its subject may
    // still verify and name someone else; it never names no one.
    if (!r.Err) {
      EXPECT_FALSE(r.Subject.empty()) << i;
    }
  }
  // Directory entries that point outside the file or hold a zero-length certificate entry.
  auto at = [&](std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); };
  uint32_t pe;
  std::memcpy(&pe, &signed_exe[0x3C], 4);
  // The PE signature and file header take 24 bytes, the PE32+ optional header has 112 before its
  // directories, and four 8-byte entries precede the security one. With pe at 128 this gives 296.
  const size_t dir4 = pe + 24 + 112 + 4 * 8;
  uint32_t table;
  // The security directory holds a file offset rather than a memory address, so table indexes
  // signed_exe directly.
  std::memcpy(&table, &signed_exe[dir4], 4);
  struct Case {
    const char* name;
    size_t off;
    // The huge table size exceeds the 64 MiB cap, and an entry length of 0 is below the 8-byte
    // entry header.
    uint32_t value;
  } cases[] = {
      {"table past the end", dir4, 0xFFFFFFF0}, {"table size huge", dir4 + 4, 0x7FFFFFFF},
      {"entry length zero", table, 0},          {"entry length past the table", table, 0x10000},
      {"pe header far away", 0x3C, 0xFFFFFFF0},
  };
  for (const auto& c : cases) {
    auto b = signed_exe;
    at(b, c.off, c.value);
    WriteBytes(path, b);
    CertSubject r = QueryCertSubject(path);
    EXPECT_TRUE(r.Err) << c.name;
    EXPECT_EQ(r.Provenance, P::kEmbedded) << c.name;
  }
}

}  // namespace
}  // namespace util::winutil::authenticode
