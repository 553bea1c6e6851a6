/*
 * Validates and compares the values the network drive works on: share names, share records, file
 * server address lines and peers' grants. ParsePermissions folds raw grants into a map from name
 * to level, which Permissions::For later reads together with the "*" entry. The functions keep no
 * state between calls, and malformed input comes back as an error or false.
 */
#include "drive/drive.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/format.h"
#include "base/reflect.h"

namespace drive {

namespace {

// One grant as a peer's drive capability carries it.
struct grant {
  std::vector<std::string> Shares;
  std::string Access;
  LK_RECORD(grant, LK_FIELD(Shares), LK_FIELD(Access));
};

bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Lower-cases, trims, then tests the characters, in that order: the Kelvin sign passes only
// because it is already "k" by the time of the test. A tab is trimmed at the ends but refused
// inside a name.
base::Result<std::string> NormalizeShareName(std::string_view name) {
  // Unicode lower-casing: a few non-ASCII letters (the Kelvin sign) become ASCII ones.
  std::string n;
  n.reserve(name.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  for (utf8proc_ssize_t i = 0, len = utf8proc_ssize_t(name.size()); i < len;) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t k = utf8proc_iterate(p + i, len - i, &cp);
    if (k <= 0) return base::Unexpected(ErrInvalidShareName);  // not UTF-8
    utf8proc_uint8_t buf[4];
    // The output length can differ from the input length: the Kelvin sign reads k = 3 bytes and
    // writes w = 1.
    const utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    n.append(reinterpret_cast<const char*>(buf), size_t(w));
    i += k;
  }
  size_t b = 0, e = n.size();
  while (b < e && isSpace(n[b])) ++b;
  while (e > b && isSpace(n[e - 1])) --e;
  n = n.substr(b, e - b);
  if (n.empty()) return base::Unexpected(ErrInvalidShareName);
  for (unsigned char c : n) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '(' ||
                    c == ')' || c == '_';
    if (!ok) return base::Unexpected(ErrInvalidShareName);
  }
  return n;
}

bool ShareViewsEqual(const Share* a, const Share* b) {
  if (!a || !b) return a == b;
  return a->Name == b->Name && a->Path == b->Path && a->As == b->As &&
         a->BookmarkData == b->BookmarkData;
}

int CompareShares(const Share* a, const Share* b) {
  // An absent share counts 0 and a present one 1, so null against a share gives -1.
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  return a->Name.compare(b->Name) < 0 ? -1 : a->Name == b->Name ? 0 : 1;
}

bool ValidFileServerAddr(std::string_view line) {
  constexpr size_t kToken = 64;
  constexpr std::string_view kHost = "127.0.0.1:";
  // Requires more than 64 + 1 + 10 = 75 bytes, which leaves at least one port character and makes
  // the read at kToken in range.
  if (line.size() <= kToken + 1 + kHost.size() || line[kToken] != '|') return false;
  for (unsigned char c : line.substr(0, kToken)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::string_view rest = line.substr(kToken + 1);
  if (!rest.starts_with(kHost)) return false;
  const std::string_view port = rest.substr(kHost.size());
  // Five digits keep n at or below 99999, so it cannot overflow; refusing a leading zero also
  // rules out port 0.
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  uint32_t n = 0;
  for (unsigned char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= 65535;
}

Permission Permissions::For(std::string_view share) const {
  Permission p = Permission::None;
  // A named entry cannot lower the "*" level: "docs" read-only with "*" read-write gives
  // read-write.
  for (std::string_view k : {share, std::string_view("*")}) {
    if (auto it = m.find(k); it != m.end()) p = std::max(p, it->second);
  }
  return p;
}

base::Result<Permissions> ParsePermissions(const std::vector<base::json::RawMessage>& raw) {
  Permissions out;
  for (const auto& r : raw) {
    grant g;
    if (base::Error err = base::json::Unmarshal(r.bytes(), g)) {
      return base::Unexpected(base::Errorf("unmarshal raw grants %s: %v", r.String(), err));
    }
    const Permission level = g.Access == "rw" ? Permission::ReadWrite : Permission::ReadOnly;
    for (const auto& s : g.Shares) {
      // A new name starts at None, the zero value, so max raises it to at least read-only.
      Permission& cur = out.m[s];
      cur = std::max(cur, level);
    }
  }
  return out;
}

}  // namespace drive
