/*
 * Converts security identifiers between text, binary and memory, and maps Unix users and groups to
 * them and back. Parsing and decoding check their input and end in the SID constructor, which
 * turns anything out of range into the invalid SID. User SIDs extend a machine SID that is
 * computed once per process, so UserSID and UIDFromSID must keep agreeing on its layout. The
 * account lookups try the table of fixed accounts first, then the passwd and group databases; the
 * user lookups build on these and accept only ordinary users, not uid 0.
 */
#include "winapi/sid.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "base/endian.h"
#include "base/format.h"
#include "base/strings.h"
#include "winapi/errors.h"

namespace winapi {

namespace {

// The authority fills six bytes in the binary form, hence 48 bits.
constexpr uint64_t kMaxAuthority = (uint64_t{1} << 48) - 1;
constexpr uint64_t kNTAuthority = 5;
constexpr uint32_t kUnixGroupAuthority = 22;

base::Error InvalidSID() { return MakeErrno(ERROR_INVALID_SID); }

// Parses a decimal or 0x-prefixed hexadecimal number that must fit in max.
std::optional<uint64_t> ParseNumber(std::string_view s, uint64_t max) {
  int base = 10;
  // The length test leaves a bare "0x" to the decimal path, where it is refused at the x. "0x20"
  // loses its prefix and gives 32.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be consumed, so "12a" fails, as do signs and spaces. Values too large for
  // 64 bits are reported through ec, and smaller ones above max are caught by the last test.
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

// Changes only ASCII letters, so the result does not depend on the locale.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The accounts with fixed SIDs, in the names an English Windows gives them.
struct WellKnownAccount {
  // Must be spelled exactly as SID::String prints it, because LookupAccountSid compares the texts.
  std::string_view sid;
  std::string_view domain;
  std::string_view name;
  SidNameUse use;
};
constexpr WellKnownAccount kWellKnown[] = {
    {kEveryoneSID, "", "Everyone", SidNameUse::kWellKnownGroup},
    {kCreatorOwnerSID, "", "CREATOR OWNER", SidNameUse::kWellKnownGroup},
    {kOwnerRightsSID, "", "OWNER RIGHTS", SidNameUse::kWellKnownGroup},
    {"S-1-5-2", "NT AUTHORITY", "NETWORK", SidNameUse::kWellKnownGroup},
    {kInteractiveSID, "NT AUTHORITY", "INTERACTIVE", SidNameUse::kWellKnownGroup},
    {"S-1-5-7", "NT AUTHORITY", "ANONYMOUS LOGON", SidNameUse::kWellKnownGroup},
    {kAuthenticatedUsersSID, "NT AUTHORITY", "Authenticated Users", SidNameUse::kWellKnownGroup},
    {"S-1-5-17", "NT AUTHORITY", "IUSR", SidNameUse::kWellKnownGroup},
    {kLocalSystemSID, "NT AUTHORITY", "SYSTEM", SidNameUse::kWellKnownGroup},
    {kLocalServiceSID, "NT AUTHORITY", "LOCAL SERVICE", SidNameUse::kWellKnownGroup},
    {kNetworkServiceSID, "NT AUTHORITY", "NETWORK SERVICE", SidNameUse::kWellKnownGroup},
    {"S-1-5-32", "BUILTIN", "BUILTIN", SidNameUse::kDomain},
    {kBuiltinAdministratorsSID, "BUILTIN", "Administrators", SidNameUse::kAlias},
    {kBuiltinUsersSID, "BUILTIN", "Users", SidNameUse::kAlias},
    {"S-1-5-32-546", "BUILTIN", "Guests", SidNameUse::kAlias},
};

// A file that cannot be opened gives an empty string, just like an empty first line, so the caller
// can simply try its next source.
std::string ReadFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

const SID& MachineSIDOnce() {
  // Initialised once, even with several threads calling. Later changes to the environment or the
  // id files have no effect on a running process.
  static const SID sid = [] {
    std::string id;
    if (const char* e = std::getenv("LK_WINAPI_MACHINE_ID"); e != nullptr && *e != '\0') id = e;
    if (id.empty()) id = ReadFirstLine("/etc/machine-id");
    if (id.empty()) id = ReadFirstLine("/var/lib/dbus/machine-id");
    // The machine id is keyed into an HMAC rather than shown, as machine-id(5) asks.
    static constexpr std::string_view kLabel = "ostrel winapi machine SID";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), id.data(), static_cast<int>(id.size()),
         reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size(), mac, &mac_len);
    // The first 12 bytes of the MAC, read as three little-endian words, follow the leading 21.
    // Changing the label, the hash or the word order would change the SID of every user except uid
    // 0.
    std::vector<uint32_t> sub{21};
    for (int i = 0; i < 3; i++) {
      sub.push_back(base::Le32(&mac[4 * i]));
    }
    return SID(kNTAuthority, std::move(sub));
  }();
  return sid;
}

// getpwuid_r / getpwnam_r with a growing buffer.
struct PasswdEntry {
  uid_t uid;
  gid_t gid;
  std::string name;
  std::string gecos;
  std::string dir;
};

// Looks up by uid when uid is set and by name otherwise, so at least one of the two must be
// non-null.
std::optional<PasswdEntry> GetPasswd(const uid_t* uid, const std::string* name) {
  std::vector<char> buf(1024);
  for (;;) {
    struct passwd pw, *res = nullptr;
    int rc = uid != nullptr ? getpwuid_r(*uid, &pw, buf.data(), buf.size(), &res)
                            : getpwnam_r(name->c_str(), &pw, buf.data(), buf.size(), &res);
    // ERANGE means the buffer was too small. It doubles from 1 KiB up to 1 MiB; if that is still
    // too small, the lookup ends as not found.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A missing entry is reported as rc 0 with a null result. Callers cannot tell it from a failed
    // lookup.
    if (rc != 0 || res == nullptr) return std::nullopt;
    return PasswdEntry{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_gecos ? pw.pw_gecos : "",
                       pw.pw_dir ? pw.pw_dir : ""};
  }
}

std::optional<std::pair<gid_t, std::string>> GetGroup(const gid_t* gid, const std::string* name) {
  std::vector<char> buf(1024);
  for (;;) {
    struct group gr, *res = nullptr;
    int rc = gid != nullptr ? getgrgid_r(*gid, &gr, buf.data(), buf.size(), &res)
                            : getgrnam_r(name->c_str(), &gr, buf.data(), buf.size(), &res);
    // The limit is 4 MiB, higher than for users, since a group's whole member list has to fit in
    // the buffer too.
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return std::nullopt;
    return std::make_pair(gr.gr_gid, std::string(gr.gr_name));
  }
}

}  // namespace

// valid_ is declared first in the class, so the sub-authorities are counted before they are moved
// into sub_.
SID::SID(uint64_t authority, std::vector<uint32_t> sub_authorities)
    : valid_(authority <= kMaxAuthority && sub_authorities.size() <= kMaxSubAuthorities),
      authority_(authority),
      sub_(std::move(sub_authorities)) {
  // Clearing the rest makes every invalid SID equal to the default-constructed one.
  if (!valid_) {
    authority_ = 0;
    sub_.clear();
  }
}

base::Result<SID> SID::Parse(std::string_view text) {
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') {
    return base::Unexpected(InvalidSID());
  }
  text.remove_prefix(2);
  std::vector<std::string_view> parts;
  while (true) {
    size_t dash = text.find('-');
    // At the last part dash is npos and substr takes all that is left. "S-1-5-32" splits into 1, 5
    // and 32; an empty part, as in "S-1-5--32", is kept here and refused by ParseNumber.
    parts.push_back(text.substr(0, dash));
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  // Revision, authority, then the sub-authorities.
  if (parts.size() < 2 || parts.size() - 2 > kMaxSubAuthorities || parts[0] != "1") {
    return base::Unexpected(InvalidSID());
  }
  auto auth = ParseNumber(parts[1], kMaxAuthority);
  if (!auth) return base::Unexpected(InvalidSID());
  std::vector<uint32_t> sub;
  for (size_t i = 2; i < parts.size(); i++) {
    auto v = ParseNumber(parts[i], UINT32_MAX);
    if (!v) return base::Unexpected(InvalidSID());
    sub.push_back(static_cast<uint32_t>(*v));
  }
  return SID(*auth, std::move(sub));
}

// Bytes after the SID are ignored, and *used is written only on success.
base::Result<SID> SID::FromBinaryPrefix(std::span<const uint8_t> b, size_t* used) {
  if (b.size() < 8 || b[0] != 1 || b[1] > kMaxSubAuthorities) {
    return base::Unexpected(InvalidSID());
  }
  size_t n = b[1];
  // Eight fixed bytes plus four per sub-authority: a count of 2 needs 16 bytes. The length is
  // checked before any sub-authority is read.
  size_t len = 8 + 4 * n;
  if (b.size() < len) return base::Unexpected(InvalidSID());
  uint64_t auth = 0;
  // The authority is big-endian, unlike the sub-authorities: 00 00 00 00 00 05 gives 5.
  for (int i = 2; i < 8; i++) auth = auth << 8 | b[i];
  std::vector<uint32_t> sub;
  for (size_t i = 0; i < n; i++) {
    const uint8_t* p = &b[8 + 4 * i];
    sub.push_back(base::Le32(p));
  }
  *used = len;
  return SID(auth, std::move(sub));
}

base::Result<SID> SID::FromBinary(std::span<const uint8_t> bytes) {
  size_t used = 0;
  auto sid = FromBinaryPrefix(bytes, &used);
  // A valid SID followed by further bytes is an error here, where FromBinaryPrefix would accept
  // it.
  if (sid && used != bytes.size()) return base::Unexpected(InvalidSID());
  return sid;
}

std::string SID::String() const {
  if (!valid_) return "";
  std::string out = "S-1-";
  // Parse reads both forms back. 2^32 prints as 0x000100000000.
  if (authority_ < (uint64_t{1} << 32)) {
    out += std::to_string(authority_);
  } else {
    out += base::Sprintf("0x%012X", authority_);
  }
  for (uint32_t s : sub_) {
    out += '-';
    out += std::to_string(s);
  }
  return out;
}

// On failure the object keeps its old value.
base::Error SID::UnmarshalText(std::string_view text) {
  auto sid = Parse(text);
  if (!sid) return sid.error();
  *this = std::move(*sid);
  return nullptr;
}

std::vector<uint8_t> SID::Binary() const {
  if (!valid_) return {};
  std::vector<uint8_t> out{1, static_cast<uint8_t>(sub_.size())};
  // Shifts run from 40 down to 0, highest byte first, while the sub-authorities below go out
  // lowest byte first, so 32 becomes 20 00 00 00.
  for (int i = 5; i >= 0; i--) out.push_back(static_cast<uint8_t>(authority_ >> (8 * i)));
  for (uint32_t s : sub_) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(s >> (8 * i)));
  }
  return out;
}

std::array<uint8_t, 6> SID::IdentifierAuthority() const {
  std::array<uint8_t, 6> out{};
  for (int i = 0; i < 6; i++) out[i] = static_cast<uint8_t>(authority_ >> (8 * (5 - i)));
  return out;
}

// Ends the program on malformed text, so it is meant for constants and not for input.
SID WellKnownSID(std::string_view text) {
  auto sid = SID::Parse(text);
  if (!sid) base::Fatal(base::Sprintf("winapi: bad well-known SID %q", text));
  return *sid;
}

SID MachineSID() { return MachineSIDOnce(); }

std::string ComputerName() {
  // The zero fill and the one byte held back keep the name terminated even if gethostname cuts it.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "LOCALHOST";
  std::string_view h(host);
  h = h.substr(0, h.find('.'));
  if (h.empty()) return "LOCALHOST";
  // "build-server-017.example" becomes "BUILD-SERVER-01"; hosts that differ only after the 15th
  // character share a name.
  return Upper(h.substr(0, 15));
}

SID UserSID(uid_t uid) {
  static const SID system = WellKnownSID(kLocalSystemSID);
  if (uid == 0) return system;
  // This is a copy, so appending the uid leaves the shared machine SID alone.
  std::vector<uint32_t> sub = MachineSIDOnce().SubAuthorities();
  sub.push_back(uid);
  return SID(kNTAuthority, std::move(sub));
}

// Gid 0 gets no special treatment and maps to S-1-22-2-0.
SID GroupSID(gid_t gid) { return SID(kUnixGroupAuthority, {2, gid}); }

std::optional<uid_t> UIDFromSID(const SID& sid) {
  if (sid == WellKnownSID(kLocalSystemSID)) return 0;
  const SID& m = MachineSIDOnce();
  const auto& s = sid.SubAuthorities();
  // A user SID has one sub-authority more than the machine SID, five against four. Checking the
  // length first also keeps the comparison below within s.
  if (sid.Authority() != kNTAuthority || s.size() != m.SubAuthorities().size() + 1) {
    return std::nullopt;
  }
  if (!std::equal(m.SubAuthorities().begin(), m.SubAuthorities().end(), s.begin())) {
    return std::nullopt;
  }
  // RID 0 would be the machine itself; uid 0 is LocalSystem, not this.
  if (s.back() == 0) return std::nullopt;
  return static_cast<uid_t>(s.back());
}

// Checks only the form that GroupSID produces; the group itself need not exist.
std::optional<gid_t> GIDFromSID(const SID& sid) {
  const auto& s = sid.SubAuthorities();
  if (sid.Authority() != kUnixGroupAuthority || s.size() != 2 || s[0] != 2) return std::nullopt;
  return static_cast<gid_t>(s[1]);
}

base::Result<Account> LookupAccountSid(const SID& sid) {
  if (!sid.IsValid()) return base::Unexpected(InvalidSID());
  std::string text = sid.String();
  // The table comes first, so the SID of uid 0 is reported as SYSTEM and not under its passwd
  // name.
  for (const auto& w : kWellKnown) {
    if (w.sid == text) return Account{std::string(w.name), std::string(w.domain), w.use};
  }
  if (sid == MachineSIDOnce()) return Account{ComputerName(), ComputerName(), SidNameUse::kDomain};
  if (auto uid = UIDFromSID(sid)) {
    // The SID can have the right form for a uid without an account; the lookup then falls through
    // to ERROR_NONE_MAPPED.
    if (auto pw = GetPasswd(&*uid, nullptr)) {
      return Account{pw->name, ComputerName(), SidNameUse::kUser};
    }
  }
  if (auto gid = GIDFromSID(sid)) {
    if (auto gr = GetGroup(&*gid, nullptr)) {
      return Account{gr->second, "Unix Group", SidNameUse::kGroup};
    }
  }
  return base::Unexpected(MakeErrno(ERROR_NONE_MAPPED));
}

base::Result<std::pair<SID, Account>> LookupAccountName(std::string_view name) {
  std::string_view domain;
  bool has_domain = false;
  // Splits at the first backslash. A leading one gives an empty domain that still counts as given,
  // so it matches only table entries without a domain.
  if (size_t bs = name.find('\\'); bs != std::string_view::npos) {
    domain = name.substr(0, bs);
    name = name.substr(bs + 1);
    has_domain = true;
  }
  if (name.empty()) return base::Unexpected(MakeErrno(ERROR_NONE_MAPPED));
  for (const auto& w : kWellKnown) {
    // BUILTIN is a domain, which can be looked up by SID but not by name.
    if (w.use == SidNameUse::kDomain) continue;
    // An unqualified "system" therefore means the service account even if a local user has that
    // name; that user is reached through the computer name or ".".
    if (base::EqualFoldASCII(w.name, name) &&
        (!has_domain || base::EqualFoldASCII(w.domain, domain))) {
      return std::make_pair(WellKnownSID(w.sid),
                            Account{std::string(w.name), std::string(w.domain), w.use});
    }
  }
  std::string n(name);
  if (!has_domain || base::EqualFoldASCII(domain, ComputerName()) || domain == ".") {
    // Uid 0 is passed over because its SID belongs to SYSTEM. An unqualified name then goes on to
    // the group database.
    if (auto pw = GetPasswd(nullptr, &n); pw && pw->uid != 0) {
      return std::make_pair(UserSID(pw->uid), Account{pw->name, ComputerName(), SidNameUse::kUser});
    }
  }
  // Reached only when no user matched, so a user wins over a group of the same name.
  if (!has_domain || base::EqualFoldASCII(domain, "Unix Group")) {
    if (auto gr = GetGroup(nullptr, &n)) {
      return std::make_pair(GroupSID(gr->first),
                            Account{gr->second, "Unix Group", SidNameUse::kGroup});
    }
  }
  return base::Unexpected(MakeErrno(ERROR_NONE_MAPPED));
}

namespace {

User UserRecord(const PasswdEntry& pw) {
  // The full name is the GECOS text up to the first comma: "Test User,Room 4" gives "Test User".
  // If it is empty, the login name stands in.
  std::string full = pw.gecos.substr(0, pw.gecos.find(','));
  return User{UserSID(pw.uid).String(), GroupSID(pw.gid).String(), ComputerName() + "\\" + pw.name,
              full.empty() ? pw.name : full, pw.dir};
}

}  // namespace

base::Result<User> LookupUserBySID(std::string_view sid_text) {
  auto sid = SID::Parse(sid_text);
  if (!sid) return base::Unexpected(base::Errorf("lookup user %q: %w", sid_text, sid.error()));
  auto uid = UIDFromSID(*sid);
  // LocalSystem maps to uid 0 but is not a user account, so it ends in the error below.
  if (uid && *uid != 0) {
    if (auto pw = GetPasswd(&*uid, nullptr)) return UserRecord(*pw);
  }
  return base::Unexpected(
      base::Errorf("lookup user %q: %w", sid_text, MakeErrno(ERROR_NONE_MAPPED)));
}

base::Result<User> LookupUserByName(std::string_view name) {
  auto found = LookupAccountName(name);
  // Groups and fixed accounts are refused here. The uid is recovered from the SID to fetch the
  // full passwd entry, as Account carries no gid or home directory.
  if (found && found->second.use == SidNameUse::kUser) {
    if (auto uid = UIDFromSID(found->first)) {
      if (auto pw = GetPasswd(&*uid, nullptr)) return UserRecord(*pw);
    }
  }
  return base::Unexpected(base::Errorf("lookup user %q: %w", name, MakeErrno(ERROR_NONE_MAPPED)));
}

}  // namespace winapi
