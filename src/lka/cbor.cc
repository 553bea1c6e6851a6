/*
 * Encodes and decodes CBOR items, each a head byte with a major type and a length or value,
 * followed by any content. The Put functions append to a buffer. Reader moves one offset through
 * its input: Head decodes an item's start, Expect adds type and size checks, and Bytes and Text
 * take the content that the head announced. Key and Skip let a map decoder pass over entries it
 * has no field for.
 */
#include "lka/cbor.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"

namespace lka::cbor {

const base::Error ErrTruncated = base::NewError("cbor: unexpected end of input");

// Picks the shortest form that holds v, so equal values encode to equal bytes. For major 0, 23
// gives 17, 24 gives 18 18 and 500 gives 19 01 f4 in hex.
void PutHead(std::vector<uint8_t>& out, uint8_t major, uint64_t v) {
  major <<= 5;
  if (v < 24) {
    out.push_back(major | uint8_t(v));
  } else if (v <= 0xff) {
    out.push_back(major | 24);
    out.push_back(uint8_t(v));
  } else if (v <= 0xffff) {
    out.push_back(major | 25);
    for (int s = 8; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
  } else if (v <= 0xffffffff) {
    out.push_back(major | 26);
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
  } else {
    out.push_back(major | 27);
    for (int s = 56; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
  }
}

void PutBytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  PutHead(out, kBytes, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

void PutText(std::vector<uint8_t>& out, std::string_view s) {
  PutHead(out, kText, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

base::Error Reader::Head(uint8_t& major, uint8_t& info, uint64_t& v) {
  if (off >= d.size()) return ErrTruncated;
  uint8_t b = d[off++];
  major = b >> 5;
  info = b & 0x1f;
  if (info < 24) {
    v = info;
    return nullptr;
  }
  if (info > 27) {
    return info == 31 ? base::NewError("cbor: indefinite-length items are not allowed")
                      : base::NewError("cbor: invalid additional information");
  }
  // Info 24 to 27 means 1, 2, 4 or 8 argument bytes, big-endian. Info 25 followed by 01 f4 reads
  // two bytes and yields 500.
  size_t n = size_t(1) << (info - 24);
  if (d.size() - off < n) return ErrTruncated;
  v = 0;
  for (size_t i = 0; i < n; i++) v = v << 8 | d[off++];
  return nullptr;
}

// Array and map counts are capped here, before a caller loops over them. Byte and text lengths are
// left to Bytes and Text, which compare them with the remaining input.
base::Error Reader::Expect(uint8_t want, uint64_t& v, std::string_view what) {
  uint8_t major, info;
  if (base::Error err = Head(major, info, v)) return err;
  if (major != want) return base::Errorf("cbor: cannot unmarshal into %s", what);
  if (major == kArray && v > kMaxArray) {
    return base::NewError("cbor: exceeded max number of elements");
  }
  if (major == kMap && v > kMaxMap) {
    return base::NewError("cbor: exceeded max number of key-value pairs");
  }
  return nullptr;
}

base::Error Reader::Bytes(uint64_t n, std::vector<uint8_t>& out) {
  // Compared with what remains, since off + n could wrap round for a huge n and pass the test.
  if (n > d.size() - off) return ErrTruncated;
  out.assign(d.begin() + long(off), d.begin() + long(off + n));
  off += n;
  return nullptr;
}

base::Error Reader::Text(uint64_t n, std::string& out) {
  if (n > d.size() - off) return ErrTruncated;
  std::string_view s(reinterpret_cast<const char*>(d.data()) + off, n);
  if (!base::ValidUTF8(s)) return base::NewError("cbor: invalid UTF-8 string");
  out.assign(s);
  off += n;
  return nullptr;
}

// Recurses into arrays and maps; the depth limit bounds the stack that nested input can use.
base::Error Reader::Skip(int depth) {
  if (depth > kMaxDepth) return base::NewError("cbor: exceeded max nesting level");
  uint8_t major, info;
  uint64_t v;
  if (base::Error err = Head(major, info, v)) return err;
  switch (major) {
    case 0:
    case 1:
      return nullptr;
    case kBytes:
    case kText: {
      if (v > d.size() - off) return ErrTruncated;
      if (major == kText &&
          !base::ValidUTF8(std::string_view(reinterpret_cast<const char*>(d.data()) + off, v))) {
        return base::NewError("cbor: invalid UTF-8 string");
      }
      off += v;
      return nullptr;
    }
    case kArray:
      if (v > kMaxArray) return base::NewError("cbor: exceeded max number of elements");
      for (uint64_t i = 0; i < v; i++) {
        if (base::Error err = Skip(depth + 1)) return err;
      }
      return nullptr;
    case kMap:
      if (v > kMaxMap) return base::NewError("cbor: exceeded max number of key-value pairs");
      // A map of v pairs holds 2 * v items, keys and values alternating.
      for (uint64_t i = 0; i < 2 * v; i++) {
        if (base::Error err = Skip(depth + 1)) return err;
      }
      return nullptr;
    case 6:
      return base::NewError("cbor: tags are not allowed");
    // Head has already consumed the argument, such as the eight bytes of a double, so nothing is
    // left to step over.
    default:
      return nullptr;  // simple values and floats
  }
}

bool Reader::TakeNull() {
  if (off < d.size() && d[off] == kNull) {
    off++;
    return true;
  }
  return false;
}

// For an unsigned key, the offset stops at its value, which the caller must read. For another key
// type the whole pair is consumed and isKey is false. The caller keeps seen for the length of one
// map, since duplicates are found through it.
base::Error Reader::Key(int depth, std::vector<uint64_t>& seen, bool& isKey, uint64_t& key) {
  uint8_t major, info;
  const size_t at = off;
  if (base::Error err = Head(major, info, key)) return err;
  isKey = major == kUint;
  if (!isKey) {
    // Keys other than unsigned integers belong to no field.
    off = at;
    if (base::Error err = Skip(depth + 1)) return err;
    return Skip(depth + 1);
  }
  if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
    return base::Errorf("cbor: found duplicate map key %d", key);
  }
  seen.push_back(key);
  if (off >= d.size()) return ErrTruncated;
  return nullptr;
}

}  // namespace lka::cbor
