/*
 * Reads a file's version resource and looks up values in it by path. The two file functions each
 * open the image anew through VersionResource and hand back raw bytes. VerQueryValueW works on
 * such a block alone: it parses the root node, then goes down one level for each name in the path,
 * parsing siblings until a key matches. Nothing is cached between calls.
 */
#include "winapi/version.h"

#include <algorithm>
#include <cctype>

#include "base/endian.h"
#include "base/format.h"
#include "base/strings.h"
#include "winapi/errors.h"
#include "winapi/peimage.h"
#include "winapi/registry.h"

namespace winapi {
namespace {

base::Result<std::vector<uint8_t>> VersionResource(const std::string& path) {
  auto img = PEImage::OpenFile(path);
  if (!img) {
    if (img.error() == ErrNotPEImage) {
      return base::Unexpected(MakeErrno(ERROR_RESOURCE_TYPE_NOT_FOUND));
    }
    return base::Unexpected(img.error());
  }
  auto r = img->FindResource(RT_VERSION);
  if (!r && base::Is(r.error(), MakeErrno(ERROR_RESOURCE_DATA_NOT_FOUND))) {
    // A missing version entry gets the same code as a file that is no PE image; other errors pass
    // through unchanged.
    return base::Unexpected(MakeErrno(ERROR_RESOURCE_TYPE_NOT_FOUND));
  }
  return r;
}

// One node of the version tree: wLength, wValueLength, wType, the NUL-terminated UTF-16 key,
// padding to 32 bits, the value, padding, then the children up to wLength.
struct Node {
  size_t begin = 0, end = 0;  // the node within the block
  std::string key;
  std::span<const uint8_t> value;
  bool text = false;
  size_t children = 0;  // where the children begin
};

// Rounds up to a multiple of 4: 38 gives 40, and 40 stays 40.
size_t Align4(size_t n) { return (n + 3) & ~size_t(3); }

base::Error Bad(std::string_view what) {
  return base::Errorf("version resource: %s: %w", what, MakeErrno(ERROR_INVALID_DATA));
}

// Offsets count from the start of b, since padding is relative to the block. A root with the
// 15-unit key VS_VERSION_INFO and a 52-byte binary value has its key at 6, its NUL at 36, its
// value at 40 and its children at 92.
base::Result<Node> ParseNode(std::span<const uint8_t> b, size_t at, size_t limit) {
  if (limit > b.size() || at + 6 > limit) return base::Unexpected(Bad("truncated node"));
  Node n;
  n.begin = at;
  const size_t len = base::Le16(&b[at]);
  const size_t vlen = base::Le16(&b[at + 2]);
  n.text = base::Le16(&b[at + 4]) == 1;
  // The minimum of 6 keeps the sibling loop in VerQueryValueW moving forward; the upper bound
  // keeps a child inside its parent.
  if (len < 6 || at + len > limit) return base::Unexpected(Bad("bad node length"));
  n.end = at + len;
  size_t p = at + 6;
  size_t key_end = p;
  while (key_end + 2 <= n.end && base::Le16(&b[key_end]) != 0) key_end += 2;
  if (key_end + 2 > n.end) return base::Unexpected(Bad("unterminated key"));
  n.key = FromUTF16(b.subspan(p, key_end - p));
  p = Align4(key_end + 2);
  // Text lengths count UTF-16 units; some compilers count bytes, so stay inside the node.
  size_t vbytes = n.text ? vlen * 2 : vlen;
  // Padding may point past a node that ends right after its key. In a 10-byte node with a one-unit
  // key, p becomes 12 and is cut to 10, so n.end - p cannot wrap.
  if (p > n.end) p = n.end;
  vbytes = std::min(vbytes, n.end - p);
  n.value = b.subspan(p, vbytes);
  if (n.text) {
    size_t t = 0;
    while (t + 2 <= n.value.size() && base::Le16(&n.value[t]) != 0) t += 2;
    n.value = n.value.first(t);
  }
  n.children = std::min(Align4(p + vbytes), n.end);
  return n;
}

}  // namespace

base::Result<uint32_t> GetFileVersionInfoSizeW(const std::string& path) {
  auto r = VersionResource(path);
  if (!r) return base::Unexpected(r.error());
  if (r->empty()) return base::Unexpected(MakeErrno(ERROR_RESOURCE_TYPE_NOT_FOUND));
  return uint32_t(r->size());
}

base::Result<std::vector<uint8_t>> GetFileVersionInfoW(const std::string& path, uint32_t size) {
  auto r = VersionResource(path);
  if (!r) return base::Unexpected(r.error());
  if (r->size() > size) r->resize(size);
  return r;
}

base::Result<VerValue> VerQueryValueW(std::span<const uint8_t> block, std::string_view sub_block) {
  auto node = ParseNode(block, 0, block.size());
  if (!node) return base::Unexpected(node.error());
  size_t start = 0;
  // Empty names are skipped, so "\" yields the root itself and a leading separator does no harm.
  // The last name sets start to size + 1, which ends the loop.
  while (start <= sub_block.size()) {
    size_t sep = sub_block.find('\\', start);
    if (sep == std::string_view::npos) sep = sub_block.size();
    std::string_view name = sub_block.substr(start, sep - start);
    start = sep + 1;
    if (name.empty()) continue;
    bool found = false;
    for (size_t at = node->children; at + 6 <= node->end;) {
      auto child = ParseNode(block, at, node->end);
      // A malformed sibling ahead of the wanted one fails the whole query.
      if (!child) return base::Unexpected(child.error());
      if (base::EqualFoldASCII(child->key, name)) {
        node = std::move(child);
        found = true;
        break;
      }
      at = Align4(child->end);
    }
    if (!found) return base::Unexpected(MakeErrno(ERROR_RESOURCE_TYPE_NOT_FOUND));
  }
  return VerValue{node->value, node->text};
}

}  // namespace winapi
