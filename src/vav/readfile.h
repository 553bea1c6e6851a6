// Reading a whole file, for the small files the VAV records come from.
#pragma once

#include <string>

#include "base/errors.h"

namespace vav {

// The whole content of the file at path; errors are "open <path>: ..." or "read <path>: ..."
// and carry the system's errno (ENOENT for a missing file).
base::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace vav
