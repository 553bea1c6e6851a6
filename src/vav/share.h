// A folder shared through the network drive, as the preferences carry it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/reflect.h"
#include "types/views/record.h"

namespace vav {

struct Share {
  // The name peers see.
  std::string Name;
  // The local folder.
  std::string Path;
  // The local user whose rights the share is served with.
  std::string As;
  // Opaque platform bookmark bytes; carried, copied and compared, never read.
  std::vector<uint8_t> BookmarkData;

  LK_RECORD(Share, LK_FIELD(Name, "name,omitempty"), LK_FIELD(Path, "path,omitempty"),
            LK_FIELD(As, "who,omitempty"), LK_FIELD(BookmarkData, "bookmarkData,omitempty"));
};

// A read-only view of a Share.
using ShareView = types::views::RecordView<Share>;

}  // namespace vav

template <>
struct types::views::ViewFor<vav::Share> {
  using type = vav::ShareView;
};
