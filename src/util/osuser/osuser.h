// Account lookup by name.
#pragma once

#include <string_view>

#include "base/errors.h"
#include "winapi/sid.h"

namespace util::osuser {

// The account named name ("user" or "DOMAIN\user"), from the system's account database only.
base::Result<winapi::User> LookupByUsername(std::string_view name);

}  // namespace util::osuser
