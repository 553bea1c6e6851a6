#include "base/netip/netip.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "base/encoding.h"
#include "base/format.h"

namespace base::netip {

// These sit on the packet path: copying one is copying a few words.
static_assert(std::is_trivially_copyable_v<Addr> && sizeof(Addr) <= 24);
static_assert(std::is_trivially_copyable_v<AddrPort> && std::is_trivially_copyable_v<Prefix>);

namespace {

// ---------------------------------------------------------------------------------------------
// The zone table: every distinct zone string gets a permanent index, so an Addr carries a zone
// as a 32-bit handle and stays trivially copyable.
//
// Entries are never removed. Readers index the table without a lock: an index is only ever
// obtained from Intern, which publishes the entry before returning it, so whoever holds an Addr
// (received through whatever synchronisation handed it over) sees the entry. The table is bounded
// so that hostile input cannot grow it without limit; parsing fails once it is full.
class ZoneTable {
 public:
  static constexpr uint32_t kChunkBits = 10;
  static constexpr uint32_t kChunkSize = 1u << kChunkBits;
  static constexpr uint32_t kMaxChunks = 1024;
  static constexpr uint32_t kMaxZones = kChunkSize * kMaxChunks;
  static constexpr size_t kMaxBytes = 16u << 20;

  static ZoneTable& Get() {
    static ZoneTable* table = new ZoneTable;  // never destroyed: Addrs may outlive statics
    return *table;
  }

  // The index of zone (non-empty), adding it if new; nullopt when the table is full.
  std::optional<uint32_t> Intern(std::string_view zone) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(zone); it != index_.end()) return it->second;
    if (count_ == kMaxZones || bytes_ + zone.size() > kMaxBytes) return std::nullopt;
    uint32_t idx = count_;
    Entry* chunk = chunks_[idx >> kChunkBits].load(std::memory_order_relaxed);
    if (chunk == nullptr) {
      chunk = new Entry[kChunkSize];
      chunks_[idx >> kChunkBits].store(chunk, std::memory_order_release);
    }
    char* data = new char[zone.size()];
    std::memcpy(data, zone.data(), zone.size());
    chunk[idx & (kChunkSize - 1)] = Entry{data, zone.size()};
    std::string_view stored(data, zone.size());
    index_.emplace(stored, idx);
    count_++;
    bytes_ += zone.size();
    return idx;
  }

  std::string_view Lookup(uint32_t idx) const {
    const Entry* chunk = chunks_[idx >> kChunkBits].load(std::memory_order_acquire);
    const Entry& e = chunk[idx & (kChunkSize - 1)];
    return std::string_view(e.data, e.size);
  }

 private:
  struct Entry {
    const char* data = nullptr;
    size_t size = 0;
  };

  std::atomic<Entry*> chunks_[kMaxChunks] = {};
  std::mutex mu_;
  std::unordered_map<std::string_view, uint32_t> index_;  // guarded by mu_
  uint32_t count_ = 0;                                    // guarded by mu_
  size_t bytes_ = 0;                                      // guarded by mu_
};

// ---------------------------------------------------------------------------------------------
// Error texts.

// Appends s quoted as a Go string literal: printable text as is, escapes for control bytes,
// \xHH for bytes that are not UTF-8.
void AppendQuoted(std::string& out, std::string_view s) {
  auto hex_byte = [&](unsigned char c) {
    out += "\\x";
    base::AppendHexByte(out, c);
  };
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            hex_byte(c);
          } else {
            out += char(c);
          }
      }
      i++;
      continue;
    }
    // Decode one UTF-8 sequence, rejecting overlong forms, surrogates and values past U+10FFFF.
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    uint32_t r = n == 4 ? c & 0x07 : n == 3 ? c & 0x0f : c & 0x1f;
    bool ok = n != 0 && c < 0xf5 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; k++) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xc0) == 0x80;
      r = (r << 6) | (cc & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && r >= kMin[n] && r <= 0x10ffff && !(r >= 0xd800 && r <= 0xdfff);
    if (!ok) {
      hex_byte(c);
      i++;
      continue;
    }
    // Non-printing code points the quoted form spells out.
    if (r < 0xa0 || r == 0xad || r == 0x2028 || r == 0x2029 || r == 0xfeff) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(r));
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// The text of a ParseAddr failure: ParseAddr("in"): msg (at "rest").
std::string AddrErrorText(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string out = "ParseAddr(";
  AppendQuoted(out, in);
  out += "): ";
  out += msg;
  if (!at.empty()) {
    out += " (at ";
    AppendQuoted(out, at);
    out += ')';
  }
  return out;
}

std::unexpected<Error> AddrError(std::string_view in, std::string_view msg,
                                 std::string_view at = {}) {
  return Unexpected(NewError(AddrErrorText(in, msg, at)));
}

// ---------------------------------------------------------------------------------------------
// Parsing.

// Why a dotted-decimal parse failed: the message and where ("" when not at a position).
struct V4Failure {
  const char* msg;
  std::string_view at;
};

// Parses exactly four dotted decimal octets without leading zeros.
std::optional<V4Failure> ParseV4(std::string_view s, uint32_t& out) {
  uint32_t value = 0;
  uint32_t acc = 0;
  int digits = 0;
  int dots = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && acc == 0) return V4Failure{"IPv4 field has octet with leading zero", {}};
      acc = acc * 10 + uint32_t(c - '0');
      digits++;
      if (acc > 255) return V4Failure{"IPv4 field has value >255", {}};
    } else if (c == '.') {
      if (digits == 0 || i + 1 == s.size()) {
        return V4Failure{"IPv4 field must have at least one digit", s.substr(i)};
      }
      if (dots == 3) return V4Failure{"IPv4 address too long", {}};
      value = (value << 8) | acc;
      dots++;
      acc = 0;
      digits = 0;
    } else {
      return V4Failure{"unexpected character", s.substr(i)};
    }
  }
  if (dots < 3) return V4Failure{"IPv4 address too short", {}};
  out = (value << 8) | acc;
  return std::nullopt;
}

Result<Addr> ParseIPv4(std::string_view s) {
  uint32_t v = 0;
  if (auto fail = ParseV4(s, v)) return AddrError(s, fail->msg, fail->at);
  return AddrFrom4({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Addr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return AddrError(in, "zone must be a non-empty string");
  }

  std::array<uint8_t, 16> b{};
  size_t n = 0;       // bytes filled
  int ellipsis = -1;  // byte offset where "::" stands, or -1
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  while (!s.empty() && n < 16) {
    uint32_t group = 0;
    size_t digits = 0;
    for (; digits < s.size(); digits++) {
      int h = HexValue(s[digits]);
      if (h < 0) break;
      if (digits == 4) return AddrError(in, "each group must have 4 or less digits", s);
      group = group << 4 | uint32_t(h);
    }
    if (digits == 0) {
      return AddrError(in, "each colon-separated field must have at least one digit", s);
    }
    if (digits < s.size() && s[digits] == '.') {
      // A dotted IPv4 tail fills the last four bytes.
      if (ellipsis < 0 && n != 12) {
        return AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address",
                         s);
      }
      if (n + 4 > 16) {
        return AddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      }
      uint32_t v4 = 0;
      if (auto fail = ParseV4(s, v4)) {
        return AddrError(in, AddrErrorText(s, fail->msg, fail->at), s);
      }
      for (int k = 0; k < 4; k++) b[n++] = uint8_t(v4 >> (24 - 8 * k));
      s = {};
      break;
    }
    b[n++] = uint8_t(group >> 8);
    b[n++] = uint8_t(group);
    s.remove_prefix(digits);
    if (s.empty()) break;
    if (s[0] != ':') return AddrError(in, "unexpected character, want colon", s);
    if (s.size() == 1) return AddrError(in, "colon must be followed by more characters", s);
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return AddrError(in, "multiple :: in address", s);
      ellipsis = int(n);
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return AddrError(in, "trailing garbage after address", s);
  if (n < 16) {
    if (ellipsis < 0) return AddrError(in, "address string too short");
    // Move the bytes after "::" to the end and zero the gap.
    size_t gap = 16 - n;
    std::memmove(&b[size_t(ellipsis) + gap], &b[size_t(ellipsis)], n - size_t(ellipsis));
    std::memset(&b[size_t(ellipsis)], 0, gap);
  } else if (ellipsis >= 0) {
    return AddrError(in, "the :: must expand to at least one field of zeros", s);
  }
  Addr a = AddrFrom16(b);
  if (zone.empty()) return a;
  auto idx = ZoneTable::Get().Intern(zone);
  if (!idx) return AddrError(in, "too many distinct IPv6 zones");
  return a.WithZone(zone);
}

// ---------------------------------------------------------------------------------------------
// Formatting.

// Writes the decimal form of v (0..255) at p; returns the end.
char* PutDecimal8(char* p, unsigned v) {
  if (v >= 100) *p++ = char('0' + v / 100);
  if (v >= 10) *p++ = char('0' + v / 10 % 10);
  *p++ = char('0' + v % 10);
  return p;
}

char* PutDotted(char* p, uint32_t v) {
  for (int k = 0; k < 4; k++) {
    if (k) *p++ = '.';
    p = PutDecimal8(p, (v >> (24 - 8 * k)) & 0xff);
  }
  return p;
}

// Writes a 16-bit group in lower-case hex without leading zeros.
char* PutGroup(char* p, unsigned g) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (g >> shift) & 15;
    if (d || started || shift == 0) {
      *p++ = kHexDigits[d];
      started = true;
    }
  }
  return p;
}

// Longest "IPv4 tail" form plus the rest of IPv6: 45 bytes, and 39 for the expanded form.
constexpr size_t kMaxAddrText = 48;

// The mask with the top n of 128 bits set, as (hi, lo).
std::pair<uint64_t, uint64_t> Mask(unsigned n) {
  if (n == 0) return {0, 0};
  if (n <= 64) return {~uint64_t(0) << (64 - n), 0};
  return {~uint64_t(0), n == 128 ? ~uint64_t(0) : ~uint64_t(0) << (128 - n)};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Addr

Addr AddrFrom16(std::array<uint8_t, 16> b) {
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; i++) {
    hi = hi << 8 | b[size_t(i)];
    lo = lo << 8 | b[size_t(i) + 8];
  }
  return Addr(hi, lo, Addr::kZone6);
}

std::optional<Addr> AddrFromSlice(std::span<const uint8_t> b) {
  if (b.size() == 4) return AddrFrom4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), b.data(), 16);
    return AddrFrom16(a);
  }
  return std::nullopt;
}

Addr IPv4Unspecified() { return AddrFrom4({0, 0, 0, 0}); }
Addr IPv6Unspecified() { return AddrFrom16({}); }
Addr IPv6LinkLocalAllNodes() {
  return AddrFrom16({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}
Addr IPv6Loopback() { return AddrFrom16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}); }

bool Addr::IsLoopback() const {
  if (Is4()) return (lo_ >> 24 & 0xff) == 127;
  return Is6() && hi_ == 0 && lo_ == 1;
}

bool Addr::IsPrivate() const {
  if (Is4()) {
    uint32_t v = uint32_t(lo_);
    return (v >> 24) == 10 || (v >> 20) == 0xac1 || (v >> 16) == 0xc0a8;
  }
  return Is6() && (hi_ >> 57) == (0xfc >> 1);
}

bool Addr::IsLinkLocalMulticast() const {
  if (Is4()) return (uint32_t(lo_) >> 8) == 0xe00000;
  return Is6() && (hi_ >> 48 & 0xff0f) == 0xff02;
}

bool Addr::IsInterfaceLocalMulticast() const { return Is6() && (hi_ >> 48 & 0xff0f) == 0xff01; }

bool Addr::IsUnspecified() const {
  return *this == IPv4Unspecified() || *this == IPv6Unspecified();
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  if (Is4() && (uint32_t(lo_) == 0 || uint32_t(lo_) == 0xffffffff)) return false;
  return *this != IPv6Unspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::array<uint8_t, 4> Addr::As4() const {
  if (!Is4() && !Is4In6()) {
    Fatal(IsValid() ? "netip: As4 called on IPv6 address" : "netip: As4 called on IP zero value");
  }
  uint32_t v = uint32_t(lo_);
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

std::vector<uint8_t> Addr::AsSlice() const {
  if (!IsValid()) return {};
  auto b = As16();
  return Is4() ? std::vector<uint8_t>(b.begin() + 12, b.end())
               : std::vector<uint8_t>(b.begin(), b.end());
}

std::string_view Addr::Zone() const {
  if (z_ < kZoneFirst) return {};
  return ZoneTable::Get().Lookup(z_ - kZoneFirst);
}

Addr Addr::WithZone(std::string_view zone) const {
  if (!Is6()) return *this;
  if (zone.empty()) return Addr(hi_, lo_, kZone6);
  auto idx = ZoneTable::Get().Intern(zone);
  if (!idx) Fatal("netip: too many distinct IPv6 zones");
  return Addr(hi_, lo_, *idx + kZoneFirst);
}

Addr Addr::Next() const {
  if (!IsValid()) return {};
  Addr a = *this;
  a.lo_++;
  if (a.lo_ == 0) a.hi_++;
  if (Is4() ? uint32_t(a.lo_) == 0 : (a.hi_ | a.lo_) == 0) return {};
  return a;
}

Addr Addr::Prev() const {
  if (!IsValid()) return {};
  if (Is4() ? uint32_t(lo_) == 0 : (hi_ | lo_) == 0) return {};
  Addr a = *this;
  if (a.lo_ == 0) a.hi_--;
  a.lo_--;
  return a;
}

Result<Prefix> Addr::Prefix(int bits) const {
  if (bits < 0) return Unexpected(NewError("negative Prefix bits"));
  if (!IsValid()) return netip::Prefix();
  if (bits > BitLen()) {
    return Unexpected(
        NewError(Sprintf("prefix length %d too large for %s", bits, Is4() ? "IPv4" : "IPv6")));
  }
  auto [mhi, mlo] = Mask(unsigned(bits) + (Is4() ? 96 : 0));
  // The IPv4-mapped marker bits sit inside the top 96 bits, so masking keeps them.
  return PrefixFrom(Addr(hi_ & mhi, lo_ & mlo, z_), bits);
}

int Addr::Compare(const Addr& other) const {
  if (int a = BitLen(), b = other.BitLen(); a != b) return a < b ? -1 : 1;
  if (hi_ != other.hi_) return hi_ < other.hi_ ? -1 : 1;
  if (lo_ != other.lo_) return lo_ < other.lo_ ? -1 : 1;
  if (z_ == other.z_) return 0;
  int c = Zone().compare(other.Zone());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void Addr::AppendTo(std::string& dst) const {
  char buf[kMaxAddrText];
  char* p = buf;
  if (z_ == kZoneInvalid) return;
  if (z_ == kZone4) {
    p = PutDotted(p, uint32_t(lo_));
    dst.append(buf, size_t(p - buf));
    return;
  }
  if (Is4In6()) {
    std::memcpy(p, "::ffff:", 7);
    p = PutDotted(p + 7, uint32_t(lo_));
  } else {
    unsigned g[8];
    for (int i = 0; i < 4; i++) {
      g[i] = unsigned(hi_ >> (48 - 16 * i)) & 0xffff;
      g[i + 4] = unsigned(lo_ >> (48 - 16 * i)) & 0xffff;
    }
    // The leftmost longest run of at least two zero groups becomes "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        i++;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) j++;
      if (j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; i++) {
      if (i == best) {
        *p++ = ':';
        *p++ = ':';
        i += best_len - 1;
        continue;
      }
      if (i > 0 && i != best + best_len) *p++ = ':';
      p = PutGroup(p, g[i]);
    }
  }
  dst.append(buf, size_t(p - buf));
  if (z_ >= kZoneFirst) {
    dst += '%';
    dst += Zone();
  }
}

std::string Addr::String() const {
  if (!IsValid()) return "invalid IP";
  std::string s;
  s.reserve(kMaxAddrText);
  AppendTo(s);
  return s;
}

std::string Addr::StringExpanded() const {
  if (!Is6()) return String();
  char buf[kMaxAddrText];
  char* p = buf;
  for (int i = 0; i < 8; i++) {
    if (i) *p++ = ':';
    uint64_t half = i < 4 ? hi_ : lo_;
    unsigned g = unsigned(half >> (48 - 16 * (i % 4))) & 0xffff;
    for (int shift = 12; shift >= 0; shift -= 4) *p++ = kHexDigits[(g >> shift) & 15];
  }
  std::string s(buf, size_t(p - buf));
  if (z_ >= kZoneFirst) {
    s += '%';
    s += Zone();
  }
  return s;
}

std::string Addr::MarshalText() const {
  std::string s;
  AppendTo(s);
  return s;
}

Error Addr::UnmarshalText(std::string_view text) {
  *this = Addr();
  if (text.empty()) return nullptr;
  auto r = ParseAddr(text);
  if (!r) return r.error();
  *this = *r;
  return nullptr;
}

Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.':
        return ParseIPv4(s);
      case ':':
        return ParseIPv6(s);
      // A zone with no address in front of it.
      case '%':
        return AddrError(s, "missing IPv6 address");
      default:
        break;
    }
  }
  return AddrError(s, "unable to parse IP");
}

Addr MustParseAddr(std::string_view s) {
  auto r = ParseAddr(s);
  if (!r) Fatal(r.error().String());
  return *r;
}

// ---------------------------------------------------------------------------------------------
// AddrPort

int AddrPort::Compare(const AddrPort& other) const {
  if (int c = addr_.Compare(other.addr_); c != 0) return c;
  return port_ < other.port_ ? -1 : port_ > other.port_ ? 1 : 0;
}

void AddrPort::AppendTo(std::string& dst) const {
  if (!addr_.IsValid()) return;
  char buf[8];
  buf[0] = ':';
  char* end = std::to_chars(buf + 1, buf + sizeof buf, port_).ptr;
  if (addr_.Is4()) {
    addr_.AppendTo(dst);
  } else {
    dst += '[';
    addr_.AppendTo(dst);
    dst += ']';
  }
  dst.append(buf, size_t(end - buf));
}

std::string AddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  std::string s;
  s.reserve(kMaxAddrText + 8);
  AppendTo(s);
  return s;
}

std::string AddrPort::MarshalText() const {
  std::string s;
  AppendTo(s);
  return s;
}

Error AddrPort::UnmarshalText(std::string_view text) {
  *this = AddrPort();
  if (text.empty()) return nullptr;
  auto r = ParseAddrPort(text);
  if (!r) return r.error();
  *this = *r;
  return nullptr;
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Unexpected(NewError("not an ip:port"));
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (host.empty()) return Unexpected(NewError("no IP"));
  if (port.empty()) return Unexpected(NewError("no port"));
  bool bracketed = false;
  if (host[0] == '[') {
    if (host.size() < 2 || host.back() != ']') return Unexpected(NewError("missing ]"));
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  }
  // Decimal digits only (leading zeros allowed), at most 65535.
  uint32_t value = 0;
  bool port_ok = true;
  for (char c : port) {
    if (c < '0' || c > '9' || (value = value * 10 + uint32_t(c - '0')) > 0xffff) {
      port_ok = false;
      break;
    }
  }
  if (!port_ok) {
    return Unexpected(NewError("invalid port " + Quote(port) + " parsing " + Quote(s)));
  }
  auto addr = ParseAddr(host);
  if (!addr) return Unexpected(addr.error());
  if (bracketed && addr->Is4()) {
    return Unexpected(NewError("invalid ip:port " + Quote(s) +
                               ", square brackets can only be used with IPv6 addresses"));
  }
  if (!bracketed && addr->Is6()) {
    return Unexpected(NewError("invalid ip:port " + Quote(s) +
                               ", IPv6 addresses must be surrounded by square brackets"));
  }
  return AddrPortFrom(*addr, uint16_t(value));
}

// ---------------------------------------------------------------------------------------------
// Prefix

Prefix PrefixFrom(Addr addr, int bits) {
  Prefix p;
  if (!addr.IsValid()) return p;
  p.addr_ = addr.WithZone({});
  if (bits >= 0 && bits <= addr.BitLen()) p.bits_ = int16_t(bits);
  return p;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  auto r = addr_.Prefix(bits_);
  return r ? *r : Prefix();
}

bool Prefix::Overlaps(const Prefix& other) const {
  if (!IsValid() || !other.IsValid() || addr_.z_ != other.addr_.z_) return false;
  unsigned n = unsigned(std::min(bits_, other.bits_)) + (addr_.Is4() ? 96 : 0);
  auto [mhi, mlo] = Mask(n);
  return ((addr_.hi_ ^ other.addr_.hi_) & mhi) == 0 && ((addr_.lo_ ^ other.addr_.lo_) & mlo) == 0;
}

int Prefix::Compare(const Prefix& other) const {
  if (int c = addr_.Compare(other.addr_); c != 0) return c;
  return bits_ < other.bits_ ? -1 : bits_ > other.bits_ ? 1 : 0;
}

void Prefix::AppendTo(std::string& dst) const {
  if (!addr_.IsValid()) return;
  if (!IsValid()) {
    dst += "invalid Prefix";
    return;
  }
  char buf[8];
  buf[0] = '/';
  char* end = std::to_chars(buf + 1, buf + sizeof buf, int(bits_)).ptr;
  addr_.AppendTo(dst);
  dst.append(buf, size_t(end - buf));
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  std::string s;
  s.reserve(kMaxAddrText + 4);
  AppendTo(s);
  return s;
}

std::string Prefix::MarshalText() const {
  std::string s;
  AppendTo(s);
  return s;
}

Error Prefix::UnmarshalText(std::string_view text) {
  *this = Prefix();
  if (text.empty()) return nullptr;
  auto r = ParsePrefix(text);
  if (!r) return r.error();
  *this = *r;
  return nullptr;
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view msg) {
    return Unexpected(NewError("netip.ParsePrefix(" + Quote(s) + "): " + std::string(msg)));
  };
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto addr = ParseAddr(s.substr(0, slash));
  if (!addr) {
    return Unexpected(Errorf("netip.ParsePrefix(%s): %w", Quote(s), addr.error()));
  }
  if (addr->Is6() && !addr->Zone().empty()) {
    return fail("IPv6 zones cannot be present in a prefix");
  }
  // "0" or a decimal number without sign or leading zero.
  std::string_view digits = s.substr(slash + 1);
  auto bad_bits = [&] { return fail("bad bits after slash: " + Quote(digits)); };
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return bad_bits();
  int64_t bits = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits[0] == '-') {
    return bad_bits();
  }
  if (bits > addr->BitLen()) return fail("prefix length out of range");
  return PrefixFrom(*addr, int(bits));
}

}  // namespace base::netip
