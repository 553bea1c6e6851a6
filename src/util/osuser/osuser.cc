/*
 * Passes the name to winapi::LookupUserByName and returns its account or error unchanged.
 */
#include "util/osuser/osuser.h"

namespace util::osuser {

base::Result<winapi::User> LookupByUsername(std::string_view name) {
  return winapi::LookupUserByName(name);
}

}  // namespace util::osuser
