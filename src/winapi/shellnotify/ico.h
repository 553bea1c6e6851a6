// Decoding of ICO files into the images a notification area shows: 32-bit images only, as
// width, height and ARGB32 pixels in network byte order, rows top-down.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace winapi::shellnotify {

struct Pixmap {
  int32_t width = 0;
  int32_t height = 0;
  std::string argb;  // width * height * 4 bytes: A, R, G, B per pixel
};

// The most images one file may hold.
inline constexpr size_t kMaxICOImages = 64;

// The 32-bit images of an ICO file, in the file's order. Images of another depth or in PNG form
// are left out; a file with none, a truncated or inconsistent one, is an error.
base::Result<std::vector<Pixmap>> DecodeICO(std::string_view data);

}  // namespace winapi::shellnotify
