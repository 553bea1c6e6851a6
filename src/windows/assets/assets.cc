/*
 * Looks embedded files up by exact name in the generated table and returns views straight into its
 * data, so callers have nothing to free.
 */
#include "windows/assets/assets.h"

#include "base/format.h"
#include "windows/assets/assets_table.h"

namespace windows::assets {

base::Result<std::string_view> Read(std::string_view name) {
  for (size_t i = 0; i < kNumEntries; i++) {
    if (name == kEntries[i].name) {
      return std::string_view(reinterpret_cast<const char*>(kEntries[i].data), kEntries[i].size);
    }
  }
  return base::Unexpected(base::Errorf("open assets/%s: file does not exist", name));
}

}  // namespace windows::assets
