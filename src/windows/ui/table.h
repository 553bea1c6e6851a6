// The generated table of the embedded ui/ files (files.cc in the build tree).
#pragma once

#include <cstddef>
#include <string_view>

namespace windows::ui {

struct Entry {
  std::string_view Name;  // relative to ui/, "/"-separated
  const unsigned char* Data;
  size_t Size;
};

extern const Entry kFiles[];
extern const size_t kFileCount;

}  // namespace windows::ui
