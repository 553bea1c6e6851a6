/*
 * Converts a hash to and from its base32 text, and gives the hexadecimal of that text.
 */
#include "lka/aum_hash.h"

#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "base/format.h"

namespace lka {

std::string AUMHash::String() const { return base::Base32::RawStd.Encode(b_); }

base::Error AUMHash::UnmarshalText(std::string_view text) {
  size_t n = base::Base32::RawStd.DecodedLen(text.size());
  // Refuses a wrong length before any decoding. 52 characters carry 260 bits, which gives 32 whole
  // bytes.
  if (n != kSize) {
    return base::Errorf("lka.AUMHash.UnmarshalText: text wrong length: %d, want %d", n, kSize);
  }
  auto b = base::Base32::RawStd.Decode(text);
  if (!b) return base::Errorf("lka.AUMHash.UnmarshalText: %w", b.error());
  if (b->size() != kSize) {
    return base::Errorf("lka.AUMHash.UnmarshalText: text wrong length: %d, want %d", b->size(),
                        kSize);
  }
  std::copy(b->begin(), b->end(), b_.begin());
  return nullptr;
}

std::string TextHex(const AUMHash& h, bool upper) {
  const std::string t = h.String();
  // Encodes the characters, not the hash bytes: a text starting with "A" gives hexadecimal
  // starting with "41".
  std::string s = base::HexEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
  if (upper) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

}  // namespace lka
