/*
 * Turns text into a module grid with libqrencode, then draws the grid as characters or as a grey
 * PNG through libpng. Fprintln and EncodePNG share the encode step, so both refuse the same texts.
 * The text forms print the light modules and leave the dark ones blank, which gives the right
 * contrast for light text on a dark terminal.
 */
#include "util/qrcodes/qrcodes.h"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/errno.h"
#include "base/format.h"

namespace util::qrcodes {
namespace {

constexpr int kQuiet = 4;

// The module grid with its quiet zone: true for a dark module.
struct Grid {
  int n = 0;  // modules per side, quiet zone included
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[size_t(y) * size_t(n) + size_t(x)]; }
};

base::Result<Grid> encode(std::string_view text) {
  // The library wants a NUL-ended text; bytes after an inner NUL would be lost.
  if (text.find('\0') != std::string_view::npos)
    return base::Unexpected(base::NewError("text holds a NUL byte"));
  const std::string s(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) {
    // Read before another call can change it. ERANGE means that no symbol is large enough; a zero
    // errno becomes EINVAL, so a failure never turns into an error that says success.
    int e = errno;
    if (e == ERANGE) return base::Unexpected(base::NewError("content too long to encode"));
    return base::Unexpected(base::ErrnoErr(e ? e : EINVAL));
  }
  Grid g;
  // The quiet zone lies on both sides: a symbol 21 modules wide gives a grid of 29.
  g.n = code->width + 2 * kQuiet;
  g.dark.assign(size_t(g.n) * size_t(g.n), false);
  // The lowest bit of each library byte tells whether the module is dark; the other bits describe
  // its role. Symbol module (0, 0) lands at grid (4, 4), and the border keeps the false it was
  // filled with.
  for (int y = 0; y < code->width; y++)
    for (int x = 0; x < code->width; x++)
      g.dark[size_t(y + kQuiet) * size_t(g.n) + size_t(x + kQuiet)] =
          code->data[y * code->width + x] & 1;
  return g;
}

// Each module is two characters wide, which keeps it roughly square in a terminal, where a
// character is about twice as tall as wide.
std::string drawLarge(const Grid& g, std::string_view light) {
  std::string out;
  for (int y = 0; y < g.n; y++) {
    for (int x = 0; x < g.n; x++) {
      if (g.at(x, y)) {
        out += "  ";
      } else {
        out += light;
        out += light;
      }
    }
    out += '\n';
  }
  return out;
}

std::string drawSmall(const Grid& g) {
  std::string out;
  // One line of text carries two module rows, the upper and lower half of each character, so a
  // 29-row grid takes 15 lines.
  for (int y = 0; y < g.n; y += 2) {
    for (int x = 0; x < g.n; x++) {
      const bool upperLight = !g.at(x, y);
      // A symbol's width is odd and the quiet zone adds 8, so the last row has no partner. Reading
      // row y + 1 here would run past the end of the grid.
      if (y + 1 == g.n) {
        out += upperLight ? "▀" : " ";
        continue;
      }
      const bool lowerLight = !g.at(x, y + 1);
      out += upperLight ? (lowerLight ? "█" : "▀") : (lowerLight ? "▄" : " ");
    }
    out += '\n';
  }
  return out;
}

struct pngJob {
  const Grid* g;
  int size;
  std::vector<uint8_t> out;
};

void writeRows(png_structp png, const pngJob& job) {
  std::vector<uint8_t> row(size_t(job.size), 0);
  const Grid& g = *job.g;
  for (int y = 0; y < job.size; y++) {
    // Scales by integer division, which stays below g.n because y is below job.size. With 29
    // modules on 128 pixels, pixels 0 to 4 show module 0 and pixel 5 starts module 1, so modules
    // are 4 or 5 pixels wide.
    const int my = y * g.n / job.size;
    for (int x = 0; x < job.size; x++) row[size_t(x)] = g.at(x * g.n / job.size, my) ? 0 : 255;
    png_write_row(png, row.data());
  }
}

// Writes job's grid as a grey PNG into job->out. libpng reports failures by longjmp, so nothing
// of this frame changes after setjmp.
bool writePNG(pngJob* job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // A failure in a later libpng call comes back here with a nonzero value. Bytes already appended
  // to job->out stay there, and EncodePNG drops them with the job.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(
      png, &job->out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, png_uint_32(job->size), png_uint_32(job->size), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  writeRows(png, *job);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

base::Result<size_t> Fprintln(base::io::Writer& w, std::string_view format, std::string_view text) {
  // Checked before encoding, so an unknown format is the error reported even when the text is also
  // too long.
  if (format != kFormatAuto && format != kFormatASCII && format != kFormatLarge &&
      format != kFormatSmall)
    return base::Unexpected(base::Errorf("unknown QR code format: %q", std::string(format)));
  auto g = encode(text);
  if (!g) return base::Unexpected(base::Errorf("QR code error: %w", g.error()));
  std::string out;
  if (format == kFormatLarge) {
    out = drawLarge(*g, "█");
  } else if (format == kFormatASCII) {
    out = drawLarge(*g, "#");
  } else {
    out = drawSmall(*g);
  }
  // The last drawn row already ends its own line, so this break makes the empty line.
  out += '\n';
  auto r = w.WriteString(out);
  if (r.err) return base::Unexpected(r.err);
  return r.n;
}

base::Result<std::vector<uint8_t>> EncodePNG(std::string_view text, int size) {
  auto g = encode(text);
  if (!g) return base::Unexpected(g.error());
  // A size below the grid, zero and negative included, gives one pixel per module: size 10 with a
  // 29-module grid makes a 29-pixel image.
  pngJob job{&*g, std::max(size, g->n), {}};  // never fewer pixels than modules
  if (!writePNG(&job)) return base::Unexpected(base::NewError("png: encoding failed"));
  return std::move(job.out);
}

}  // namespace util::qrcodes
