#include "types/key/keyhex.h"

#include <array>
#include <cstring>

#include "base/crypto/random.h"
#include "base/crypto/types.h"
#include "base/format.h"

namespace types::key::internal {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The value of hex digit c, or -1.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The largest key any text form carries (HardwareAttestationPublic).
constexpr size_t kMaxKeyBytes = 65;

}  // namespace

void AppendHex(std::string& dst, std::string_view prefix, std::span<const uint8_t> b) {
  dst.reserve(dst.size() + prefix.size() + 2 * b.size());
  dst.append(prefix);
  for (uint8_t c : b) {
    dst.push_back(kHexDigits[c >> 4]);
    dst.push_back(kHexDigits[c & 0xf]);
  }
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
  // Decode into a scratch buffer so that a bad digit leaves the destination untouched; the
  // scratch copy may hold private key bytes and is wiped.
  std::array<uint8_t, kMaxKeyBytes> tmp;
  base::Error err;
  for (size_t i = 0; i < n; i++) {
    int hi = HexVal(text[2 * i]);
    int lo = HexVal(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      err = base::NewError("invalid hex character in key");
      break;
    }
    tmp[i] = uint8_t(hi << 4 | lo);
  }
  if (!err) std::memcpy(out.data(), tmp.data(), n);
  base::crypto::Wipe(tmp.data(), tmp.size());
  return err;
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
