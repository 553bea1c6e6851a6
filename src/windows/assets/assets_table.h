// The table of embedded files that the build generates (assets_data.cc in the build tree).
#pragma once

#include <cstddef>

namespace windows::assets {

struct Entry {
  const char* name;
  const unsigned char* data;
  size_t size;
};
extern const Entry kEntries[];
extern const size_t kNumEntries;

}  // namespace windows::assets
