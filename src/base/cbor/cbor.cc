/*
 * Encodes and decodes CBOR items over plain byte buffers. Each writer emits a head through PutHead
 * and then the content, while each read starts at Reader::Head, which moves the shared cursor off
 * past the head and leaves the content to the caller. Errors convert to true, so "if (Error err =
 * ...) return err" passes the first failure up, and the cursor then stays wherever reading
 * stopped. Skip and Key both rest on skipItem, which can also rebuild an item with shortest heads
 * so that map keys can be compared by value.
 */
#include "base/cbor/cbor.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"

namespace base::cbor {

const Error& ErrTruncated = Sentinel("cbor: unexpected end of input");

// The top three bits of the first byte hold the major type and the low five hold either the value
// itself or a code, 24 to 27, for 1, 2, 4 or 8 big-endian bytes that follow. For major type 0, 500
// exceeds 0xff and is written as 0x19 0x01 0xf4.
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

void PutTextMap(std::vector<uint8_t>& out, const std::map<std::string, std::string>& m) {
  std::vector<std::pair<const std::string*, const std::string*>> kv;
  for (const auto& [k, v] : m) kv.push_back({&k, &v});
  // The map iterates in bytewise order, which puts "aa" before "b"; canonical order needs the
  // shorter "b" first. Sorting pointers avoids copying the strings, which stay in m.
  std::sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) {
    return a.first->size() != b.first->size() ? a.first->size() < b.first->size()
                                              : *a.first < *b.first;
  });
  PutHead(out, kMap, kv.size());
  for (const auto& [k, v] : kv) {
    PutText(out, *k);
    PutText(out, *v);
  }
}

Error Reader::TextMap(int depth, std::map<std::string, std::string>& out) {
  if (depth > kMaxDepth) return NewError("cbor: exceeded max nesting level");
  uint64_t n;
  if (Error err = Expect(kMap, n, "a map of text")) return err;
  for (uint64_t i = 0; i < n; i++) {
    std::string k, v;
    uint64_t len;
    if (Error err = Expect(kText, len, "a text key")) return err;
    if (Error err = Text(len, k)) return err;
    // Entries already in out when the call starts count as duplicates too, so callers pass an
    // empty map.
    if (out.contains(k)) return Errorf("cbor: found duplicate map key %q", k);
    if (!TakeNull()) {
      if (Error err = Expect(kText, len, "a text value")) return err;
      if (Error err = Text(len, v)) return err;
    }
    out.emplace(std::move(k), std::move(v));
  }
  return nullptr;
}

Error Reader::Head(uint8_t& major, uint8_t& info, uint64_t& v) {
  if (off >= d.size()) return ErrTruncated;
  uint8_t b = d[off++];
  major = b >> 5;
  info = b & 0x1f;
  if (info < 24) {
    v = info;
    return nullptr;
  }
  if (info > 27) {
    return info == 31 ? NewError("cbor: indefinite-length items are not allowed")
                      : NewError("cbor: invalid additional information");
  }
  // Codes 24 to 27 give 1, 2, 4 and 8 bytes. For 0x19 0x03 0xe8 the code is 25, n is 2 and v
  // becomes 0x03e8, or 1000.
  size_t n = size_t(1) << (info - 24);
  if (d.size() - off < n) return ErrTruncated;
  v = 0;
  for (size_t i = 0; i < n; i++) v = v << 8 | d[off++];
  return nullptr;
}

Error Reader::Expect(uint8_t want, uint64_t& v, std::string_view what) {
  uint8_t major, info;
  if (Error err = Head(major, info, v)) return err;
  if (major != want) return Errorf("cbor: cannot unmarshal into %s", what);
  // The count is capped here, before a caller loops on it, so a short input cannot claim a huge
  // container.
  if (major == kArray && v > kMaxArray) {
    return NewError("cbor: exceeded max number of elements");
  }
  if (major == kMap && v > kMaxMap) {
    return NewError("cbor: exceeded max number of key-value pairs");
  }
  return nullptr;
}

Error Reader::Bytes(uint64_t n, std::vector<uint8_t>& out) {
  // Comparing n with the bytes left avoids computing off + n, which could wrap for a length near
  // the 64-bit limit.
  if (n > d.size() - off) return ErrTruncated;
  out.assign(d.begin() + long(off), d.begin() + long(off + n));
  off += n;
  return nullptr;
}

Error Reader::Text(uint64_t n, std::string& out) {
  if (n > d.size() - off) return ErrTruncated;
  std::string_view s(reinterpret_cast<const char*>(d.data()) + off, n);
  if (!ValidUTF8(s)) return NewError("cbor: invalid UTF-8 string");
  out.assign(s);
  // The cursor moves past the content only once it has proved to be valid UTF-8.
  off += n;
  return nullptr;
}

namespace {

// The duplicate-key error for the key of that form.
Error duplicateKey(const std::vector<uint8_t>& form) {
  // The form begins with a complete head written by PutHead, so rereading it recovers the key:
  // 0x61 0x61 is reported as "a". Keys that are neither unsigned integers nor text get the message
  // without a value.
  Reader r{form};
  uint8_t major, info;
  uint64_t v;
  (void)r.Head(major, info, v);
  if (major == kUint) return Errorf("cbor: found duplicate map key %d", v);
  std::string text;
  if (major == kText && !r.Text(v, text)) return Errorf("cbor: found duplicate map key %q", text);
  return NewError("cbor: found duplicate map key");
}

// Skips one item, checking it as Skip does; when form is given, appends the item to it with
// every head in its shortest form.
Error skipItem(Reader& r, int depth, std::vector<uint8_t>* form) {
  uint8_t major, info;
  uint64_t v;
  if (Error err = r.Head(major, info, v)) return err;
  if ((major == kArray || major == kMap) && depth > kMaxDepth) {
    return NewError("cbor: exceeded max nesting level");
  }
  // In major type 7, codes 25 to 27 are the float widths; lower ones are simple values such as
  // false, true and null.
  if (major == 7 && info >= 25) return NewError("cbor: floating-point numbers are not allowed");
  if (major == 6) return NewError("cbor: tags are not allowed");
  if (form) PutHead(*form, major, v);
  switch (major) {
    case kBytes:
    case kText: {
      if (v > r.d.size() - r.off) return ErrTruncated;
      const auto content = r.d.subspan(r.off, size_t(v));
      if (major == kText &&
          !ValidUTF8(std::string_view(reinterpret_cast<const char*>(content.data()), v))) {
        return NewError("cbor: invalid UTF-8 string");
      }
      if (form) form->insert(form->end(), content.begin(), content.end());
      r.off += v;
      return nullptr;
    }
    case kArray:
      if (v > kMaxArray) return NewError("cbor: exceeded max number of elements");
      for (uint64_t i = 0; i < v; i++) {
        if (Error err = skipItem(r, depth + 1, form)) return err;
      }
      return nullptr;
    case kMap: {
      if (v > kMaxMap) return NewError("cbor: exceeded max number of key-value pairs");
      KeyForms keys;
      for (uint64_t i = 0; i < v; i++) {
        // The key is collected separately even when the caller wants no form, since the duplicate
        // check needs it: 0x00 and 0x18 0x00 both become 0x00 and so collide.
        std::vector<uint8_t> key;
        if (Error err = skipItem(r, depth + 1, &key)) return err;
        // Must come before the key is moved into the set.
        if (form) form->insert(form->end(), key.begin(), key.end());
        if (keys.contains(key)) return duplicateKey(key);
        keys.insert(std::move(key));
        if (Error err = skipItem(r, depth + 1, form)) return err;
      }
      return nullptr;
    }
    default:  // integers and simple values
      return nullptr;
  }
}

}  // namespace

Error Reader::Skip(int depth) { return skipItem(*this, depth, nullptr); }

bool Reader::TakeNull() {
  if (off < d.size() && d[off] == kNull) {
    off++;
    return true;
  }
  return false;
}

Error Reader::Key(int depth, KeyForms& seen, bool& isKey, uint64_t& key) {
  std::vector<uint8_t> form;
  // Head consumes the start of the key, so its position is kept in case the key has to be read
  // again as a whole item.
  const size_t at = off;
  uint8_t major, info;
  if (Error err = Head(major, info, key)) return err;
  isKey = major == kUint;
  if (isKey) {
    PutHead(form, kUint, key);
  } else {
    // Keys other than unsigned integers belong to no field; they are skipped with their values.
    off = at;
    if (Error err = skipItem(*this, depth + 1, &form)) return err;
  }
  if (seen.contains(form)) return duplicateKey(form);
  seen.insert(std::move(form));
  // The value goes with its key, so the cursor ends at the next pair and the caller has nothing
  // left to read for this one.
  if (!isKey) return Skip(depth + 1);
  // An input that ends right after an integer key, such as 0xa1 0x01, fails here, before Record
  // hands the key to its callback.
  if (off >= d.size()) return ErrTruncated;
  return nullptr;
}

}  // namespace base::cbor
