// Internals of the registry shared between its files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "winapi/registry.h"

namespace winapi::internal {

struct NamedValue {
  std::string name;
  Value value;
};

// The case-insensitive form of a key or value name.
std::string FoldName(std::string_view s);
// A name in double quotes with the escapes of the value file.
std::string Quote(std::string_view s);
// Reads a quoted string at the front of s and removes it from s.
base::Result<std::string> TakeQuoted(std::string_view& s);

// The values of a ".values" file, in file order; errors carry ERROR_BADDB and the line.
base::Result<std::vector<NamedValue>> ParseValuesFile(std::string_view text);
std::string FormatValuesFile(const std::vector<NamedValue>& values);

// Fills a newly created machine hive with the facts Windows keeps there (sysinfo.cc).
base::Error SeedMachineHive(const Key& hklm);

}  // namespace winapi::internal
