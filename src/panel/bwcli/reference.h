// The JSON command reference: the main commands in a fixed order, with usage, descriptions,
// flags, subcommands and captured examples, and the names of the other commands.
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/io/io.h"
#include "base/reflect.h"
#include "cmd/larkspire/cli/ffcli.h"

namespace panel::bwcli {

struct Example {
  std::string command, output, note;
  LK_RECORD(Example, LK_FIELD(command), LK_FIELD(output), LK_FIELD(note, ",omitempty"));
};

struct Flag {
  std::string name, defaultText, usage;
  LK_RECORD(Flag, LK_FIELD(name), LK_FIELD(defaultText, "default,omitempty"), LK_FIELD(usage));
};

struct Command {
  std::string name, path, usage, summary, description;
  std::vector<Flag> flags;
  std::vector<Command> subcommands;
  std::vector<Example> examples;
  LK_RECORD(Command, LK_FIELD(name), LK_FIELD(path), LK_FIELD(usage), LK_FIELD(summary),
            LK_FIELD(description, ",omitempty"), LK_FIELD(flags),
            LK_FIELD(subcommands, ",omitempty"), LK_FIELD(examples, ",omitempty"));
};

struct Reference {
  std::string name, version, summary, docs;
  std::vector<Command> commands;
  std::vector<std::string> other;
  LK_RECORD(Reference, LK_FIELD(name), LK_FIELD(version), LK_FIELD(summary), LK_FIELD(docs),
            LK_FIELD(commands), LK_FIELD(other));
};

// Builds the tree as users see it (through Install), without any LocalAPI call.
base::Result<Reference> BuildReference();
// Writes the reference, indented by two blanks, "<", ">" and "&" as they are, and a line feed.
base::Error WriteDocs(base::io::Writer& w);

}  // namespace panel::bwcli
