// The running program's build record: its main package path, module and build settings
// (source revision, commit time, modified flag, compiler), embedded at build time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

struct BuildRecord {
  std::string Path;        // main package path, e.g. "ostrel/cmd/larkspired"
  std::string MainModule;  // the main module's path, e.g. "ostrel"
  // Settings in record order: "compiler", "vcs.revision", "vcs.time", "vcs.modified", ...
  std::vector<std::pair<std::string, std::string>> Settings;

  // The value of a setting, or "" when absent.
  std::string Setting(std::string_view key) const;
};

// Start and end markers around the record text in the executable image.
inline constexpr std::string_view kBuildRecordStart{
    "\x30\x77\xaf\x0c\x92\x74\x08\x02\x41\xe1\xc1\x07\xe6\xd6\x18\xe6", 16};
inline constexpr std::string_view kBuildRecordEnd{
    "\xf9\x32\x43\x31\x86\x18\x20\x72\x00\x82\x42\x10\x41\x16\xd8\xf2", 16};

// Parses the text between the markers (lines "path\t...", "mod\t...", "build\tkey=value").
std::optional<BuildRecord> ParseBuildRecord(std::string_view text);

// The record embedded in this program; empty when the program was linked without one.
const std::optional<BuildRecord>& ReadBuildRecord();

// The raw record text embedded in this program (without markers); empty when absent.
std::string_view EmbeddedBuildRecordText();

}  // namespace base
