/*
 * Turns the bytes of an icon file into top-down ARGB pixmaps. DecodeICO checks the directory and
 * each entry's bounds, then passes that image's slice to decodeDIB, which checks the header and
 * sizes before it touches pixels. Images in a form it leaves out are skipped, but a malformed one
 * fails the whole file, as does a file with no usable image.
 */
#include "winapi/shellnotify/ico.h"

#include "base/endian.h"
#include "base/format.h"

namespace winapi::shellnotify {

namespace {

constexpr size_t kDirSize = 6;
constexpr size_t kEntrySize = 16;
constexpr size_t kInfoHeaderSize = 40;
constexpr int32_t kMaxSide = 256;

// Neither reader checks bounds; callers must have made sure that the bytes at the offset exist.
uint16_t u16(std::string_view d, size_t at) {
  return base::Le16(reinterpret_cast<const uint8_t*>(d.data() + at));
}
uint32_t u32(std::string_view d, size_t at) {
  return base::Le32(reinterpret_cast<const uint8_t*>(d.data() + at));
}

// One image's DIB (a BITMAPINFOHEADER, then bottom-up BGRA rows, then the 1-bit AND mask):
// *skipped (and an empty Pixmap) when its depth or form is one we leave out.
base::Result<Pixmap> decodeDIB(std::string_view img, bool* skipped) {
  *skipped = false;
  if (img.size() >= 8 && img.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    *skipped = true;
    return Pixmap{};
  }
  if (img.size() < kInfoHeaderSize) return base::Unexpected(base::NewError("ico: short image"));
  uint32_t hdr = u32(img, 0);
  auto width = static_cast<int32_t>(u32(img, 4));
  auto height2 = static_cast<int32_t>(u32(img, 8));
  uint16_t bits = u16(img, 14);
  uint32_t compression = u32(img, 16);
  if (hdr < kInfoHeaderSize || hdr > img.size()) {
    return base::Unexpected(base::NewError("ico: bad image header"));
  }
  // Tested before the dimensions, so an image of another depth is skipped even if its size would
  // be an error.
  if (bits != 32 || compression != 0) {
    *skipped = true;
    return Pixmap{};
  }
  // The DIB's height covers the colour rows and the mask rows.
  if (width <= 0 || width > kMaxSide || height2 <= 0 || height2 % 2 != 0 ||
      height2 / 2 > kMaxSide) {
    return base::Unexpected(base::Errorf("ico: bad image size %dx%d", width, height2 / 2));
  }
  int32_t height = height2 / 2;
  size_t row = static_cast<size_t>(width) * 4;
  size_t colour = row * static_cast<size_t>(height);
  // hdr is at most img.size() by the check above, so the subtraction cannot wrap.
  if (img.size() - hdr < colour) return base::Unexpected(base::NewError("ico: short image"));
  std::string_view px = img.substr(hdr, colour);
  // Mask rows are padded to 32 bits: a width of 48 gives (48 + 31) / 32 * 4 = 8 bytes.
  size_t maskRow = (static_cast<size_t>(width) + 31) / 32 * 4;
  std::string_view mask = img.substr(hdr + colour);
  // A short or absent mask is no error; an image without alpha then becomes fully opaque.
  bool haveMask = mask.size() >= maskRow * static_cast<size_t>(height);

  Pixmap p{width, height, std::string(colour, '\0')};
  bool anyAlpha = false;
  for (int32_t y = 0; y < height; y++) {
    // Rows are stored bottom-up, so output row 0 comes from the last stored row.
    std::string_view src = px.substr(static_cast<size_t>(height - 1 - y) * row, row);
    char* dst = p.argb.data() + static_cast<size_t>(y) * row;
    for (int32_t x = 0; x < width; x++) {
      const char* s = src.data() + x * 4;  // B, G, R, A
      dst[x * 4] = s[3];
      dst[x * 4 + 1] = s[2];
      dst[x * 4 + 2] = s[1];
      dst[x * 4 + 3] = s[0];
      anyAlpha |= s[3] != 0;
    }
  }
  // Images without alpha take their transparency from the AND mask (a set bit is transparent).
  if (!anyAlpha) {
    for (int32_t y = 0; y < height; y++) {
      for (int32_t x = 0; x < width; x++) {
        bool clear = false;
        if (haveMask) {
          auto b = static_cast<uint8_t>(
              mask[static_cast<size_t>(height - 1 - y) * maskRow + static_cast<size_t>(x) / 8]);
          // The leftmost pixel is the highest bit: x = 10 is bit 5 of byte 1.
          clear = (b >> (7 - x % 8)) & 1;
        }
        p.argb[(static_cast<size_t>(y) * width + x) * 4] = clear ? '\0' : '\xff';
      }
    }
  }
  return p;
}

}  // namespace

base::Result<std::vector<Pixmap>> DecodeICO(std::string_view data) {
  if (data.size() < kDirSize || u16(data, 0) != 0 || u16(data, 2) != 1) {
    return base::Unexpected(base::NewError("ico: not an icon file"));
  }
  size_t count = u16(data, 4);
  if (count == 0) return base::Unexpected(base::NewError("ico: no images"));
  if (count > kMaxICOImages) return base::Unexpected(base::Errorf("ico: %d images", count));
  if (data.size() < kDirSize + count * kEntrySize) {
    return base::Unexpected(base::NewError("ico: short directory"));
  }
  std::vector<Pixmap> out;
  for (size_t i = 0; i < count; i++) {
    size_t e = kDirSize + i * kEntrySize;
    uint32_t size = u32(data, e + 8);
    uint32_t offset = u32(data, e + 12);
    // Written without adding the two: in 32 bits, offset 0x20 plus size 0xFFFFFFF0 would wrap to
    // 0x10 and pass.
    if (offset > data.size() || size > data.size() - offset) {
      return base::Unexpected(base::Errorf("ico: image %d lies outside the file", i + 1));
    }
    bool skipped = false;
    auto p = decodeDIB(data.substr(offset, size), &skipped);
    if (!p.has_value()) return base::Unexpected(p.error());
    if (!skipped) out.push_back(std::move(*p));
  }
  if (out.empty()) return base::Unexpected(base::NewError("ico: no 32-bit image"));
  return out;
}

}  // namespace winapi::shellnotify
