// POSIX access control lists in the form the kernel keeps them (system.posix_acl_access), shared
// by the files' security descriptors and the pipes' socket files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace winapi::internal {

inline constexpr char kAccessAclAttr[] = "system.posix_acl_access";

// One POSIX ACL: the three classes plus named users and groups.
struct PosixAcl {
  unsigned user_obj = 0, group_obj = 0, other = 0;
  std::map<uid_t, unsigned> users;
  std::map<gid_t, unsigned> groups;

  bool Extended() const { return !users.empty() || !groups.empty(); }
  unsigned Mask() const {
    unsigned m = group_obj;
    for (const auto& [id, bits] : users) m |= bits;
    for (const auto& [id, bits] : groups) m |= bits;
    return m;
  }
  // The permission bits of the mode: the group class shows the mask when there are named
  // entries.
  mode_t Mode() const {
    return mode_t(user_obj << 6 | (Extended() ? Mask() : group_obj) << 3 | other);
  }
  // The xattr form: version 2, then (tag, perm, id) entries in tag and id order.
  std::string Encode() const {
    std::string out;
    auto put16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    auto put32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto entry = [&](uint16_t tag, unsigned perm, uint32_t id) {
      put16(tag);
      put16(uint16_t(perm));
      put32(id);
    };
    constexpr uint32_t kUndefined = 0xFFFFFFFF;
    put32(2);
    entry(0x01, user_obj, kUndefined);
    for (const auto& [id, bits] : users) entry(0x02, bits, id);
    entry(0x04, group_obj, kUndefined);
    for (const auto& [id, bits] : groups) entry(0x08, bits, id);
    if (Extended()) entry(0x10, Mask(), kUndefined);
    entry(0x20, other, kUndefined);
    return out;
  }
};

// The permission bits that the access ACL blob gives the named user uid, the mask applied; none
// when the blob names no such user or does not parse.
std::optional<unsigned> NamedUserPermissions(std::string_view blob, uid_t uid);

}  // namespace winapi::internal
