// The files embedded into the tray program: assets/<name> by name ("tray-light.ico").
#pragma once

#include <string_view>

#include "base/errors.h"

namespace windows::assets {

// The bytes of an embedded file; "open assets/<name>: file does not exist" when there is none.
base::Result<std::string_view> Read(std::string_view name);

}  // namespace windows::assets
