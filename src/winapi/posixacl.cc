/*
 * Finds one named user's bits in a binary access ACL and limits them by the mask entry, rejecting
 * blobs of another version or with a partial entry.
 */
#include "winapi/posixacl.h"

#include <cstring>

namespace winapi::internal {

std::optional<unsigned> NamedUserPermissions(std::string_view blob, uid_t uid) {
  constexpr size_t kHeader = 4, kEntry = 8;
  uint32_t version = 0;
  if (blob.size() < kHeader || (blob.size() - kHeader) % kEntry != 0) return std::nullopt;
  std::memcpy(&version, blob.data(), 4);
  if (version != 2) return std::nullopt;
  std::optional<unsigned> perm;
  unsigned mask = 7;
  for (size_t off = kHeader; off < blob.size(); off += kEntry) {
    uint16_t tag, bits;
    uint32_t id;
    std::memcpy(&tag, blob.data() + off, 2);
    std::memcpy(&bits, blob.data() + off + 2, 2);
    std::memcpy(&id, blob.data() + off + 4, 4);
    if (tag == 0x02 && id == uid) perm = bits & 7u;
    if (tag == 0x10) mask = bits & 7u;
  }
  // Applied after the loop because Encode writes the mask behind the named users: bits 6 under
  // mask 4 give 4.
  if (perm) *perm &= mask;
  return perm;
}

}  // namespace winapi::internal
