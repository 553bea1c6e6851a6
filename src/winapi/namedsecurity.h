// Security descriptors of files and directories by name (SetNamedSecurityInfo and
// GetNamedSecurityInfo for SE_FILE_OBJECT).
//
// Setting one applies it to the Linux object and records it on the object:
//   owner         chown to the uid the SID maps to (LocalSystem and BUILTIN\Administrators: 0)
//   group         chown to the gid (LocalSystem and BUILTIN\Administrators: 0)
//   DACL          mode bits and, where the file system has them, POSIX ACLs: the owner's entry
//                 gives the user bits, the group's the group bits, Everyone (and Authenticated
//                 Users, BUILTIN\Users, INTERACTIVE) all classes; other users and groups become
//                 named ACL entries, BUILTIN\Administrators the group LK_WINAPI_ADMIN_GROUP (uid 0
//                 passes every check anyway). Entries marked for object or container
//                 inheritance become the directory's default ACL. A null DACL is mode 0777.
//   the record    the descriptor as set, in the extended attribute user.winapi.sd, stamped with
//                 the uid, gid and mode it produced.
// Getting one returns the record while the object's uid, gid and mode still match its stamp;
// otherwise (never set, or changed by other means since) a descriptor derived from the owner,
// group and mode bits. The last element of the name is not followed when it is a link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"
#include "winapi/security.h"
#include "winapi/sid.h"

namespace winapi {

// SE_OBJECT_TYPE; files and directories only.
enum class SeObjectType : uint32_t { kFileObject = 1 };
inline constexpr SeObjectType SE_FILE_OBJECT = SeObjectType::kFileObject;

// SECURITY_INFORMATION bits.
enum : uint32_t {
  OWNER_SECURITY_INFORMATION = 0x00000001,
  GROUP_SECURITY_INFORMATION = 0x00000002,
  DACL_SECURITY_INFORMATION = 0x00000004,
  SACL_SECURITY_INFORMATION = 0x00000008,
  UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000,
  PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000,
};

// Sets the parts of name's security descriptor that info selects: owner, group, and the DACL
// (dacl null sets a null DACL), protected from inheritance with PROTECTED_DACL_... . Access-denied
// entries and SACLs are refused with ERROR_NOT_SUPPORTED; an owner or group that maps to no Unix
// identity with ERROR_INVALID_OWNER or ERROR_INVALID_PRIMARY_GROUP.
base::Error SetNamedSecurityInfo(const std::string& name, SeObjectType type, uint32_t info,
                                 const SID* owner, const SID* group, const std::vector<Ace>* dacl);

// The parts of name's security descriptor that info selects (owner, group, DACL).
base::Result<SecurityDescriptor> GetNamedSecurityInfo(const std::string& name, SeObjectType type,
                                                      uint32_t info);

}  // namespace winapi
