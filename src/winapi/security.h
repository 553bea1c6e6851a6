// Security descriptors: the subset of SDDL that the local endpoints use, their binary
// (self-relative) form, and the access check against a token.
//
// SDDL accepted: "O:<sid>", "G:<sid>" and "D:<flags>(<ace>)...", flags any of P, AI, AR, or
// "NO_ACCESS_CONTROL" for a null DACL. An ACE is "(A|D;<ace flags>;<rights>;;;<sid>)": ace
// flags from OI CI NP IO ID, rights either a number (0x...) or two-letter codes (GA GR GW GX,
// RC SD WD WO, FA FR FW FX, KA KR KW KX), and the sid either S-1-... or one of the aliases
// AN AU BA BG BU CO IU LS NS NU OW SY WD. Object ACEs and SACLs are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "winapi/sid.h"
#include "winapi/token.h"

namespace winapi {

// Standard and generic access rights.
enum : uint32_t {
  DELETE = 0x00010000,
  READ_CONTROL = 0x00020000,
  WRITE_DAC = 0x00040000,
  WRITE_OWNER = 0x00080000,
  SYNCHRONIZE = 0x00100000,
  MAXIMUM_ALLOWED = 0x02000000,
  GENERIC_ALL = 0x10000000,
  GENERIC_EXECUTE = 0x20000000,
  GENERIC_WRITE = 0x40000000,
  GENERIC_READ = 0x80000000,
  FILE_GENERIC_READ = 0x00120089,
  FILE_GENERIC_WRITE = 0x00120116,
  FILE_GENERIC_EXECUTE = 0x001200A0,
  FILE_ALL_ACCESS = 0x001F01FF,
};

// How the generic rights map to specific rights of one kind of object.
struct GenericMapping {
  uint32_t read, write, execute, all;
};
// Files and pipes.
inline constexpr GenericMapping kFileGenericMapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                                                    FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};

// Replaces the generic bits of mask by what they map to.
uint32_t MapGenericMask(uint32_t mask, const GenericMapping& mapping);

// ACE types and flags.
enum : uint8_t {
  ACCESS_ALLOWED_ACE_TYPE = 0,
  ACCESS_DENIED_ACE_TYPE = 1,
  OBJECT_INHERIT_ACE = 0x01,
  CONTAINER_INHERIT_ACE = 0x02,
  NO_PROPAGATE_INHERIT_ACE = 0x04,
  INHERIT_ONLY_ACE = 0x08,
  INHERITED_ACE = 0x10,
};

// Security descriptor control bits.
enum : uint16_t {
  SE_DACL_PRESENT = 0x0004,
  SE_DACL_AUTO_INHERIT_REQ = 0x0100,
  SE_DACL_AUTO_INHERITED = 0x0400,
  SE_DACL_PROTECTED = 0x1000,
  SE_SELF_RELATIVE = 0x8000,
};

struct Ace {
  uint8_t type = ACCESS_ALLOWED_ACE_TYPE;
  uint8_t flags = 0;
  uint32_t mask = 0;
  SID sid;
  friend bool operator==(const Ace&, const Ace&) = default;
};

struct SecurityDescriptor {
  std::optional<SID> owner;
  std::optional<SID> group;
  // SE_DACL_PRESENT, SE_DACL_PROTECTED, ...; SE_SELF_RELATIVE is implied.
  uint16_t control = 0;
  // The DACL when SE_DACL_PRESENT is set; none there means a null DACL, which grants all.
  std::optional<std::vector<Ace>> dacl;

  bool DaclPresent() const { return (control & SE_DACL_PRESENT) != 0; }

  // ConvertStringSecurityDescriptorToSecurityDescriptor for the subset above. Errors carry
  // ERROR_INVALID_PARAMETER (syntax) or ERROR_INVALID_SID (an account that is not known).
  static base::Result<SecurityDescriptor> FromSDDL(std::string_view sddl);
  // Decodes the self-relative binary form; ERROR_INVALID_SECURITY_DESCR when malformed.
  static base::Result<SecurityDescriptor> FromSelfRelative(std::span<const uint8_t> bytes);

  // The self-relative binary form (revision 1; owner, group, then DACL after the header).
  std::vector<uint8_t> SelfRelative() const;
  // The SDDL text, with SIDs that have aliases written as aliases.
  std::string SDDL() const;

  friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

// AccessCheck: the rights of desired (generic rights mapped through mapping; MAXIMUM_ALLOWED
// asks for all that the DACL allows) that sd grants to token. Fails with ERROR_ACCESS_DENIED
// when any requested right is not granted. The owner is granted READ_CONTROL and WRITE_DAC
// unless the DACL has an OWNER RIGHTS entry.
base::Result<uint32_t> AccessCheck(const SecurityDescriptor& sd, const Token& token,
                                   uint32_t desired, const GenericMapping& mapping);

}  // namespace winapi
