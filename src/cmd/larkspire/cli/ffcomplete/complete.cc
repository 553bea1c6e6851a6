// The completion engine: walks the tree along the typed words, then offers flag values, flag
// names, subcommands and the argument completer's candidates for the word under the cursor.
#include <exception>
#include <map>
#include <optional>

#include "base/format.h"
#include "cmd/larkspire/cli/ffcomplete/ffcomplete.h"
#include "cmd/larkspire/cli/ffcomplete/internal.h"

namespace cmd::larkspire::cli::ffcomplete {
namespace internal {

namespace {

// "--" is tested first, since "--x" also starts with "-". At most two dashes go.
std::string_view stripDashes(std::string_view s) {
  if (s.starts_with("--")) return s.substr(2);
  if (s.starts_with("-")) return s.substr(1);
  return s;
}

// Folds ASCII letters only; bytes outside A to Z must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The usage as a description: the back-quoted name unquoted, a leading "HIDDEN: " removed.
std::string flagDescription(const cli::Flag& f) {
  // Works on a copy, so the flag's own usage stays as it is. "write to `path` now" becomes "write
  // to path now"; with a single back-quote the text is left alone.
  std::string u = f.Usage;
  if (auto a = u.find('`'); a != std::string::npos)
    if (auto b = u.find('`', a + 1); b != std::string::npos)
      u = u.substr(0, a) + u.substr(a + 1, b - a - 1) + u.substr(b + 1);
  if (u.starts_with("HIDDEN: ")) u.erase(0, 8);
  return u;
}

// Expects a word with "=", as the caller checks. "--host=al" gives name "host" and value "al"; the
// split is at the first "=", so a value may hold more of them. An unknown flag yields no
// candidates rather than an error.
base::Result<Candidates> completeFlagValue(Command& cmd, std::string_view word) {
  const size_t eq = word.find('=');
  const std::string name(stripDashes(word.substr(0, eq)));
  const std::string value(word.substr(eq + 1));
  Candidates out;
  cli::Flag* f = cmd.Flags->Lookup(name);
  if (!f) return out;
  if (const CompleteFunc* fn = flagCompleter(f)) {
    // The completer gets a one-element list, so LastArg finds the value the same way it finds the
    // last argument.
    auto r = (*fn)({value});
    if (!r)
      return base::Unexpected(base::Errorf("completing %s flag %s: %w", cmd.Name, name, r.error()));
    return r;
  }
  if (f->value->IsBoolFlag()) {
    // Offers at most one spelling of each truth value, the first that fits what is typed: nothing
    // typed gives "true" and "false", "T" gives only "TRUE", "Tr" gives "True".
    for (auto words : {std::array<std::string_view, 4>{"true", "TRUE", "True", "1"},
                       std::array<std::string_view, 4>{"false", "FALSE", "False", "0"}}) {
      for (std::string_view w : words) {
        if (w.starts_with(value)) {
          out.words.emplace_back(w);
          break;
        }
      }
    }
  }
  return out;
}

// Flag names that begin with the word, leaving out those already given.
void addFlagNames(Command& cmd, std::string_view word, bool showDescs, Candidates& out) {
  // Given reflects the Parse that completeChecked has just run on this command's flag set, so that
  // parse must come first.
  std::vector<cli::Flag*> given = cmd.Flags->Given();
  std::string_view dashes = word.starts_with("--") ? "--" : word.starts_with("-") ? "-" : "";
  std::string_view prefix = word.substr(dashes.size());
  for (cli::Flag* f : cmd.Flags->Sorted()) {
    if (!f->Name.starts_with(prefix)) continue;
    if (std::find(given.begin(), given.end(), f) != given.end()) continue;
    // A word without dashes gets the usual ones, so that no bare name is offered as a flag.
    std::string_view d = dashes;
    // "" and "-" offer "--host" but "-v"; "--" keeps two dashes even for one-letter names; "-ho"
    // keeps its single dash and offers "-host".
    if ((prefix.empty() && dashes != "--") || dashes.empty()) d = f->Name.size() > 1 ? "--" : "-";
    std::string c = std::string(d) + f->Name;
    if (showDescs) {
      std::string desc = flagDescription(*f);
      if (!desc.empty()) c += "\t" + desc;
    }
    out.words.push_back(std::move(c));
  }
}

// Each round of the loop handles one command: split off its flags, parse them, then step into the
// subcommand named by the next word. It ends when no words are left or the next one names no
// subcommand. The candidates then come from the command reached.
base::Result<Candidates> completeChecked(Command& root, std::vector<std::string> args,
                                         bool showFlags, bool showDescs) {
  // The last word is the one under the cursor, so an empty list is treated as one empty word;
  // args.back() needs it.
  if (args.empty()) args.emplace_back();
  std::string word = args.back();
  std::vector<std::string> typed(args.begin(), args.end() - 1);
  bool offerFlags = showFlags || word.starts_with("-");

  Command* cur = &root;
  std::vector<std::string> positional;
  for (;;) {
    // A command without flags gets an empty set that stays in the tree, so the rest of the loop
    // and the candidate step can use Flags without a null check.
    if (!cur->Flags)
      cur->Flags = std::make_unique<cli::FlagSet>(cur->Name, ErrorHandling::kContinue);
    // Must come before Parse: a set with "exit" handling would return an exit status and print its
    // message and usage.
    prepareForCompletion(*cur->Flags);
    SplitFlags s = splitFlagArgs(*cur->Flags, typed);
    if (s.dangling) {
      // The last typed word is a flag still waiting for its value, so the cursor word is that
      // value: "--host" followed by "al" becomes "--host=al" and takes the flag-value path below.
      // This happens at most once, because a dangling flag leaves rest empty and ends the loop.
      word = *s.dangling + "=" + word;
      offerFlags = true;
    }
    if (base::Error err = cur->Flags->Parse(s.flagArgs))
      return base::Unexpected(base::Errorf("%s flag parsing: %w", cur->Name, err));
    if (s.rest.empty()) break;
    Command* next = nullptr;
    // No break here: if several names match, the last one is taken.
    for (auto& sub : cur->Subcommands)
      if (equalFold(sub->Name, s.rest.front())) next = sub.get();
    if (!next) {
      positional = std::move(s.rest);
      break;
    }
    cur = next;
    // Only the words after the subcommand's name go to the next round; its flags are parsed by its
    // own set.
    typed.assign(s.rest.begin() + 1, s.rest.end());
  }
  // Once an argument stands before the cursor, even a word that starts with "-" is completed as an
  // argument. An unknown flag also lands in positional and has this effect.
  if (!positional.empty()) offerFlags = false;
  debugf("completing %q for %q (%d arguments)", word, cur->Name, int(positional.size()));

  Candidates out;
  if (offerFlags && word.starts_with("-") && word.find('=') != std::string::npos) {
    auto r = completeFlagValue(*cur, word);
    if (!r) return r;
    out = std::move(*r);
  } else {
    if (offerFlags) addFlagNames(*cur, word, showDescs, out);
    for (auto& sub : cur->Subcommands) {
      if (!sub->Name.starts_with(word)) continue;
      std::string c = sub->Name;
      if (showDescs && !sub->ShortHelp.empty()) c += "\t" + sub->ShortHelp;
      out.words.push_back(std::move(c));
    }
    if (const CompleteFunc* fn = argCompleter(cur)) {
      // The completer sees the earlier arguments in order, with the unfinished word last.
      std::vector<std::string> a = positional;
      a.push_back(word);
      auto r = (*fn)(a);
      if (!r) return base::Unexpected(base::Errorf("completing %s args: %w", cur->Name, r.error()));
      for (auto& w : r->words) out.words.push_back(std::move(w));
      out.directive = r->directive;
    }
  }

  // The reader takes one candidate per line with a tab before the description, so whatever a
  // completer returns is cut to fit. "a\tone\ntwo" becomes "a\tone", or just "a" without
  // descriptions; entries left without a word are dropped.
  std::vector<std::string> clean;
  for (std::string c : out.words) {
    if (!showDescs) c = c.substr(0, c.find('\t'));
    c = c.substr(0, c.find_first_of("\n\r"));
    if (c.empty() || c.front() == '\t') continue;
    clean.push_back(std::move(c));
  }
  out.words = std::move(clean);
  return out;
}

}  // namespace

// Divides the words into the leading flags with their values and the rest, without setting
// anything. Lookup is needed to tell whether a flag takes the next word: for a string flag "host",
// {"--host", "a", "up"} gives flagArgs {"--host", "a"} and rest {"up"}.
SplitFlags splitFlagArgs(FlagSet& fs, const std::vector<std::string>& words) {
  SplitFlags s;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    // Words before i are flags and words from j on are the rest; "--" passes i + 1 so that the
    // separator lands in neither.
    auto restFrom = [&](size_t j) {
      s.flagArgs.assign(words.begin(), words.begin() + ptrdiff_t(i));
      s.rest.assign(words.begin() + ptrdiff_t(j), words.end());
      return s;
    };
    if (w == "--") return restFrom(i + 1);
    if (!w.starts_with("-")) return restFrom(i);
    std::string_view name = stripDashes(w);
    // The value is in the same word, so the next one is not consumed. The name is not looked up
    // here; Parse judges it.
    if (name.find('=') != std::string_view::npos) continue;
    cli::Flag* f = fs.Lookup(name);
    // An unknown flag ends the flag part instead of reaching Parse, which could fail the whole
    // completion.
    if (!f) return restFrom(i);
    if (f->value->IsBoolFlag()) continue;
    // Left out of flagArgs, because Parse would reject a flag that lacks its value.
    if (i + 1 == words.size()) {
      s.flagArgs.assign(words.begin(), words.end() - 1);
      s.dangling = w;
      return s;
    }
    i++;  // its value
  }
  s.flagArgs = words;
  return s;
}

}  // namespace internal

base::Result<Candidates> Complete(Command& root, std::vector<std::string> args, bool showFlags,
                                  bool showDescs) {
  // Completers are arbitrary callbacks; an exception from one becomes an error result, so the
  // caller can still send the shell an answer.
  try {
    return internal::completeChecked(root, std::move(args), showFlags, showDescs);
  } catch (const std::exception& e) {
    return base::Unexpected(base::Errorf("panic: %s", std::string(e.what())));
  } catch (...) {
    return base::Unexpected(base::NewError("panic: unknown fault"));
  }
}

}  // namespace cmd::larkspire::cli::ffcomplete
