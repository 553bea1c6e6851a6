// The text form of registry values, as stored in each key's ".values" file, and the UTF-16
// conversions of registry text.
#include <charconv>

#include "base/format.h"
#include "base/unicode.h"
#include "winapi/errors.h"
#include "winapi/registry.h"
#include "winapi/registry_internal.h"

namespace winapi {

namespace {

// Decodes one UTF-8 sequence at s[i]; invalid input yields U+FFFD and consumes one byte.
char32_t DecodeRune(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    i++;
    return c;
  }
  int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  if (n < 0 || c > 0xF4 || i + n >= s.size()) {
    i++;
    return 0xFFFD;
  }
  char32_t r = c & (0x3F >> n);
  for (int k = 1; k <= n; k++) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) {
      i++;
      return 0xFFFD;
    }
    r = r << 6 | (cc & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    i++;
    return 0xFFFD;
  }
  i += n + 1;
  return r;
}

void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::vector<uint16_t> Units(std::span<const uint8_t> b) {
  std::vector<uint16_t> u(b.size() / 2);
  for (size_t i = 0; i < u.size(); i++) u[i] = static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
  return u;
}

// Whether units hold well-formed UTF-16 without NUL.
bool WellFormed(std::span<const uint16_t> u) {
  for (size_t i = 0; i < u.size(); i++) {
    if (u[i] == 0) return false;
    if (u[i] >= 0xD800 && u[i] <= 0xDBFF) {
      if (i + 1 >= u.size() || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF) return false;
      i++;
    } else if (u[i] >= 0xDC00 && u[i] <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

std::string UnitsToUTF8(std::span<const uint16_t> u) {
  std::string out;
  for (size_t i = 0; i < u.size(); i++) {
    char32_t r = u[i];
    if (r >= 0xD800 && r <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 &&
        u[i + 1] <= 0xDFFF) {
      r = 0x10000 + ((r - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      i++;
    } else if (r >= 0xD800 && r <= 0xDFFF) {
      r = 0xFFFD;
    }
    AppendUTF8(out, r);
  }
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += base::Sprintf("\\x%02x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendHex(std::string& out, std::span<const uint8_t> data) {
  for (size_t i = 0; i < data.size(); i++) {
    if (i) out += ',';
    out += base::Sprintf("%02x", data[i]);
  }
}

base::Error Malformed(std::string_view what) { return base::NewError(std::string(what)); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint64_t> ParseUint(std::string_view s, uint64_t max) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

void TrimSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
}

}  // namespace

std::vector<uint8_t> ToUTF16(std::string_view s, bool terminate) {
  std::vector<uint8_t> out;
  out.reserve(2 * s.size() + 2);
  auto put = [&](uint16_t u) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (size_t i = 0; i < s.size();) {
    char32_t r = DecodeRune(s, i);
    if (r >= 0x10000) {
      r -= 0x10000;
      put(static_cast<uint16_t>(0xD800 + (r >> 10)));
      put(static_cast<uint16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      put(static_cast<uint16_t>(r));
    }
  }
  if (terminate) put(0);
  return out;
}

std::string FromUTF16(std::span<const uint8_t> b) {
  auto u = Units(b);
  return UnitsToUTF8(u);
}

namespace internal {

std::string FoldName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t r = base::ToLowerRune(DecodeRune(s, i));
    if (r >= 'a' && r <= 'z') r = r - 'a' + 'A';
    AppendUTF8(out, r);
  }
  return out;
}

// Reads a quoted string at the front of s and removes it.
base::Result<std::string> TakeQuoted(std::string_view& s) {
  if (s.empty() || s[0] != '"') return base::Unexpected(Malformed("expected '\"'"));
  std::string raw;
  size_t i = 1;
  for (;; i++) {
    if (i >= s.size()) return base::Unexpected(Malformed("unterminated string"));
    char c = s[i];
    if (c == '"') break;
    if (c != '\\') {
      raw += c;
      continue;
    }
    if (++i >= s.size()) return base::Unexpected(Malformed("unterminated string"));
    switch (s[i]) {
      case '"':
        raw += '"';
        break;
      case '\\':
        raw += '\\';
        break;
      case 'n':
        raw += '\n';
        break;
      case 'r':
        raw += '\r';
        break;
      case 't':
        raw += '\t';
        break;
      case 'x': {
        int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
        int lo = hi >= 0 ? HexDigit(s[i + 2]) : -1;
        if (lo < 0) return base::Unexpected(Malformed("bad \\x escape"));
        raw += static_cast<char>(hi << 4 | lo);
        i += 2;
        break;
      }
      default:
        return base::Unexpected(Malformed("bad escape"));
    }
  }
  s.remove_prefix(i + 1);
  // Keep the text valid UTF-8, as the registry's UTF-16 would be.
  std::string out;
  for (size_t k = 0; k < raw.size();) AppendUTF8(out, DecodeRune(raw, k));
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace internal

std::string FormatValueData(uint32_t type, std::span<const uint8_t> data) {
  std::string out;
  auto u = Units(data);
  bool even = data.size() % 2 == 0;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (even && !u.empty() && u.back() == 0 &&
          WellFormed(std::span<const uint16_t>(u).first(u.size() - 1))) {
        out = type == REG_SZ ? "sz:" : "expand_sz:";
        AppendQuoted(out, UnitsToUTF8(std::span<const uint16_t>(u).first(u.size() - 1)));
        return out;
      }
      break;
    case REG_MULTI_SZ: {
      if (!even || u.empty() || u.back() != 0) break;
      if (u.size() == 1) return "multi_sz:";
      if (u.size() < 3 || u[u.size() - 2] != 0) break;
      // s1 NUL s2 NUL ... sn NUL NUL, every s non-empty and well formed.
      std::string list;
      size_t from = 0;
      bool ok = true;
      for (size_t i = 0; i + 1 < u.size(); i++) {
        if (u[i] != 0) continue;
        auto part = std::span<const uint16_t>(u).subspan(from, i - from);
        if (part.empty() || !WellFormed(part)) {
          ok = false;
          break;
        }
        if (!list.empty()) list += ',';
        AppendQuoted(list, UnitsToUTF8(part));
        from = i + 1;
      }
      if (ok) return "multi_sz:" + list;
      break;
    }
    case REG_DWORD:
      if (data.size() == 4) {
        uint32_t v = uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
                     uint32_t{data[3]} << 24;
        return base::Sprintf("dword:0x%08x", v);
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--) v = v << 8 | data[i];
        return base::Sprintf("qword:0x%016x", v);
      }
      break;
    case REG_BINARY:
      out = "hex:";
      AppendHex(out, data);
      return out;
  }
  out = base::Sprintf("hex(%x):", type);
  AppendHex(out, data);
  return out;
}

base::Result<Value> ParseValueData(std::string_view s) {
  TrimSpace(s);
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return base::Unexpected(Malformed("missing type"));
  std::string_view kind = s.substr(0, colon);
  std::string_view rest = s.substr(colon + 1);
  TrimSpace(rest);
  Value v;
  auto text = [&](uint32_t type) -> base::Result<Value> {
    auto str = internal::TakeQuoted(rest);
    if (!str) return base::Unexpected(str.error());
    TrimSpace(rest);
    if (!rest.empty()) return base::Unexpected(Malformed("text after the string"));
    if (str->find('\0') != std::string::npos) return base::Unexpected(Malformed("NUL in string"));
    return Value{type, ToUTF16(*str, true)};
  };
  auto number = [&](uint32_t type, uint64_t max, int bytes) -> base::Result<Value> {
    auto n = ParseUint(rest, max);
    if (!n) return base::Unexpected(Malformed("bad number"));
    Value out{type, {}};
    for (int i = 0; i < bytes; i++) out.data.push_back(static_cast<uint8_t>(*n >> (8 * i)));
    return out;
  };
  if (kind == "sz") return text(REG_SZ);
  if (kind == "expand_sz") return text(REG_EXPAND_SZ);
  if (kind == "dword") return number(REG_DWORD, UINT32_MAX, 4);
  if (kind == "qword") return number(REG_QWORD, UINT64_MAX, 8);
  if (kind == "multi_sz") {
    v.type = REG_MULTI_SZ;
    while (!rest.empty()) {
      auto str = internal::TakeQuoted(rest);
      if (!str) return base::Unexpected(str.error());
      if (str->empty() || str->find('\0') != std::string::npos) {
        return base::Unexpected(Malformed("empty string or NUL in a multi_sz"));
      }
      auto u = ToUTF16(*str, true);
      v.data.insert(v.data.end(), u.begin(), u.end());
      TrimSpace(rest);
      if (rest.empty()) break;
      if (rest[0] != ',') return base::Unexpected(Malformed("expected ','"));
      rest.remove_prefix(1);
      TrimSpace(rest);
    }
    v.data.push_back(0);
    v.data.push_back(0);
    return v;
  }
  if (kind == "hex") {
    v.type = REG_BINARY;
  } else if (kind.starts_with("hex(") && kind.ends_with(")")) {
    auto t =
        ParseUint(std::string("0x") + std::string(kind.substr(4, kind.size() - 5)), UINT32_MAX);
    if (!t) return base::Unexpected(Malformed("bad type in hex(...)"));
    v.type = static_cast<uint32_t>(*t);
  } else {
    return base::Unexpected(Malformed(base::Sprintf("unknown type %q", kind)));
  }
  while (!rest.empty()) {
    int hi = HexDigit(rest[0]);
    int lo = rest.size() > 1 ? HexDigit(rest[1]) : -1;
    if (hi < 0 || lo < 0) return base::Unexpected(Malformed("bad hex byte"));
    v.data.push_back(static_cast<uint8_t>(hi << 4 | lo));
    rest.remove_prefix(2);
    TrimSpace(rest);
    if (rest.empty()) break;
    if (rest[0] != ',') return base::Unexpected(Malformed("expected ','"));
    rest.remove_prefix(1);
    TrimSpace(rest);
  }
  return v;
}

namespace internal {

base::Result<std::vector<NamedValue>> ParseValuesFile(std::string_view text) {
  std::vector<NamedValue> out;
  int line_no = 0;
  while (!text.empty()) {
    line_no++;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    TrimSpace(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    auto fail = [&](const base::Error& why) {
      return base::Unexpected(
          base::Errorf("line %d: %v: %w", line_no, why, MakeErrno(ERROR_BADDB)));
    };
    auto name = TakeQuoted(line);
    if (!name) return fail(name.error());
    if (name->find('\0') != std::string::npos) return fail(Malformed("NUL in a value name"));
    TrimSpace(line);
    if (line.empty() || line[0] != '=') return fail(Malformed("expected '='"));
    line.remove_prefix(1);
    auto value = ParseValueData(line);
    if (!value) return fail(value.error());
    std::string folded = FoldName(*name);
    for (const auto& nv : out) {
      if (FoldName(nv.name) == folded)
        return fail(Malformed(base::Sprintf("duplicate value %q", *name)));
    }
    out.push_back(NamedValue{std::move(*name), std::move(*value)});
  }
  return out;
}

std::string FormatValuesFile(const std::vector<NamedValue>& values) {
  std::string out;
  for (const auto& nv : values) {
    AppendQuoted(out, nv.name);
    out += '=';
    out += FormatValueData(nv.value.type, nv.value.data);
    out += '\n';
  }
  return out;
}

}  // namespace internal

}  // namespace winapi
