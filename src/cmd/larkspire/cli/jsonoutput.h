// The flag values that select JSON output, and the head of versioned JSON documents.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/reflect.h"
#include "cmd/larkspire/cli/ffcli.h"

namespace cmd::larkspire::cli::jsonoutput {

// The value of a --json flag of versioned output. It is a boolean flag, so a bare --json asks for
// version 1; an integer (decimal, or in 0x, 0o or 0b form) asks for that version, 0 included;
// a boolean false asks for no JSON.
struct SchemaVersion {
  bool IsSet = false;
  int64_t Version = 0;

  base::Error Set(std::string_view text);
  // The version, or "false" when no JSON is asked for.
  std::string String() const;
  static bool IsBoolFlag() { return true; }
};

// The value of an output-format flag: empty for human-readable output, "json" or "json-line".
// Any text is taken; only those two turn JSON on.
struct Format : SchemaVersion {
  std::string s;

  bool IsJSON() const { return s == "json" || s == "json-line"; }
  base::Error Set(std::string_view text);
  std::string String() const { return s; }
  static bool IsBoolFlag() { return false; }
};

// The boolean view of a Format, so that a command can offer --json beside --format with one
// state: true turns an empty format into "json" (and leaves "json-line"), false clears it.
struct formatBool {
  Format* f;

  base::Error Set(std::string_view text);
  std::string String() const { return f->IsJSON() ? "true" : "false"; }
  static bool IsBoolFlag() { return true; }
};

// The flag value over v, which outlives the flag set.
std::unique_ptr<Value> FlagValue(SchemaVersion* v);
std::unique_ptr<Value> FlagValue(Format* v);
// The boolean view of f as a flag value.
std::unique_ptr<Value> BoolFlagValue(Format* f);

// The leading fields of a versioned JSON answer.
struct ResponseEnvelope {
  std::string SchemaVersion;
  std::string ResponseWarning;
  LK_RECORD(ResponseEnvelope, LK_FIELD(SchemaVersion),
            LK_FIELD(ResponseWarning, "_WARNING,omitempty"));
};

}  // namespace cmd::larkspire::cli::jsonoutput
