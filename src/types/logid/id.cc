/*
 * Converts 32-byte log stream identifiers to and from hex text, and derives, compares and hashes
 * them. The private and public classes share the file-local helpers and differ in the operation
 * name they hand to ParseID for its errors. Parsing stores nothing until the whole text has
 * passed.
 */
#include "types/logid/id.h"

#include <cstring>

#include "base/crypto/sha.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"

namespace types::logid {

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses 64 hex digits into out, which keeps its value on failure. op names the operation.
base::Error ParseID(std::string_view op, std::string_view text, std::array<uint8_t, 32>& out) {
  // The length is in bytes and is checked first, so that the indexes below, up to 63, stay in
  // range.
  if (text.size() != 64) return base::Errorf("%s: invalid hex length: %d", op, text.size());
  std::array<uint8_t, 32> tmp;
  for (size_t i = 0; i < 32; i++) {
    int hi = HexVal(text[2 * i]), lo = HexVal(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Name the first character that is not a hex digit, whole even when multi-byte.
      size_t j = 0;
      while (HexVal(text[j]) >= 0) j++;
      // The scan above needs no bound: the failed pair guarantees a non-digit at or before 2 * i +
      // 1.
      char32_t r = base::DecodeRune(text.substr(j)).rune;
      return base::Errorf("%s: invalid hex character: %c", op, r);
    }
    // For "a7", hi is 10 and lo is 7, giving 10 << 4 | 7 = 167.
    tmp[i] = uint8_t(hi << 4 | lo);
  }
  out = tmp;
  return nullptr;
}

int CompareBytes(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) {
  // memcmp promises only a sign, hence the folding to -1, 0 or 1; its unsigned byte order matches
  // that of the lower-case hex text.
  int c = std::memcmp(a.data(), b.data(), a.size());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool AllZero(const std::array<uint8_t, 32>& b) {
  for (uint8_t c : b) {
    if (c) return false;
  }
  return true;
}

}  // namespace

namespace internal {
// Uses the leading sizeof(size_t) bytes as the hash, so IDs that share them collide, and the value
// depends on the host's byte order.
size_t Hash(const std::array<uint8_t, 32>& b) {
  size_t h;
  std::memcpy(&h, b.data(), sizeof h);
  return h;
}
}  // namespace internal

std::string PrivateID::String() const { return base::HexEncode(b_); }
void PrivateID::AppendText(std::string& dst) const { base::AppendHexEncode(dst, b_); }
base::Error PrivateID::UnmarshalText(std::string_view text) {
  return ParseID("logid.PrivateID", text, b_);
}
bool PrivateID::IsZero() const { return AllZero(b_); }
int PrivateID::Compare(const PrivateID& other) const { return CompareBytes(b_, other.b_); }

PublicID PrivateID::Public() const {
  PublicID pub;
  // The digest covers the 32 raw bytes, not their hex text.
  pub.b_ = base::crypto::Sha256Sum(b_);
  return pub;
}

std::string PublicID::String() const { return base::HexEncode(b_); }
void PublicID::AppendText(std::string& dst) const { base::AppendHexEncode(dst, b_); }
base::Error PublicID::UnmarshalText(std::string_view text) {
  return ParseID("logid.ParsePublicID", text, b_);
}
bool PublicID::IsZero() const { return AllZero(b_); }
int PublicID::Compare(const PublicID& other) const { return CompareBytes(b_, other.b_); }

base::Result<PublicID> ParsePublicID(std::string_view text) {
  PublicID id;
  if (base::Error err = id.UnmarshalText(text)) return base::Unexpected(err);
  return id;
}

}  // namespace types::logid
