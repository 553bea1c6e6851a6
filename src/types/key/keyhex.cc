#include "types/key/keyhex.h"

#include <array>
#include <cstring>

#include "base/crypto/random.h"
#include "base/crypto/types.h"
#include "base/encoding.h"
#include "base/format.h"

namespace types::key::internal {

namespace {

// Hex digit values; 0xff for bytes that are not hex digits.
struct HexTable {
  uint8_t v[256];
  constexpr HexTable() : v() {
    for (int c = 0; c < 256; c++) {
      v[c] = c >= '0' && c <= '9'   ? uint8_t(c - '0')
             : c >= 'a' && c <= 'f' ? uint8_t(c - 'a' + 10)
             : c >= 'A' && c <= 'F' ? uint8_t(c - 'A' + 10)
                                    : 0xff;
    }
  }
};
constexpr HexTable kHex;

// The largest key any text form carries (HardwareAttestationPublic).
constexpr size_t kMaxKeyBytes = 65;

}  // namespace

void AppendHex(std::string& dst, std::string_view prefix, std::span<const uint8_t> b) {
  dst.reserve(dst.size() + prefix.size() + 2 * b.size());
  dst.append(prefix);
  base::AppendHexEncode(dst, b);
}

std::string HexText(std::string_view prefix, std::span<const uint8_t> b) {
  std::string s;
  AppendHex(s, prefix, b);
  return s;
}

base::Error ParseHex(std::span<uint8_t> out, std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) {
    return base::Errorf("key hex string doesn't have expected type prefix %s", prefix);
  }
  text.remove_prefix(prefix.size());
  const size_t n = out.size();
  if (text.size() != 2 * n) {
    return base::Errorf("key hex has the wrong size, got %d want %d", text.size(), 2 * n);
  }
  if (n > kMaxKeyBytes) base::Fatal("key: ParseHex: key too large");
  // All digits are checked before any byte is written, so that a bad digit leaves the
  // destination untouched (and no copy of key bytes is left behind in a scratch buffer).
  const auto* h = reinterpret_cast<const unsigned char*>(text.data());
  uint8_t bad = 0;
  for (size_t i = 0; i < 2 * n; i++) bad |= kHex.v[h[i]] & 0xf0;
  if (bad) return base::NewError("invalid hex character in key");
  for (size_t i = 0; i < n; i++) out[i] = uint8_t(kHex.v[h[2 * i]] << 4 | kHex.v[h[2 * i + 1]]);
  return nullptr;
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return base::crypto::ConstantTimeEqual(a, b);
}

bool ConstantTimeIsZero(std::span<const uint8_t> b) {
  volatile uint8_t acc = 0;
  for (uint8_t c : b) acc = acc | c;
  return acc == 0;
}

bool IsAllZero(std::span<const uint8_t> b) {
  for (uint8_t c : b) {
    if (c != 0) return false;
  }
  return true;
}

void RandomBytes(std::span<uint8_t> out) { base::crypto::RandomBytes(out); }

void ClampCurve25519(std::span<uint8_t, 32> k) {
  k[0] &= 0xf8;
  k[31] = (k[31] & 0x7f) | 0x40;
}

}  // namespace types::key::internal
