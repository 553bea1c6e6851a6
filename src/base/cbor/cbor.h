// CBOR (RFC 8949) for records written as maps with small unsigned-integer keys, in the CTAP2
// canonical form: shortest heads, definite lengths, map keys in bytewise order of their
// encoding, no tags, no floats. Writers append canonical items; the Reader walks untrusted
// bytes with the decoder's limits (no indefinite lengths, no tags, no floats, containers nested
// up to 16 deep, arrays up to 4096 elements, maps up to 1024 pairs, valid UTF-8 text) and never
// reads past its input. Decoding does not insist on canonical order or shortest forms.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace base::cbor {

inline constexpr int kMaxDepth = 16;
inline constexpr uint64_t kMaxArray = 4096;
inline constexpr uint64_t kMaxMap = 1024;
// The encoded CBOR null.
inline constexpr uint8_t kNull = 0xf6;

// Major types.
inline constexpr uint8_t kUint = 0, kBytes = 2, kText = 3, kArray = 4, kMap = 5;

// The keys of one map read so far, each with its heads in their shortest form: keys that differ
// only in head length are the same key.
using KeyForms = std::set<std::vector<uint8_t>>;

// "cbor: unexpected end of input".
extern const Error& ErrTruncated;

// Appends an item head of major type major and argument v in its shortest form.
void PutHead(std::vector<uint8_t>& out, uint8_t major, uint64_t v);
// Appends a byte string.
void PutBytes(std::vector<uint8_t>& out, std::span<const uint8_t> b);
// Appends a text string.
void PutText(std::vector<uint8_t>& out, std::string_view s);
// Appends a map of text to text with its keys in canonical order (shorter first, then bytewise).
void PutTextMap(std::vector<uint8_t>& out, const std::map<std::string, std::string>& m);

// A cursor over encoded bytes.
struct Reader {
  std::span<const uint8_t> d;
  size_t off = 0;

  // Reads one item head: its major type, additional information and argument.
  Error Head(uint8_t& major, uint8_t& info, uint64_t& v);
  // Reads the head of an item that must be of major type want (the error names what for).
  Error Expect(uint8_t want, uint64_t& v, std::string_view what);
  // Takes the next n bytes (the content of a string whose head was read).
  Error Bytes(uint64_t n, std::vector<uint8_t>& out);
  // Takes the next n bytes as text, which must be valid UTF-8.
  Error Text(uint64_t n, std::string& out);
  // Skips one item of any kind (the value of a key a record does not have); depth is the
  // nesting level the item would have as a container. A map passed over may not repeat a key.
  Error Skip(int depth);
  // Reads a map of text to text (a null value is an empty text) at nesting level depth.
  Error TextMap(int depth, std::map<std::string, std::string>& out);
  // Consumes a null when one comes next; a null leaves a field absent.
  bool TakeNull();
  // Reads the next map key: false in isKey when it is not an unsigned integer, in which case
  // the key and its value have been skipped. seen collects the keys read so far, and a key
  // read twice (of any kind) is an error.
  Error Key(int depth, KeyForms& seen, bool& isKey, uint64_t& key);
  // Walks a record (a map at nesting level depth; what names it in errors), calling
  // field(key) with the reader at the value of each integer key whose value is not null.
  template <class F>
  Error Record(int depth, std::string_view what, F&& field) {
    if (depth > kMaxDepth) return NewError("cbor: exceeded max nesting level");
    uint64_t n;
    if (Error err = Expect(kMap, n, what)) return err;
    KeyForms seen;
    for (uint64_t i = 0; i < n; i++) {
      bool isKey;
      uint64_t key;
      if (Error err = Key(depth, seen, isKey, key)) return err;
      if (!isKey || TakeNull()) continue;  // null leaves the field absent
      if (Error err = field(key)) return err;
    }
    return nullptr;
  }
};

}  // namespace base::cbor
