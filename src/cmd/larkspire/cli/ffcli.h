// The command-tree library of the command line: commands with flag sets, case-insensitive
// subcommand selection, the flag parser's syntax and messages, and the default usage text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/io/io.h"
#include "base/time.h"

namespace cmd::larkspire::cli {

// Asked for -h or --help; the usage has been printed.
inline const base::Error& ErrHelp = base::Sentinel("flag: help requested");

// A parse ended the run with this exit status (flag sets with "exit" error handling): the
// message and usage have been printed; the program ends with the status and prints nothing more.
class exitStatusError final : public base::ErrorBase {
 public:
  explicit exitStatusError(int code) : code(code) {}
  std::string Message() const override { return "exit status " + std::to_string(code); }
  int code;
};
// The exit status a parse asked for, if err carries one.
std::optional<int> ExitStatus(const base::Error& err);

// A boolean flag's text: 1, t, T, TRUE, true, True and their false forms; none otherwise.
std::optional<bool> ParseFlagBool(std::string_view s);

// One flag's value.
class Value {
 public:
  virtual ~Value() = default;
  virtual base::Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual bool IsBoolFlag() const { return false; }
  // The kind word the default usage shows ("string", "int", "duration"); empty for others.
  virtual std::string KindWord() const { return ""; }
};

struct Flag {
  std::string Name;
  std::string Usage;
  std::unique_ptr<Value> value;
  std::string DefValue;
};

enum class ErrorHandling { kContinue, kExit };

class FlagSet {
 public:
  // out may be null: the process's standard error.
  FlagSet(std::string name, ErrorHandling eh, base::io::Writer* out = nullptr)
      : name_(std::move(name)), eh_(eh), out_(out) {}

  void Var(std::unique_ptr<Value> v, std::string name, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void IntVar(int64_t* p, std::string name, int64_t def, std::string usage);
  void DurationVar(base::Duration* p, std::string name, base::Duration def, std::string usage);
  void Func(std::string name, std::string usage, std::function<base::Error(std::string_view)> f);

  // Parses the flags of args. With "continue" handling a failure or ErrHelp is returned; with
  // "exit" handling an exitStatusError (0 for help, 2 otherwise).
  base::Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }

  Flag* Lookup(std::string_view name);
  // The flags in name order.
  std::vector<Flag*> Sorted();
  // The flags given (parsed or Set) in name order.
  std::vector<Flag*> Given();
  // Sets a flag as if it had been given on the command line.
  base::Error Set(std::string_view name, std::string_view value);
  bool Empty() const { return flags_.empty(); }

  const std::string& Name() const { return name_; }
  ErrorHandling Handling() const { return eh_; }
  void SetHandling(ErrorHandling eh) { eh_ = eh; }
  base::io::Writer* Output() const;
  void SetOutput(base::io::Writer* w) { out_ = w; }
  base::io::Writer* RawOutput() const { return out_; }
  // Makes w the output, owned by the set.
  void SetOwnedOutput(std::unique_ptr<base::io::Writer> w) {
    owned_ = std::move(w);
    out_ = owned_.get();
  }

  // Prints the usage; set by the command that owns the set.
  std::function<void()> Usage;

 private:
  base::Error parseOne(std::vector<std::string>& args, bool* more);
  base::Error failf(std::string msg);

  std::string name_;
  ErrorHandling eh_;
  base::io::Writer* out_;
  std::unique_ptr<base::io::Writer> owned_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> given_;  // names of the flags given, in no order
  std::vector<std::string> args_;
};

struct Command;
using RunFunc = std::function<base::Error(const base::Context&, const std::vector<std::string>&)>;
using UsageFunc = std::function<std::string(const Command&)>;

struct Command {
  std::string Name;
  std::string ShortUsage;
  std::string ShortHelp;
  std::string LongHelp;
  UsageFunc Usage;
  std::unique_ptr<cli::FlagSet> Flags;
  std::vector<std::shared_ptr<Command>> Subcommands;
  RunFunc Exec;

  // Parses args through the tree and remembers the selected command and its arguments.
  base::Error Parse(const std::vector<std::string>& args);
  // Runs the selected command's run function.
  base::Error Run(const base::Context& ctx);

  Command* selected = nullptr;
  std::vector<std::string> selectedArgs;
};

// The library's usage text for a command without a usage function.
std::string DefaultUsageFunc(const Command& c);

// s without white space at both ends.
std::string_view trimSpace(std::string_view s);

// Aligns tab-ended cells with space fill: each column is as wide as its widest cell plus
// padding, and at least minWidth.
std::string TabAlign(std::string_view text, size_t minWidth = 0, size_t padding = 2);

// Writes to a file descriptor.
class FdWriter final : public base::io::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::io::IoResult Write(std::span<const uint8_t> p) override;

 private:
  int fd_;
};
base::io::Writer& ProcessStdout();
base::io::Writer& ProcessStderr();

}  // namespace cmd::larkspire::cli
