// The record encoding of the network lock: CBOR maps with small unsigned-integer keys in the
// CTAP2 canonical form. Writers append canonical items; the Reader walks untrusted bytes with
// the decoder's limits (no indefinite lengths, no tags, nesting up to 16, arrays up to 4096
// elements, maps up to 1024 pairs, valid UTF-8 text) and never reads past its input.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace lka::cbor {

inline constexpr int kMaxDepth = 16;
inline constexpr uint64_t kMaxArray = 4096;
inline constexpr uint64_t kMaxMap = 1024;
// The encoded CBOR null.
inline constexpr uint8_t kNull = 0xf6;

// Major types.
inline constexpr uint8_t kUint = 0, kBytes = 2, kText = 3, kArray = 4, kMap = 5;

// "cbor: unexpected end of input".
extern const base::Error ErrTruncated;

// Appends an item head of major type major and argument v in its shortest form.
void PutHead(std::vector<uint8_t>& out, uint8_t major, uint64_t v);
// Appends a byte string.
void PutBytes(std::vector<uint8_t>& out, std::span<const uint8_t> b);
// Appends a text string.
void PutText(std::vector<uint8_t>& out, std::string_view s);

// A cursor over encoded bytes.
struct Reader {
  std::span<const uint8_t> d;
  size_t off = 0;

  // Reads one item head: its major type, additional information and argument.
  base::Error Head(uint8_t& major, uint8_t& info, uint64_t& v);
  // Reads the head of an item that must be of major type want (the error names what for).
  base::Error Expect(uint8_t want, uint64_t& v, std::string_view what);
  // Takes the next n bytes (the content of a string whose head was read).
  base::Error Bytes(uint64_t n, std::vector<uint8_t>& out);
  // Takes the next n bytes as text, which must be valid UTF-8.
  base::Error Text(uint64_t n, std::string& out);
  // Skips one item of any kind (the value of a key a record does not have).
  base::Error Skip(int depth);
  // Consumes a null when one comes next; a null leaves a field absent.
  bool TakeNull();
  // Reads the next map key: false in isKey when it is not an unsigned integer, in which case
  // the key and its value have been skipped. seen collects the keys read so far, and a key
  // read twice is an error.
  base::Error Key(int depth, std::vector<uint64_t>& seen, bool& isKey, uint64_t& key);
  // Walks a record (a map at nesting level depth; what names it in errors), calling
  // field(key) with the reader at the value of each integer key whose value is not null.
  template <class F>
  base::Error Record(int depth, std::string_view what, F&& field) {
    if (depth > kMaxDepth) return base::NewError("cbor: exceeded max nesting level");
    uint64_t n;
    if (base::Error err = Expect(kMap, n, what)) return err;
    std::vector<uint64_t> seen;
    for (uint64_t i = 0; i < n; i++) {
      bool isKey;
      uint64_t key;
      if (base::Error err = Key(depth, seen, isKey, key)) return err;
      if (!isKey || TakeNull()) continue;  // null leaves the field absent
      if (base::Error err = field(key)) return err;
    }
    return nullptr;
  }
};

}  // namespace lka::cbor
