/*
 * Parses PE headers once, then serves reads by address from the same source. Open stores the
 * layout, data directories and section table; later lookups use these values and fetch their own
 * bytes on demand. An address goes through OffsetOfRVA to become a source offset, then through
 * ReadOffset to ReadAt, the one place that calls the stored reader and holds ranges to the source
 * size. Whatever the reader draws on must stay usable as long as lookups are made.
 */
#include "winapi/peimage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/endian.h"
#include "base/format.h"
#include "winapi/errors.h"
#include "winapi/unique_fd.h"

namespace winapi {
namespace {

// Single reads beyond this are not believed: no header, directory or record is this large.
constexpr uint32_t kMaxRead = 64 << 20;
// The loader's limit on the number of sections.
constexpr uint32_t kMaxSections = 96;
constexpr uint32_t kMaxCodeView = 24 + 4096;

template <class... A>
base::Error Malformed(std::string_view format, const A&... args) {
  return base::Errorf("pe: %s: %w", base::Sprintf(format, args...),
                      MakeErrno(ERROR_BAD_EXE_FORMAT));
}

}  // namespace

base::Result<PEImage> PEImage::Open(PEReadAt read, uint64_t size, PELayout layout) {
  PEImage img;
  // ReadAt depends on the reader and the size, so both are set before the first read.
  img.read_ = std::move(read);
  img.size_ = size;
  img.layout_ = layout;

  uint8_t dos[64];
  // Tested ahead of ReadAt, which would report a short source as malformed instead of as no PE
  // image.
  if (size < sizeof dos) return base::Unexpected(ErrNotPEImage);
  if (base::Error err = img.ReadAt(0, dos)) return base::Unexpected(err);
  if (dos[0] != 'M' || dos[1] != 'Z') return base::Unexpected(ErrNotPEImage);
  const uint64_t pe = base::Le32(dos + 0x3C);
  uint8_t hdr[4 + 20];
  if (pe + sizeof hdr > size) return base::Unexpected(ErrNotPEImage);
  if (base::Error err = img.ReadAt(pe, hdr)) return base::Unexpected(err);
  if (std::memcmp(hdr, "PE\0\0", 4) != 0) return base::Unexpected(ErrNotPEImage);

  img.machine_ = base::Le16(hdr + 4);
  const uint32_t nsections = base::Le16(hdr + 6);
  const uint32_t opt_size = base::Le16(hdr + 20);
  if (opt_size < 2) return base::Unexpected(Malformed("optional header too short"));
  const uint64_t opt_at = pe + sizeof hdr;
  if (opt_at + opt_size > size) {
    return base::Unexpected(Malformed("optional header runs past the end"));
  }
  std::vector<uint8_t> opt(opt_size);
  if (base::Error err = img.ReadAt(opt_at, opt)) return base::Unexpected(err);
  const uint16_t magic = base::Le16(opt.data());
  // The 64-bit header widens four stack and heap sizes by 4 bytes each, which moves the count from
  // 92 to 108.
  size_t count_at;  // NumberOfRvaAndSizes
  if (magic == 0x10B) {
    count_at = 92;
  } else if (magic == 0x20B) {
    count_at = 108;
    img.is64_ = true;
  } else {
    return base::Unexpected(Malformed("unknown optional header magic %#x", magic));
  }
  if (opt.size() < count_at + 4) {
    return base::Unexpected(Malformed("optional header too short"));
  }
  img.size_of_image_ = base::Le32(&opt[56]);
  img.size_of_headers_ = base::Le32(&opt[60]);
  // The claimed count is cut to the entries that fit and to 16. With a 64-bit header of 128 bytes,
  // (128 - 108 - 4) / 8 leaves at most 2, whatever the count claims.
  const size_t ndirs =
      std::min<size_t>({base::Le32(&opt[count_at]), (opt.size() - count_at - 4) / 8, 16});
  for (size_t i = 0; i < ndirs; i++) {
    const uint8_t* d = &opt[count_at + 4 + i * 8];
    img.dirs_.push_back({base::Le32(d), base::Le32(d + 4)});
  }

  if (nsections > kMaxSections) {
    return base::Unexpected(Malformed("%d sections", nsections));
  }
  const uint64_t sect_at = opt_at + opt_size;
  if (sect_at + uint64_t(nsections) * 40 > size) {
    return base::Unexpected(Malformed("section table runs past the end"));
  }
  std::vector<uint8_t> table(size_t(nsections) * 40);
  if (base::Error err = img.ReadAt(sect_at, table)) return base::Unexpected(err);
  for (uint32_t i = 0; i < nsections; i++) {
    const uint8_t* s = &table[i * 40];
    PESection sec;
    // A name of exactly 8 characters has no terminator, hence the bounded length.
    sec.name.assign(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), 8));
    sec.virtual_size = base::Le32(s + 8);
    sec.rva = base::Le32(s + 12);
    sec.raw_size = base::Le32(s + 16);
    sec.raw_offset = base::Le32(s + 20);
    img.sections_.push_back(std::move(sec));
  }
  return img;
}

base::Result<PEImage> PEImage::OpenFile(const std::string& path) {
  // c_str() would end at an embedded NUL and open a different path.
  if (path.find('\0') != std::string::npos) {
    return base::Unexpected(MakeErrno(ERROR_INVALID_NAME));
  }
  // std::function needs a copyable callable; the shared pointer lets copies of the reader keep one
  // descriptor alive.
  auto src = std::make_shared<UniqueFd>(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src->valid()) return base::Unexpected(MakeLinuxErrno(errno));
  struct stat st;
  if (fstat(src->get(), &st) != 0) return base::Unexpected(MakeLinuxErrno(errno));
  if (!S_ISREG(st.st_mode)) return base::Unexpected(ErrNotPEImage);
  auto read = [src](uint64_t off, std::span<uint8_t> buf) -> base::Error {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = pread(src->get(), buf.data() + done, buf.size() - done, off_t(off + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return MakeLinuxErrno(errno);
      // Reached when the file shrinks after fstat; without this the loop would never end.
      if (n == 0) return Malformed("unexpected end of file");
      done += size_t(n);
    }
    return nullptr;
  };
  return Open(read, uint64_t(st.st_size), PELayout::kFile);
}

base::Result<PEImage> PEImage::FromBytes(std::span<const uint8_t> bytes, PELayout layout) {
  auto read = [bytes](uint64_t off, std::span<uint8_t> buf) -> base::Error {
    // Open checks every range against the size first.
    std::memcpy(buf.data(), bytes.data() + off, buf.size());
    return nullptr;
  };
  return Open(read, bytes.size(), layout);
}

base::Error PEImage::ReadAt(uint64_t off, std::span<uint8_t> buf) const {
  // Subtracting after the first test avoids an overflowing sum. With size_ 100, 20 bytes at offset
  // 90 are refused because only 10 remain.
  if (off > size_ || buf.size() > size_ - off) {
    return Malformed("range %#x+%d outside the image", off, buf.size());
  }
  if (buf.empty()) return nullptr;
  return read_(off, buf);
}

PEDataDirectory PEImage::DataDirectory(int index) const {
  if (index < 0 || size_t(index) >= dirs_.size()) return {};
  return dirs_[size_t(index)];
}

// Turns an address range into a source offset, or fails if no single region holds it whole. In a
// mapped image the offset is the address itself; in a file the headers are tried first, then the
// sections in table order. The sum is 64-bit so that 0xFFFFFFF0 + 0x20 does not wrap to 0x10.
base::Result<uint64_t> PEImage::OffsetOfRVA(uint32_t rva, uint32_t size) const {
  const uint64_t end = uint64_t(rva) + size;
  if (layout_ == PELayout::kMapped) {
    if (end > size_) return base::Unexpected(Malformed("RVA %#x+%d outside the image", rva, size));
    return rva;
  }
  if (end <= size_of_headers_ && end <= size_) return rva;
  for (const PESection& s : sections_) {
    if (rva < s.rva) continue;
    const uint64_t in = rva - s.rva;
    // Only bytes stored in the file count, so a range reaching into a section's zero-filled tail
    // is not found. With rva 0x1000, raw_offset 0x400 and raw_size 0x200, address 0x1010 gives
    // 0x410. The result may still lie past the end of the file, which ReadOffset checks.
    if (in + size <= s.raw_size) return uint64_t(s.raw_offset) + in;
  }
  return base::Unexpected(Malformed("RVA %#x+%d outside the file's sections", rva, size));
}

base::Result<std::vector<uint8_t>> PEImage::ReadRVA(uint32_t rva, uint32_t size) const {
  if (size > kMaxRead) return base::Unexpected(Malformed("read of %d bytes", size));
  auto off = OffsetOfRVA(rva, size);
  if (!off) return base::Unexpected(off.error());
  return ReadOffset(*off, size);
}

base::Result<std::vector<uint8_t>> PEImage::ReadOffset(uint64_t off, uint32_t size) const {
  if (size > kMaxRead) return base::Unexpected(Malformed("read of %d bytes", size));
  // Refuse a range past the end before allocating for it: directory sizes are not trusted.
  if (off > size_ || size > size_ - off) {
    return base::Unexpected(Malformed("range %#x+%d outside the image", off, size));
  }
  std::vector<uint8_t> out(size);
  if (base::Error err = ReadAt(off, out)) return base::Unexpected(err);
  return out;
}

base::Result<std::vector<PEDebugEntry>> PEImage::DebugDirectory() const {
  PEDataDirectory d = DataDirectory(IMAGE_DIRECTORY_ENTRY_DEBUG);
  std::vector<PEDebugEntry> out;
  if (d.rva == 0 || d.size == 0) return out;
  auto raw = ReadRVA(d.rva, d.size);
  if (!raw) return base::Unexpected(raw.error());
  // Entries are 28 bytes and a partial one at the end is dropped: 60 bytes give two entries.
  for (size_t p = 0; p + 28 <= raw->size(); p += 28) {
    const uint8_t* e = raw->data() + p;
    out.push_back({base::Le32(e + 12), base::Le32(e + 16), base::Le32(e + 20), base::Le32(e + 24)});
  }
  return out;
}

base::Result<CodeViewInfo> PEImage::ReadCodeView(const PEDebugEntry& entry) const {
  if (entry.size < 24) return base::Unexpected(Malformed("CodeView record too short"));
  // A longer record is read only in part, which cuts the path short: 5000 bytes become 4120. The
  // minimum of 24 above keeps the fixed fields in range.
  const uint32_t size = std::min(entry.size, kMaxCodeView);
  std::vector<uint8_t> raw(size);
  // Debug data need not belong to a section, so a file is read by raw offset. In memory only the
  // RVA helps, and 0 there means the record was not loaded.
  if (layout_ == PELayout::kMapped) {
    if (entry.rva == 0) return base::Unexpected(Malformed("CodeView record not mapped"));
    auto r = ReadRVA(entry.rva, size);
    if (!r) return base::Unexpected(r.error());
    raw = std::move(*r);
  } else if (base::Error err = ReadAt(entry.raw_offset, raw)) {
    return base::Unexpected(err);
  }
  if (std::memcmp(raw.data(), "RSDS", 4) != 0) {
    return base::Unexpected(Malformed("unsupported CodeView signature %q",
                                      std::string(reinterpret_cast<char*>(raw.data()), 4)));
  }
  CodeViewInfo cv;
  cv.guid = GUID::FromBytes(std::span<const uint8_t, 16>(raw.data() + 4, 16));
  cv.age = base::Le32(raw.data() + 20);
  const char* path = reinterpret_cast<const char*>(raw.data() + 24);
  cv.pdb_path.assign(path, strnlen(path, raw.size() - 24));
  return cv;
}

// Walks the resource tree by type, name and language to a data entry and returns the bytes it
// points at. Offsets inside the tree are relative to the resource section. The depth is fixed, so
// entries pointing back at an earlier table cannot make it loop.
base::Result<std::vector<uint8_t>> PEImage::FindResource(uint32_t type) const {
  PEDataDirectory d = DataDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE);
  if (d.rva == 0 || d.size == 0) {
    return base::Unexpected(MakeErrno(ERROR_RESOURCE_DATA_NOT_FOUND));
  }
  // Lets the 32-bit sums of d.rva and an offset below be formed without wrapping, since each
  // offset is first held within d.size.
  if (uint64_t(d.rva) + d.size > UINT32_MAX) {
    return base::Unexpected(Malformed("resource section beyond the address space"));
  }
  // The entries of the directory table at off (relative to the resource section): pairs of
  // (name or id, offset of data or subdirectory).
  auto entries = [&](uint32_t off) -> base::Result<std::vector<std::pair<uint32_t, uint32_t>>> {
    if (uint64_t(off) + 16 > d.size) {
      return base::Unexpected(Malformed("resource directory outside the section"));
    }
    auto h = ReadRVA(d.rva + off, 16);
    if (!h) return base::Unexpected(h.error());
    // Named entries and id entries are counted separately. The sum is at most 131070, so n * 8
    // fits the uint32_t cast.
    const uint64_t n = uint64_t(base::Le16(h->data() + 12)) + base::Le16(h->data() + 14);
    if (uint64_t(off) + 16 + n * 8 > d.size) {
      return base::Unexpected(Malformed("resource directory entries outside the section"));
    }
    std::vector<std::pair<uint32_t, uint32_t>> out;
    if (n == 0) return out;
    auto raw = ReadRVA(d.rva + off + 16, uint32_t(n * 8));
    if (!raw) return base::Unexpected(raw.error());
    for (uint64_t i = 0; i < n; i++) {
      out.emplace_back(base::Le32(raw->data() + i * 8), base::Le32(raw->data() + i * 8 + 4));
    }
    return out;
  };
  constexpr uint32_t kSubdir = 0x80000000;
  auto types = entries(0);
  if (!types) return base::Unexpected(types.error());
  uint32_t at = 0;
  bool found = false;
  for (auto [id, off] : *types) {
    // Named entries have the top bit of the first field set, so they do not match a small numeric
    // id.
    if (id == type) {
      at = off;
      found = true;
      break;
    }
  }
  if (!found) return base::Unexpected(MakeErrno(ERROR_RESOURCE_TYPE_NOT_FOUND));
  // Type, then name, then language: the first of each below the type.
  for (int level = 0; level < 2; level++) {
    if ((at & kSubdir) == 0) return base::Unexpected(Malformed("resource tree too shallow"));
    auto next = entries(at & ~kSubdir);
    if (!next) return base::Unexpected(next.error());
    if (next->empty()) return base::Unexpected(MakeErrno(ERROR_RESOURCE_TYPE_NOT_FOUND));
    at = (*next)[0].second;
  }
  if ((at & kSubdir) != 0) return base::Unexpected(Malformed("resource tree too deep"));
  if (uint64_t(at) + 16 > d.size) {
    return base::Unexpected(Malformed("resource data entry outside the section"));
  }
  auto leaf = ReadRVA(d.rva + at, 16);
  if (!leaf) return base::Unexpected(leaf.error());
  // Unlike the offsets in the tree, the data entry holds an RVA of the image, so d.rva is not
  // added.
  return ReadRVA(base::Le32(leaf->data()), base::Le32(leaf->data() + 4));
}

}  // namespace winapi
