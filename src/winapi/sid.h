// Security identifiers and the accounts they name.
//
// Unix identities map to SIDs this way (stable across runs, and injective):
//   uid 0                 S-1-5-18 (LocalSystem, "NT AUTHORITY\SYSTEM")
//   any other uid U       S-1-5-21-<M1>-<M2>-<M3>-U, M1..M3 derived from the machine id
//   gid G                 S-1-22-2-G ("Unix Group\<name>")
// The built-in service accounts and groups (S-1-5-19, S-1-5-20, S-1-5-32-544, S-1-1-0, ...) have
// fixed SIDs and names, as on Windows.
#pragma once

#include <sys/types.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace winapi {

// A security identifier: revision 1, a 48-bit identifier authority and up to 15 sub-authorities.
class SID {
 public:
  static constexpr size_t kMaxSubAuthorities = 15;

  SID() = default;
  SID(uint64_t authority, std::vector<uint32_t> sub_authorities);

  // Parses the text form "S-1-<authority>-<sub>-..."; ERROR_INVALID_SID when malformed.
  static base::Result<SID> Parse(std::string_view text);
  // Decodes the binary form; ERROR_INVALID_SID when malformed or when bytes remain.
  static base::Result<SID> FromBinary(std::span<const uint8_t> bytes);
  // Decodes a binary SID at the front of bytes and stores its length in *used.
  static base::Result<SID> FromBinaryPrefix(std::span<const uint8_t> bytes, size_t* used);

  // The text form; authorities of 2^32 and above print as 0x followed by 12 hex digits.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  base::Error UnmarshalText(std::string_view text);
  // The binary form: revision, sub-authority count, 6-byte big-endian authority, then the
  // sub-authorities as little-endian 32-bit words.
  std::vector<uint8_t> Binary() const;

  // False for the default-constructed SID.
  bool IsValid() const { return valid_; }
  uint64_t Authority() const { return authority_; }
  // The identifier authority as its six bytes (NT AUTHORITY is 0,0,0,0,0,5).
  std::array<uint8_t, 6> IdentifierAuthority() const;
  const std::vector<uint32_t>& SubAuthorities() const { return sub_; }

  friend bool operator==(const SID&, const SID&) = default;
  friend auto operator<=>(const SID&, const SID&) = default;

 private:
  bool valid_ = false;
  uint64_t authority_ = 0;
  std::vector<uint32_t> sub_;
};

// Text forms of the well-known SIDs this system uses.
inline constexpr std::string_view kEveryoneSID = "S-1-1-0";
inline constexpr std::string_view kCreatorOwnerSID = "S-1-3-0";
inline constexpr std::string_view kOwnerRightsSID = "S-1-3-4";
inline constexpr std::string_view kInteractiveSID = "S-1-5-4";
inline constexpr std::string_view kAuthenticatedUsersSID = "S-1-5-11";
inline constexpr std::string_view kLocalSystemSID = "S-1-5-18";
inline constexpr std::string_view kLocalServiceSID = "S-1-5-19";
inline constexpr std::string_view kNetworkServiceSID = "S-1-5-20";
inline constexpr std::string_view kBuiltinAdministratorsSID = "S-1-5-32-544";
inline constexpr std::string_view kBuiltinUsersSID = "S-1-5-32-545";

// A well-known SID by its text (which must be valid).
SID WellKnownSID(std::string_view text);

// SID_NAME_USE: the kind of account a SID names.
enum class SidNameUse : uint32_t {
  kUser = 1,
  kGroup = 2,
  kDomain = 3,
  kAlias = 4,
  kWellKnownGroup = 5,
  kDeletedAccount = 6,
  kInvalid = 7,
  kUnknown = 8,
  kComputer = 9,
};

// An account as LookupAccountSid reports it.
struct Account {
  std::string name;
  std::string domain;
  SidNameUse use = SidNameUse::kUnknown;
};

// The account a SID names, on this machine; ERROR_NONE_MAPPED when none.
base::Result<Account> LookupAccountSid(const SID& sid);
// The SID and account of a name: "user", "DOMAIN\user", "SYSTEM", "NT AUTHORITY\SYSTEM",
// "BUILTIN\Administrators", ...; ERROR_NONE_MAPPED when unknown.
base::Result<std::pair<SID, Account>> LookupAccountName(std::string_view name);

// The machine's account domain SID, S-1-5-21-M1-M2-M3. M1..M3 come from an HMAC of the machine
// id (setting LK_WINAPI_MACHINE_ID, else /etc/machine-id), so the id itself is not exposed.
SID MachineSID();
// The computer name as Windows shows it: the host name's first label, upper case, at most 15
// characters. It is the domain of local user accounts.
std::string ComputerName();

// The SID of a uid (uid 0 is LocalSystem) and of a gid.
SID UserSID(uid_t uid);
SID GroupSID(gid_t gid);
// The uid a SID maps to, if it names a Unix user (LocalSystem gives 0).
std::optional<uid_t> UIDFromSID(const SID& sid);
// The gid a SID maps to, if it names a Unix group.
std::optional<gid_t> GIDFromSID(const SID& sid);

// A user account record, as the account lookups return it. Uid and Gid are SID
// texts, Username is "DOMAIN\user".
struct User {
  std::string Uid;
  std::string Gid;
  std::string Username;
  std::string Name;
  std::string HomeDir;
};

// The user account a SID text names; fails for SIDs that are not user accounts (LocalSystem
// and the other service accounts included).
base::Result<User> LookupUserBySID(std::string_view sid_text);
// The user account of a name ("user" or "DOMAIN\user").
base::Result<User> LookupUserByName(std::string_view name);

}  // namespace winapi
