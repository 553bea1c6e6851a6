/*
 * Presents Windows security descriptors on top of Unix ownership, mode bits and POSIX ACLs.
 * Setting one translates the owner, group and allow entries into what the kernel enforces, then
 * stores the exact descriptor in an extended attribute, stamped with the resulting uid, gid and
 * mode. Reading returns that stored descriptor while the stamp still matches the file, and
 * otherwise derives one from the mode bits. The stamp must therefore be taken after the last
 * change to the file.
 */
#include "winapi/namedsecurity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "base/format.h"
#include "winapi/errors.h"
#include "winapi/posixacl.h"
#include "winapi/token.h"

namespace winapi {

namespace {

constexpr char kRecordAttr[] = "user.winapi.sd";
constexpr char kDefaultAclAttr[] = "system.posix_acl_default";
constexpr uint32_t kRecordMagic = 0x44534b4c;  // "LKSD"

// Specific file rights that decide the r, w and x bits.
constexpr uint32_t kFileReadData = 0x0001;
constexpr uint32_t kFileWriteData = 0x0002;
constexpr uint32_t kFileExecute = 0x0020;

base::Error OpErr(const char* op, const std::string& name, uint32_t code) {
  return base::Errorf("%s %s: %w", op, name, MakeErrno(code));
}

base::Error SysErr(const char* op, const std::string& name, int e) {
  return OpErr(op, name, FromLinuxErrno(e));
}

// Callers treat these errors as a file system without the feature and carry on; other errors are
// reported.
bool NoAttrSupport(int e) { return e == ENOTSUP || e == EOPNOTSUPP; }

// rwx bits of an access mask.
unsigned ModeBits(uint32_t mask) {
  // Generic rights are mapped to specific file rights first, since the tests below look only at
  // specific bits.
  uint32_t m = MapGenericMask(mask, kFileGenericMapping);
  return ((m & kFileReadData) ? 4u : 0u) | ((m & kFileWriteData) ? 2u : 0u) |
         ((m & kFileExecute) ? 1u : 0u);
}

// An access mask of rwx bits, as the derived descriptor shows them.
uint32_t MaskOfBits(unsigned bits) {
  // All three bits become full control, which is more than the union of the three generic masks
  // built below.
  if (bits == 7) return FILE_ALL_ACCESS;
  uint32_t m = 0;
  if (bits & 4) m |= FILE_GENERIC_READ;
  if (bits & 2) m |= FILE_GENERIC_WRITE;
  if (bits & 1) m |= FILE_GENERIC_EXECUTE;
  return m;
}

// Administrators as an owner becomes root. A SID that has no uid gives nullopt, which SetOnFd
// reports as ERROR_INVALID_OWNER.
std::optional<uid_t> OwnerUID(const SID& sid) {
  if (sid == WellKnownSID(kBuiltinAdministratorsSID)) return 0;
  return UIDFromSID(sid);
}

// Both SYSTEM and Administrators become gid 0 here, whereas an access entry for Administrators
// goes to the admin group in AddEntry.
std::optional<gid_t> GroupGID(const SID& sid) {
  if (sid == WellKnownSID(kLocalSystemSID) || sid == WellKnownSID(kBuiltinAdministratorsSID)) {
    return 0;
  }
  return GIDFromSID(sid);
}

bool IsEveryoneLike(const SID& sid) {
  return sid == WellKnownSID(kEveryoneSID) || sid == WellKnownSID(kAuthenticatedUsersSID) ||
         sid == WellKnownSID(kBuiltinUsersSID) || sid == WellKnownSID(kInteractiveSID);
}

using internal::kAccessAclAttr;
using internal::PosixAcl;

// Adds an allow entry for sid to acl. In a default ACL, CREATOR OWNER stands for the owner.
void AddEntry(PosixAcl& acl, const SID& sid, unsigned bits, uid_t owner, gid_t group,
              bool for_default) {
  // POSIX checks stop at the most specific matching class and do not add "other" to it. A grant to
  // everyone must therefore also go into each entry made so far, or a named user would have less
  // than a stranger.
  if (IsEveryoneLike(sid)) {
    acl.other |= bits;
    acl.user_obj |= bits;
    acl.group_obj |= bits;
    for (auto& [id, b] : acl.users) b |= bits;
    for (auto& [id, b] : acl.groups) b |= bits;
    return;
  }
  if (for_default && sid == WellKnownSID(kCreatorOwnerSID)) {
    acl.user_obj |= bits;
    return;
  }
  // Entries added after an Everyone grant pick up its bits from here, so the order of the ACEs
  // does not matter: Everyone with 1, then a user with 4, gives that user 5, as does the reverse.
  unsigned everyone = acl.other;
  if (sid == WellKnownSID(kBuiltinAdministratorsSID)) {
    // The admin group's bits go to the owning group's slot when it is that group, else to a named
    // entry. Without an admin group only the root owner case below applies.
    auto admin = AdminGroupGID();
    if (admin && *admin == group) {
      acl.group_obj |= bits;
    } else if (admin) {
      acl.groups[*admin] |= bits | everyone;
    }
    if (owner == 0) acl.user_obj |= bits;
    return;
  }
  if (auto uid = UIDFromSID(sid)) {
    if (*uid == owner) {
      acl.user_obj |= bits;
    } else if (*uid != 0) {  // uid 0 passes every check; it needs no entry
      acl.users[*uid] |= bits | everyone;
    }
    return;
  }
  if (auto gid = GIDFromSID(sid)) {
    if (*gid == group) {
      acl.group_obj |= bits;
    } else {
      acl.groups[*gid] |= bits | everyone;
    }
  }
  // Other SIDs name no Unix identity; they get nothing here.
}

// The stamp and descriptor stored in the record attribute.
struct Record {
  uint32_t uid = 0, gid = 0, mode = 0;
  SecurityDescriptor sd;
};

std::string EncodeRecord(const struct stat& st, const SecurityDescriptor& sd) {
  // Four 32-bit words in the machine's byte order, 16 bytes in all, come before the self-relative
  // descriptor. Only the low 12 mode bits are kept, so the file type is not part of the stamp.
  uint32_t head[4] = {kRecordMagic, uint32_t(st.st_uid), uint32_t(st.st_gid),
                      uint32_t(st.st_mode & 07777)};
  std::string out(reinterpret_cast<const char*>(head), sizeof head);
  std::vector<uint8_t> bytes = sd.SelfRelative();
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return out;
}

// Data that is too short, has another magic or does not parse gives nullopt, and Current then
// falls back to the derived descriptor.
std::optional<Record> DecodeRecord(std::string_view b) {
  uint32_t head[4];
  if (b.size() < sizeof head) return std::nullopt;
  // Copied out because the bytes of a string view need not be aligned for uint32_t.
  std::memcpy(head, b.data(), sizeof head);
  if (head[0] != kRecordMagic) return std::nullopt;
  b.remove_prefix(sizeof head);
  auto sd = SecurityDescriptor::FromSelfRelative(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  if (!sd) return std::nullopt;
  return Record{head[1], head[2], head[3], std::move(*sd)};
}

// Reads an extended attribute into a string; nullopt when absent or unreadable.
template <class Get>
std::optional<std::string> ReadAttr(Get get) {
  std::string buf(256, '\0');
  // The value can grow between the size query and the next read, so the read is retried, up to 8
  // times in all. A value over 1 MiB counts as unreadable.
  for (int i = 0; i < 8; i++) {
    ssize_t n = get(buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(size_t(n));
      return buf;
    }
    if (errno != ERANGE) return std::nullopt;
    ssize_t want = get(nullptr, 0);
    if (want < 0 || want > (1 << 20)) return std::nullopt;
    // The extra byte also keeps the buffer from being empty, since a size of 0 would turn the next
    // read into another size query.
    buf.resize(size_t(want) + 1);
  }
  return std::nullopt;
}

// The descriptor that the owner, group and mode bits say.
SecurityDescriptor Derived(const struct stat& st) {
  SecurityDescriptor sd;
  sd.owner = UserSID(st.st_uid);
  sd.group = GroupSID(st.st_gid);
  sd.control = SE_DACL_PRESENT;
  std::vector<Ace> dacl;
  auto add = [&](unsigned bits, SID sid) {
    // A class without bits gets no entry: mode 0750 gives the owner full control, the group read
    // and execute, and Everyone nothing.
    if (bits != 0) dacl.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, 0, MaskOfBits(bits), sid});
  };
  add((st.st_mode >> 6) & 7, *sd.owner);
  add((st.st_mode >> 3) & 7, *sd.group);
  add(st.st_mode & 7, WellKnownSID(kEveryoneSID));
  sd.dacl = std::move(dacl);
  return sd;
}

// The full current descriptor of an object: its valid record, else the derived one.
SecurityDescriptor Current(const struct stat& st, std::optional<std::string> attr) {
  if (attr) {
    if (auto rec = DecodeRecord(*attr)) {
      // A chown or chmod made since the record was written shows up as a mismatch, and the file's
      // real state then wins over the stored descriptor.
      if (rec->uid == st.st_uid && rec->gid == st.st_gid && rec->mode == (st.st_mode & 07777)) {
        return std::move(rec->sd);
      }
    }
  }
  return Derived(st);
}

base::Error SetOnFd(int fd, const std::string& name, uint32_t info, const SID* owner,
                    const SID* group, const std::vector<Ace>* dacl) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SysErr("SetNamedSecurityInfo", name, errno);
  // Starting from the current descriptor keeps the parts that info does not select.
  SecurityDescriptor sd =
      Current(st, ReadAttr([&](char* b, size_t n) { return ::fgetxattr(fd, kRecordAttr, b, n); }));

  uid_t new_uid = st.st_uid;
  gid_t new_gid = st.st_gid;
  if (info & OWNER_SECURITY_INFORMATION) {
    if (owner == nullptr) return OpErr("SetNamedSecurityInfo", name, ERROR_INVALID_PARAMETER);
    auto uid = OwnerUID(*owner);
    // The SIDs and ACE types are checked before the first change, so a refused request leaves the
    // file as it was.
    if (!uid) return OpErr("SetNamedSecurityInfo", name, ERROR_INVALID_OWNER);
    new_uid = *uid;
    sd.owner = *owner;
  }
  if (info & GROUP_SECURITY_INFORMATION) {
    if (group == nullptr) return OpErr("SetNamedSecurityInfo", name, ERROR_INVALID_PARAMETER);
    auto gid = GroupGID(*group);
    if (!gid) return OpErr("SetNamedSecurityInfo", name, ERROR_INVALID_PRIMARY_GROUP);
    new_gid = *gid;
    sd.group = *group;
  }
  if (info & DACL_SECURITY_INFORMATION) {
    if (dacl) {
      for (const Ace& ace : *dacl) {
        if (ace.type != ACCESS_ALLOWED_ACE_TYPE) {
          return OpErr("SetNamedSecurityInfo", name, ERROR_NOT_SUPPORTED);
        }
      }
    }
    // A null dacl is stored as "present but without a list", which grants everyone full access and
    // differs from an empty list of entries.
    sd.dacl = dacl ? std::optional<std::vector<Ace>>(*dacl) : std::nullopt;
    sd.control |= SE_DACL_PRESENT;
  }
  if (info & PROTECTED_DACL_SECURITY_INFORMATION) sd.control |= SE_DACL_PROTECTED;
  // Applied second, so this flag wins when both are given.
  if (info & UNPROTECTED_DACL_SECURITY_INFORMATION) sd.control &= ~SE_DACL_PROTECTED;

  if (new_uid != st.st_uid || new_gid != st.st_gid) {
    // Ownership changes before the mode because chown can clear the set-group-ID bit; the fchmod
    // below puts it back from the mode read earlier.
    if (::fchown(fd, new_uid, new_gid) != 0) return SysErr("SetNamedSecurityInfo", name, errno);
  }

  if (info & DACL_SECURITY_INFORMATION) {
    const bool is_dir = S_ISDIR(st.st_mode);
    // The set-group-ID and sticky bits survive a new DACL, but set-user-ID does not: 02755 with
    // new bits 0750 becomes 02750, and 04755 with 0755 becomes 0755.
    const mode_t keep = st.st_mode & (S_ISGID | S_ISVTX);
    PosixAcl access, inherit;
    bool any_inherit = false;
    if (!dacl) {
      access.user_obj = access.group_obj = access.other = 7;
    } else {
      for (const Ace& ace : *dacl) {
        unsigned bits = ModeBits(ace.mask);
        // One ACE can count for the object itself, for its future children, or for both. A
        // directory has a single default ACL, so file and folder inheritance both end up in it.
        if (!(ace.flags & INHERIT_ONLY_ACE)) {
          AddEntry(access, ace.sid, bits, new_uid, new_gid, false);
        }
        if (is_dir && (ace.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE))) {
          any_inherit = true;
          AddEntry(inherit, ace.sid, bits, new_uid, new_gid, true);
        }
      }
    }
    // The mode goes first because chmod rewrites the mask of an existing ACL; the ACL written
    // afterwards then has the last word.
    if (::fchmod(fd, keep | access.Mode()) != 0) {
      return SysErr("SetNamedSecurityInfo", name, errno);
    }
    // Without ACL support the named entries are dropped: the mode bits alone are stricter.
    if (access.Extended()) {
      std::string blob = access.Encode();
      if (::fsetxattr(fd, kAccessAclAttr, blob.data(), blob.size(), 0) != 0 &&
          !NoAttrSupport(errno)) {
        return SysErr("SetNamedSecurityInfo", name, errno);
      }
    } else if (::fremovexattr(fd, kAccessAclAttr) != 0 && errno != ENODATA &&
               !NoAttrSupport(errno)) {
      return SysErr("SetNamedSecurityInfo", name, errno);
    }
    if (is_dir) {
      // Without an inheritable entry, an earlier default ACL is removed so that new children stop
      // receiving it. ENODATA only means there was none.
      if (any_inherit) {
        std::string blob = inherit.Encode();
        if (::fsetxattr(fd, kDefaultAclAttr, blob.data(), blob.size(), 0) != 0 &&
            !NoAttrSupport(errno)) {
          return SysErr("SetNamedSecurityInfo", name, errno);
        }
      } else if (::fremovexattr(fd, kDefaultAclAttr) != 0 && errno != ENODATA &&
                 !NoAttrSupport(errno)) {
        return SysErr("SetNamedSecurityInfo", name, errno);
      }
    }
  }

  // Read again because the steps above may have changed owner, group and mode. A stamp from the
  // first fstat, say 0755 where the mode is now 0750, would make the next read discard the record.
  if (::fstat(fd, &st) != 0) return SysErr("SetNamedSecurityInfo", name, errno);
  std::string rec = EncodeRecord(st, sd);
  // A file system without user attributes keeps no record; reads then derive the descriptor.
  if (::fsetxattr(fd, kRecordAttr, rec.data(), rec.size(), 0) != 0 && !NoAttrSupport(errno)) {
    return SysErr("SetNamedSecurityInfo", name, errno);
  }
  return nullptr;
}

}  // namespace

base::Error SetNamedSecurityInfo(const std::string& name, SeObjectType type, uint32_t info,
                                 const SID* owner, const SID* group, const std::vector<Ace>* dacl) {
  if (type != SE_FILE_OBJECT) return OpErr("SetNamedSecurityInfo", name, ERROR_INVALID_PARAMETER);
  if (info & SACL_SECURITY_INFORMATION) {
    return OpErr("SetNamedSecurityInfo", name, ERROR_NOT_SUPPORTED);
  }
  // O_NONBLOCK keeps a FIFO from blocking the open.
  int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return SysErr("SetNamedSecurityInfo", name, errno);
  // All steps use one descriptor, so renaming the path meanwhile cannot spread them over two
  // objects. A link as the last component fails at the open.
  base::Error err = SetOnFd(fd, name, info, owner, group, dacl);
  ::close(fd);
  return err;
}

base::Result<SecurityDescriptor> GetNamedSecurityInfo(const std::string& name, SeObjectType type,
                                                      uint32_t info) {
  if (type != SE_FILE_OBJECT) {
    return base::Unexpected(OpErr("GetNamedSecurityInfo", name, ERROR_INVALID_PARAMETER));
  }
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) {
    return base::Unexpected(SysErr("GetNamedSecurityInfo", name, errno));
  }
  // Neither call follows a link, so a link is described by its own attributes. A record that
  // cannot be read counts as absent.
  SecurityDescriptor sd = Current(st, ReadAttr([&](char* b, size_t n) {
                                    return ::lgetxattr(name.c_str(), kRecordAttr, b, n);
                                  }));
  if (!(info & OWNER_SECURITY_INFORMATION)) sd.owner.reset();
  if (!(info & GROUP_SECURITY_INFORMATION)) sd.group.reset();
  // The control bits go together with the list, so the result does not claim a DACL the caller did
  // not ask for.
  if (!(info & DACL_SECURITY_INFORMATION)) {
    sd.dacl.reset();
    sd.control &= ~(SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED);
  }
  return sd;
}

}  // namespace winapi
