// The parts of the completion engine its tests and the request command reach.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "base/format.h"
#include "cmd/larkspire/cli/ffcomplete/ffcomplete.h"

namespace cmd::larkspire::cli::ffcomplete::internal {

struct SplitFlags {
  std::vector<std::string> flagArgs, rest;
  std::optional<std::string> dangling;  // a flag that takes a value, typed last
};
// Splits the words into the flag arguments of fs, the rest, and a dangling flag.
SplitFlags splitFlagArgs(FlagSet& fs, const std::vector<std::string>& words);

// The registered completers, or null.
const CompleteFunc* argCompleter(const Command* c);
const CompleteFunc* flagCompleter(const cli::Flag* f);

// Makes the set return parse errors, printing nothing.
void prepareForCompletion(FlagSet& fs);

// Writes one line to the debug file while a request runs with one; nothing otherwise.
void debugLine(const std::source_location& at, std::string_view msg);
// A format with the position it is written at.
struct DebugFormat {
  template <class S>
  DebugFormat(const S& s, std::source_location at = std::source_location::current())
      : text(s), at(at) {}
  std::string_view text;
  std::source_location at;
};
template <class... A>
void debugf(DebugFormat format, const A&... args) {
  debugLine(format.at, base::Sprintf(format.text, args...));
}

}  // namespace cmd::larkspire::cli::ffcomplete::internal
