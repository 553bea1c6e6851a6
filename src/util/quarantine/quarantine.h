// The Internet-zone mark of a downloaded file. On Windows it is the file's "Zone.Identifier"
// stream; here the same bytes go into the extended attribute user.Zone.Identifier.
#pragma once

#include <string_view>

#include "base/errors.h"

namespace util::quarantine {

// The mark's text: the zone-transfer section naming zone 3 (Internet), no final line end.
inline constexpr std::string_view kZoneIdentifier = "[ZoneTransfer]\r\nZoneId=3";
// Where the mark is kept.
inline constexpr const char* kAttrName = "user.Zone.Identifier";

// Marks the open file fd (created or replaced), before any content is written.
base::Error SetQuarantineAttr(int fd);

}  // namespace util::quarantine
