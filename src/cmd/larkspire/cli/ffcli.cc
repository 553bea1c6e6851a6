/*
 * Parses a command line against a tree of commands, runs the chosen command and prints usage text.
 * Command::Parse lets its FlagSet take the leading flags, passes the remaining words to a
 * subcommand whose name matches, and records the deepest match and its arguments for Run, so Parse
 * has to come first. Flag values are written straight into variables of the caller through raw
 * pointers, so those variables must outlive the flag set. TabAlign lays out the usage tables, and
 * FdWriter sends text to a file descriptor.
 */
#include "cmd/larkspire/cli/ffcli.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <cstring>
#include "base/format.h"

namespace cmd::larkspire::cli {

// Accepts only the spellings listed; "yes" or "tRUE" gives nullopt, which a caller must tell apart
// from false.
std::optional<bool> ParseFlagBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

namespace {

const base::Error& errParse = base::Sentinel("parse error");
const base::Error& errRange = base::Sentinel("value out of range");

// Answers true to IsBoolFlag, which tells parseOne not to take the next word as the value.
class boolValue final : public Value {
 public:
  explicit boolValue(bool* p) : p_(p) {}
  base::Error Set(std::string_view s) override {
    auto v = ParseFlagBool(s);
    // Returns before the assignment, so a bad value leaves the variable as it was. The integer and
    // duration values keep the same rule.
    if (!v) return errParse;
    *p_ = *v;
    return nullptr;
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

class stringValue final : public Value {
 public:
  explicit stringValue(std::string* p) : p_(p) {}
  base::Error Set(std::string_view s) override {
    *p_ = std::string(s);
    return nullptr;
  }
  std::string String() const override { return *p_; }
  std::string KindWord() const override { return "string"; }

 private:
  std::string* p_;
};

// Reads an optional sign, then decimal digits or a 0x, 0o or 0b number. A plain leading zero
// doesn't mean octal: "010" is ten.
class intValue final : public Value {
 public:
  explicit intValue(int64_t* p) : p_(p) {}
  base::Error Set(std::string_view s) override {
    std::string_view d = s;
    bool neg = false;
    // The sign is taken off so that the digits can be read as unsigned, which leaves room for the
    // size of the smallest int64. A second sign is then refused as a non-digit.
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
      neg = d[0] == '-';
      d.remove_prefix(1);
    }
    int radix = 10;
    // More than two characters are required, so a bare "0x" is read as decimal, stops at the x and
    // is refused.
    if (d.size() > 2 && d[0] == '0') {
      // Setting this bit lowers an ASCII letter, so "0X1F" and "0x1f" both give 31.
      char c = d[1] | 0x20;
      radix = c == 'x' ? 16 : c == 'o' ? 8 : c == 'b' ? 2 : 10;
      if (radix != 10) d.remove_prefix(2);
    }
    // Catches the empty string and a sign on its own.
    if (d.empty()) return errParse;
    uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), u, radix);
    if (ec == std::errc::result_out_of_range) return errRange;
    // from_chars stops at the first character it can't use, so "12a" parses as 12 with the end not
    // reached and is refused.
    if (ec != std::errc() || ptr != d.data() + d.size()) return errParse;
    // The negative side reaches one further: -9223372036854775808 passes, and 0 - u converts to
    // exactly that value, while the same digits without the sign are out of range.
    if (u > (neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX))) return errRange;
    *p_ = neg ? int64_t(0 - u) : int64_t(u);
    return nullptr;
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string KindWord() const override { return "int"; }

 private:
  int64_t* p_;
};

class durationValue final : public Value {
 public:
  explicit durationValue(base::Duration* p) : p_(p) {}
  base::Error Set(std::string_view s) override {
    auto d = base::ParseDuration(s);
    if (!d) return errParse;
    *p_ = *d;
    return nullptr;
  }
  std::string String() const override { return p_->String(); }
  std::string KindWord() const override { return "duration"; }

 private:
  base::Duration* p_;
};

// Hands each value to a callback and stores nothing, so its default is empty. An error from the
// callback is returned unchanged.
class funcValue final : public Value {
 public:
  explicit funcValue(std::function<base::Error(std::string_view)> f) : f_(std::move(f)) {}
  base::Error Set(std::string_view s) override { return f_(s); }
  std::string String() const override { return ""; }

 private:
  std::function<base::Error(std::string_view)> f_;
};

// The back-quoted word of a usage, and the usage without its back quotes.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  // "write to `file` now" yields the word "file" and the text "write to file now". Without a pair
  // of back quotes the usage stays as it is and the word comes from the value's kind, or is empty
  // for a boolean.
  const std::string& u = f.Usage;
  auto a = u.find('`');
  if (a != std::string::npos) {
    auto b = u.find('`', a + 1);
    if (b != std::string::npos)
      return {u.substr(a + 1, b - a - 1),
              u.substr(0, a) + u.substr(a + 1, b - a - 1) + u.substr(b + 1)};
  }
  return {f.value->IsBoolFlag() ? "" : f.value->KindWord(), u};
}

}  // namespace

// Returns a view into the caller's text, which must therefore outlive the result.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\n\r\v\f", s.front())) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\n\r\v\f", s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// Folds only A to Z; other bytes, including those of UTF-8 letters, have to match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Gives nullopt when the error carries no exit status, leaving the choice of a code to the caller.
std::optional<int> ExitStatus(const base::Error& err) {
  if (auto* e = base::As<exitStatusError>(err)) return e->code;
  return std::nullopt;
}

// The default shown in usage is read back from the value, so the variable must hold its default
// before this call; the typed helpers below assign it first for that reason.
void FlagSet::Var(std::unique_ptr<Value> v, std::string name, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->DefValue = v->String();
  f->Name = std::move(name);
  f->Usage = std::move(usage);
  f->value = std::move(v);
  // Each flag lives in its own allocation, so pointers from Lookup and Sorted stay valid while
  // more flags are added.
  flags_.push_back(std::move(f));
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  Var(std::make_unique<boolValue>(p), std::move(name), std::move(usage));
}
void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = std::move(def);
  Var(std::make_unique<stringValue>(p), std::move(name), std::move(usage));
}
void FlagSet::IntVar(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  Var(std::make_unique<intValue>(p), std::move(name), std::move(usage));
}
void FlagSet::DurationVar(base::Duration* p, std::string name, base::Duration def,
                          std::string usage) {
  *p = def;
  Var(std::make_unique<durationValue>(p), std::move(name), std::move(usage));
}
void FlagSet::Func(std::string name, std::string usage,
                   std::function<base::Error(std::string_view)> f) {
  Var(std::make_unique<funcValue>(std::move(f)), std::move(name), std::move(usage));
}

// Searches in order of definition, so of two flags with one name the earlier is found.
Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_)
    if (f->Name == name) return f.get();
  return nullptr;
}

std::vector<Flag*> FlagSet::Sorted() {
  std::vector<Flag*> out;
  for (auto& f : flags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->Name < b->Name; });
  return out;
}

// A flag given several times appears once, because the walk is over the defined flags and not over
// given_.
std::vector<Flag*> FlagSet::Given() {
  std::vector<Flag*> out;
  for (Flag* f : Sorted())
    if (std::find(given_.begin(), given_.end(), f->Name) != given_.end()) out.push_back(f);
  return out;
}

// Sets a flag from code with the same effect as the command line: it counts as given, but only if
// the value was accepted.
base::Error FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (!f) return base::Errorf("no such flag -%s", std::string(name));
  if (base::Error err = f->value->Set(value)) return err;
  given_.emplace_back(name);
  return nullptr;
}

base::io::Writer* FlagSet::Output() const { return out_ ? out_ : &ProcessStderr(); }

// Prints the message and then the usage, and returns the same message as the error, so a caller
// that prints that error shows it twice.
base::Error FlagSet::failf(std::string msg) {
  Output()->WriteString(msg + "\n");
  if (Usage) Usage();
  return base::NewError(std::move(msg));
}

// One flag off the front of args; *more is false once the flags end.
base::Error FlagSet::parseOne(std::vector<std::string>& args, bool* more) {
  *more = false;
  if (args.empty()) return nullptr;
  // A copy, because the erase below destroys the element it came from.
  const std::string s = args.front();
  // A lone "-" or a word without a dash ends the flags and stays in args as the first argument.
  if (s.size() < 2 || s[0] != '-') return nullptr;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    // "--" ends the flags and is itself removed, so the words after it are arguments even if they
    // start with a dash.
    if (s.size() == 2) {
      args.erase(args.begin());
      return nullptr;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);
  args.erase(args.begin());
  bool hasValue = false;
  std::string value;
  // Splits at the first equals sign: "-name=a=b" gives the value "a=b". "-name=" is a value that
  // is empty, which hasValue tells apart from none at all.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  Flag* f = Lookup(name);
  if (!f) {
    // Reached only when the set defines no flag of that name, so a command can have its own -h.
    if (name == "help" || name == "h") {
      if (Usage) Usage();
      return ErrHelp;
    }
    return failf("flag provided but not defined: -" + name);
  }
  // A boolean takes a value only after an equals sign. In "-v false" the flag becomes true, and
  // "false" is the first argument.
  if (f->value->IsBoolFlag()) {
    if (hasValue) {
      if (auto err = f->value->Set(value))
        return failf(base::Sprintf("invalid boolean value %q for -%s: %v", value, name, err));
    } else if (auto err = f->value->Set("true")) {
      return failf(base::Sprintf("invalid boolean flag %s: %v", name, err));
    }
  } else {
    // The next word is taken whatever it looks like, so "-name -x" sets name to "-x".
    if (!hasValue && !args.empty()) {
      value = args.front();
      args.erase(args.begin());
      hasValue = true;
    }
    if (!hasValue) return failf("flag needs an argument: -" + name);
    if (auto err = f->value->Set(value))
      return failf(base::Sprintf("invalid value %q for flag -%s: %v", value, name, err));
  }
  // Recorded only after the value was accepted, so Given never lists a flag whose only value was
  // refused.
  given_.push_back(name);
  *more = true;
  return nullptr;
}

// Works on a copy and eats flags from its front; what remains in args_ is the argument list that
// Command::Parse reads through Args.
base::Error FlagSet::Parse(const std::vector<std::string>& in) {
  args_ = in;
  for (;;) {
    bool more = false;
    base::Error err = parseOne(args_, &more);
    if (err) {
      // With kContinue the caller gets the parse error itself. Otherwise it is replaced by an exit
      // status, 0 for help and 2 for a mistake, as the message has already been printed.
      if (eh_ == ErrorHandling::kContinue) return err;
      return base::MakeError<exitStatusError>(err == ErrHelp ? 0 : 2);
    }
    if (!more) return nullptr;
  }
}

// Parses this command's flags and then descends into at most one subcommand, which does the same
// with the words that are left.
base::Error Command::Parse(const std::vector<std::string>& args) {
  if (!Flags) Flags = std::make_unique<cli::FlagSet>(Name, ErrorHandling::kExit);
  if (!Usage) Usage = DefaultUsageFunc;
  // The callback captures this command, so the command must stay at its address for as long as its
  // flag set is in use.
  Flags->Usage = [this] { Flags->Output()->WriteString(Usage(*this) + "\n"); };
  // Set before the flags are parsed, so that after a flag error it points at the command whose
  // flags failed.
  selected = this;
  selectedArgs.clear();
  if (auto err = Flags->Parse(args)) return err;
  const auto& rest = Flags->Args();
  if (!rest.empty()) {
    for (auto& sub : Subcommands) {
      if (equalFold(sub->Name, rest.front())) {
        std::vector<std::string> subArgs(rest.begin() + 1, rest.end());
        auto err = sub->Parse(subArgs);
        // Copied up before the error is returned, so the root knows the deepest command reached
        // even on failure.
        selected = sub->selected;
        selectedArgs = sub->selectedArgs;
        return err;
      }
    }
  }
  // A word that matches no subcommand is not an error in itself; it becomes an argument, provided
  // that this command has an Exec.
  selected = this;
  selectedArgs = rest;
  if (!Exec) return base::Errorf("terminal command (%s) doesn't define an Exec function", Name);
  return nullptr;
}

base::Error Command::Run(const base::Context& ctx) {
  if (!selected || !selected->Exec) return base::NewError("command not parsed");
  base::Error err = selected->Exec(ctx, selectedArgs);
  // A handler can ask for the usage text by returning ErrHelp, which is still passed on to the
  // caller.
  if (err == ErrHelp && selected->Flags && selected->Flags->Usage) selected->Flags->Usage();
  return err;
}

// Sections without content are left out, except USAGE, which falls back to the command's name.
// Flags are listed by name.
std::string DefaultUsageFunc(const Command& c) {
  std::string b;
  if (!c.ShortHelp.empty()) b += "DESCRIPTION\n  " + c.ShortHelp + "\n\n";
  b += "USAGE\n  " + (c.ShortUsage.empty() ? c.Name : c.ShortUsage) + "\n\n";
  if (!c.LongHelp.empty()) b += c.LongHelp + "\n\n";
  if (!c.Subcommands.empty()) {
    std::string t;
    for (auto& s : c.Subcommands) t += "  " + s->Name + "\t" + s->ShortHelp + "\n";
    b += "SUBCOMMANDS\n" + TabAlign(t) + "\n";
  }
  if (c.Flags && !c.Flags->Empty()) {
    std::string t;
    for (Flag* f : c.Flags->Sorted()) {
      auto [word, usage] = unquoteUsage(*f);
      // Shows the default, else the word for the kind of value, else "...". A boolean that is off
      // reads "-v=false", and a string without a default "-filter string".
      std::string def = f->DefValue;
      if (def.empty()) def = word;
      if (def.empty()) def = "...";
      t += "  -" + f->Name + (f->value->IsBoolFlag() ? "=" : " ") + def + "\t" + usage + "\n";
    }
    b += "FLAGS\n" + TabAlign(t) + "\n";
  }
  return std::string(trimSpace(b)) + "\n";
}

// Pads tab-ended cells into columns. With padding 2 and no minimum, "ab" and "abcde" above each
// other both take 7 columns.
std::string TabAlign(std::string_view text, size_t minWidth, size_t padding) {
  // Split into lines of cells; a line's last piece (not tab-ended) takes no part in alignment.
  std::vector<std::vector<std::string>> lines;
  std::vector<std::string> trailing;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
    // A final newline doesn't start another line here; the output loop puts it back.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    std::vector<std::string> cells;
    size_t c = 0;
    for (size_t t; (t = line.find('\t', c)) != std::string_view::npos; c = t + 1)
      cells.emplace_back(line.substr(c, t - c));
    lines.push_back(std::move(cells));
    trailing.emplace_back(line.substr(c));
  }
  // Counts UTF-8 characters by skipping continuation bytes, so a two-byte letter takes one column.
  auto width = [](std::string_view s) {
    size_t n = 0;
    for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
    return n;
  };
  // Column j is aligned over each run of consecutive lines that have a j-th cell.
  std::vector<std::vector<size_t>> widths(lines.size());
  size_t maxCols = 0;
  for (auto& l : lines) maxCols = std::max(maxCols, l.size());
  // Going through the columns in rising order matters: a line with a cell j has all the earlier
  // ones, so push_back puts its width at index j.
  for (size_t j = 0; j < maxCols; j++) {
    for (size_t i = 0; i < lines.size();) {
      // A line too short for this column ends the run, so the rows above and below it are aligned
      // separately.
      if (lines[i].size() <= j) {
        i++;
        continue;
      }
      size_t k = i, w = 0;
      for (; k < lines.size() && lines[k].size() > j; k++) w = std::max(w, width(lines[k][j]));
      for (size_t x = i; x < k; x++) widths[x].push_back(std::max(w + padding, minWidth));
      i = k;
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    for (size_t j = 0; j < lines[i].size(); j++) {
      out += lines[i][j];
      // The width is at least that of the widest cell in the run, so the subtraction can't wrap
      // below zero.
      out.append(widths[i][j] - width(lines[i][j]), ' ');
    }
    out += trailing[i];
    if (i + 1 < lines.size() || (!text.empty() && text.back() == '\n')) out += '\n';
  }
  return out;
}

// write may accept only part of the data, so the loop goes on from the first unsent byte.
base::io::IoResult FdWriter::Write(std::span<const uint8_t> p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      // A signal that interrupts the call is not a failure; the same bytes are tried again.
      if (errno == EINTR) continue;
      // Reports how much went out before the failure, as part of the data may already have been
      // written.
      return {done, base::Errorf("write: %s", std::string(strerror(errno)))};
    }
    done += size_t(n);
  }
  return {done, nullptr};
}

// A local static is built on first use, so other static initialisers may call this too, and each
// call returns the same writer.
base::io::Writer& ProcessStdout() {
  static FdWriter w(1);
  return w;
}
base::io::Writer& ProcessStderr() {
  static FdWriter w(2);
  return w;
}

}  // namespace cmd::larkspire::cli
