// Helpers shared by this module's tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace base::crypto::testing {

using Bytes = std::vector<uint8_t>;

// Decodes hex (whitespace ignored; "-" is empty). A malformed string fails the test.
inline Bytes Hex(std::string_view s) {
  Bytes out;
  if (s == "-") return out;
  // The pending high digit, or -1 when the next digit starts a new byte. For "4b", hi becomes 4,
  // then 4 << 4 | 11 gives 0x4b.
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c == ' ' || c == '\n')
      continue;
    else {
      ADD_FAILURE() << "bad hex digit in " << s;
      // ADD_FAILURE only records the failure, so the decoder must also return; the bytes decoded
      // so far are dropped.
      return {};
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  // A digit left without its partner is not in out.
  if (hi >= 0) ADD_FAILURE() << "odd hex length in " << s;
  return out;
}

// Takes any range of bytes, such as a digest array or Bytes, and writes two lower-case digits per
// byte, so expected strings must be lower case too.
template <class T>
std::string ToHex(const T& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The lines of a testdata file, without blank lines and '#' comments.
inline std::vector<std::string> DataLines(const std::string& name) {
  std::ifstream f(std::string(LK_TESTDATA) + "/" + name);
  EXPECT_TRUE(f) << "cannot open testdata/" << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) {
    // Only a '#' in the first column marks a comment.
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

// One line of testdata/blake2s_vectors.txt.
struct Blake2sVector {
  std::string kind;
  Bytes key, data, out;
};

inline std::vector<Blake2sVector> Blake2sVectors() {
  std::vector<Blake2sVector> v;
  for (const auto& line : DataLines("blake2s_vectors.txt")) {
    std::istringstream in(line);
    // Fields are split on whitespace, so an empty one has to be written as "-" or the later fields
    // would shift left.
    std::string kind, key, data, out;
    in >> kind >> key >> data >> out;
    v.push_back({kind, Hex(key), Hex(data), Hex(out)});
  }
  // Without this, a file with no vectors would let a test that loops over them pass unnoticed.
  EXPECT_FALSE(v.empty());
  return v;
}

}  // namespace base::crypto::testing
