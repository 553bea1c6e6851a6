// Atomic file replacement: a reader sees either the old or the new content, never a partial
// file.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "base/errors.h"

namespace atomicfile {

// Writes data to a new temporary file beside name ("<name>.tmp<random>"), flushes it to stable
// storage and renames it over name. On any failure the temporary file is removed and name keeps
// its old content. A name that exists and is not a regular file is refused with
// "<name> already exists and is not a regular file".
base::Error WriteFile(const std::string& name, std::span<const uint8_t> data, mode_t perm);
base::Error WriteFile(const std::string& name, std::string_view data, mode_t perm);

// Replaces destination with source.
base::Error Rename(const std::string& source, const std::string& destination);

// Removes the temporary files that WriteFile calls for name left behind when the process died
// before their rename: the regular files "<name>.tmp<digits>" in name's directory, nothing
// else. Call it before the first write of name. Returns the paths removed.
std::vector<std::string> RemoveStaleTemps(const std::string& name);

}  // namespace atomicfile
