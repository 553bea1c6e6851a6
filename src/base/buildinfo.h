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

// Start and end markers (16 bytes each) around the record text in the executable image. They are
// assembled at run time, so the program's own copy of them is never mistaken for a record.
std::string_view BuildRecordStartMarker();
std::string_view BuildRecordEndMarker();

// Parses the text between the markers (lines "path\t...", "mod\t...", "build\tkey=value").
std::optional<BuildRecord> ParseBuildRecord(std::string_view text);

// The record embedded in this program; empty when the program was linked without one.
const std::optional<BuildRecord>& ReadBuildRecord();

// The raw record text embedded in this program (without markers); empty when absent.
std::string_view EmbeddedBuildRecordText();

}  // namespace base
