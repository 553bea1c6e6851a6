// Knob registries, lookups, the record of seen knobs and the start-up lookup check.
#include "envknob/envknob.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/stack.h"
#include "syncs/syncs.h"

namespace envknob {

namespace detail {
// One registered knob's value. Strings live in `text`; the other kinds in `num`: a boolean as
// 0/1, an optional boolean as 0 (unset), 1 (true) or 2 (false), a duration in nanoseconds, an
// integer as is. Written under knobMutex, read lock-free by getters.
struct Cell {
  syncs::AtomicValue<std::shared_ptr<const std::string>> text;
  std::atomic<int64_t> num{0};
};
}  // namespace detail

struct KnobAccess {
  template <class T>
  static Knob<T> Make(const detail::Cell* c) {
    return Knob<T>(c);
  }
};

namespace {

using detail::Cell;
using Registry = std::map<std::string, Cell*, std::less<>>;

// Process-wide state. Created on first use, so that static initialisers of any translation unit
// can register knobs, and never destroyed, so that getters stay valid through exit.
struct State {
  std::mutex knobMutex;
  // Guarded by knobMutex.
  std::map<std::string, std::string, std::less<>> seenKnobs;
  Registry stringKnobs, boolKnobs, optBoolKnobs, durationKnobs, intKnobs;

  // The start-up lookup check. initCheckDone is set by MarkMainStarted or once a stack is kept;
  // initCheckStack is guarded by initMutex.
  std::atomic<bool> initCheckDone{false};
  std::mutex initMutex;
  std::string initCheckStack;
};

State& S() {
  static State* s = new State;
  return *s;
}

// Writes the line and ends the process with status 1, as a malformed knob value demands.
[[noreturn]] void Die(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

// Reads a variable; the caller holds knobMutex, which also orders it against Setenv.
std::string GetenvLocked(std::string_view name) {
  std::string key(name);
  const char* v = std::getenv(key.c_str());
  return v ? std::string(v) : std::string();
}

void RecordLocked(std::string_view name, std::string_view value) {
  auto& seen = S().seenKnobs;
  if (value.empty()) {
    if (auto it = seen.find(name); it != seen.end()) seen.erase(it);
    return;
  }
  auto it = seen.find(name);
  if (it == seen.end()) {
    seen.emplace(std::string(name), std::string(value));
  } else {
    it->second.assign(value);
  }
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

bool ParseBoolOrDie(std::string_view name, std::string_view v) {
  auto b = ParseBool(v);
  if (!b) Die(base::Sprintf("invalid boolean environment variable %s value %q", name, v));
  return *b;
}

// Digit value of c in bases up to 36, or 99.
int DigitVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Whether underscores in a base-prefixed number only separate digits (or follow the prefix).
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (s.size() >= 1 && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char c = char(s[1] | 0x20);
    if (c == 'x' || c == 'o' || c == 'b') {
      hex = c == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && DigitVal(c) < 16)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned parse in the given base (0: by prefix) within bit_size bits (0: 64). On failure,
// *err is "parsing %q: <reason>" or a bad-argument text.
std::optional<uint64_t> ParseUint(std::string_view s0, int base, int bit_size, std::string* err) {
  auto syntax = [&] {
    *err = base::Sprintf("parsing %q: invalid syntax", s0);
    return std::nullopt;
  };
  if (s0.empty()) return syntax();
  std::string_view s = s0;
  bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    *err = base::Sprintf("parsing %q: invalid base %d", s0, base);
    return std::nullopt;
  }
  if (bit_size == 0) bit_size = 64;
  if (bit_size < 0 || bit_size > 64) {
    *err = base::Sprintf("parsing %q: invalid bit size %d", s0, bit_size);
    return std::nullopt;
  }
  const uint64_t max = bit_size == 64 ? UINT64_MAX : (uint64_t{1} << bit_size) - 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    int d = DigitVal(c);
    if (d >= base) return syntax();
    if (n > (max - uint64_t(d)) / uint64_t(base)) {
      *err = base::Sprintf("parsing %q: value out of range", s0);
      return std::nullopt;
    }
    n = n * uint64_t(base) + uint64_t(d);
  }
  if (underscores && !UnderscoresOK(s0)) return syntax();
  return n;
}

// Signed decimal parse within 64 bits.
std::optional<int64_t> ParseInt(std::string_view s0, std::string* err) {
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string uerr;
  auto u = ParseUint(s, 10, 64, &uerr);
  if (!u) {
    bool range = uerr.ends_with("value out of range");
    *err = base::Sprintf("parsing %q: %s", s0, range ? "value out of range" : "invalid syntax");
    return std::nullopt;
  }
  const uint64_t lim = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (*u > lim) {
    *err = base::Sprintf("parsing %q: value out of range", s0);
    return std::nullopt;
  }
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

// The kinds held in the numeric part of a cell.
enum class Kind { kBool, kOptBool, kDuration, kInt };

// Parses v for a cell of the given kind, stopping the process on a malformed value; empty
// stores the unset value.
int64_t ParseKindOrDie(Kind kind, std::string_view name, std::string_view v) {
  if (v.empty()) return 0;
  switch (kind) {
    case Kind::kBool:
      return ParseBoolOrDie(name, v) ? 1 : 0;
    case Kind::kOptBool:
      return ParseBoolOrDie(name, v) ? 1 : 2;
    case Kind::kDuration: {
      auto d = base::ParseDuration(v);
      if (!d) Die(base::Sprintf("invalid duration environment variable %s value %q", name, v));
      return d->Nanoseconds();
    }
    case Kind::kInt: {
      std::string err;
      auto n = ParseInt(v, &err);
      if (!n) Die(base::Sprintf("invalid int environment variable %s value %q", name, v));
      return *n;
    }
  }
  return 0;
}

Registry& RegistryOf(Kind kind) {
  switch (kind) {
    case Kind::kBool:
      return S().boolKnobs;
    case Kind::kOptBool:
      return S().optBoolKnobs;
    case Kind::kDuration:
      return S().durationKnobs;
    case Kind::kInt:
      return S().intKnobs;
  }
  return S().intKnobs;
}

const Cell* RegisterNum(Kind kind, std::string_view name) {
  std::lock_guard lock(S().knobMutex);
  Registry& reg = RegistryOf(kind);
  if (auto it = reg.find(name); it != reg.end()) return it->second;
  auto* cell = new Cell;
  std::string v = GetenvLocked(name);
  RecordLocked(name, v);
  cell->num.store(ParseKindOrDie(kind, name, v), std::memory_order_relaxed);
  reg.emplace(std::string(name), cell);
  return cell;
}

// The start-up lookup check: before main has started, keep the stack of the first lookup. Once
// main has started or a stack is kept, there is nothing left to find.
void InitCheck() {
  State& s = S();
  if (s.initCheckDone.load(std::memory_order_acquire)) return;
  std::lock_guard lock(s.initMutex);
  if (s.initCheckDone.load(std::memory_order_relaxed)) return;
  std::string st = base::CurrentStack();
  if (st.size() > 1024) st.resize(1024);
  if (st.empty()) st = "(no stack)";
  s.initCheckStack = std::move(st);
  s.initCheckDone.store(true, std::memory_order_release);
}

bool BoolOr(std::string_view name, bool def) {
  InitCheck();
  std::lock_guard lock(S().knobMutex);
  std::string v = GetenvLocked(name);
  if (v.empty()) return def;
  bool b = ParseBoolOrDie(name, v);
  RecordLocked(name, b ? "true" : "false");
  return b;
}

}  // namespace

template <>
std::string Knob<std::string>::operator()() const {
  auto p = cell_->text.Load();
  return p ? *p : std::string();
}
template <>
bool Knob<bool>::operator()() const {
  return cell_->num.load(std::memory_order_relaxed) != 0;
}
template <>
types::opt::Bool Knob<types::opt::Bool>::operator()() const {
  switch (cell_->num.load(std::memory_order_relaxed)) {
    case 1:
      return types::opt::NewBool(true);
    case 2:
      return types::opt::NewBool(false);
    default:
      return types::opt::Bool();
  }
}
template <>
base::Duration Knob<base::Duration>::operator()() const {
  return base::Duration(cell_->num.load(std::memory_order_relaxed));
}
template <>
int64_t Knob<int64_t>::operator()() const {
  return cell_->num.load(std::memory_order_relaxed);
}

Knob<std::string> RegisterString(std::string_view name) {
  std::lock_guard lock(S().knobMutex);
  auto& reg = S().stringKnobs;
  if (auto it = reg.find(name); it != reg.end()) return KnobAccess::Make<std::string>(it->second);
  auto* cell = new Cell;
  std::string v = GetenvLocked(name);
  if (!v.empty()) RecordLocked(name, v);
  cell->text.Store(std::make_shared<const std::string>(std::move(v)));
  reg.emplace(std::string(name), cell);
  return KnobAccess::Make<std::string>(cell);
}

Knob<bool> RegisterBool(std::string_view name) {
  return KnobAccess::Make<bool>(RegisterNum(Kind::kBool, name));
}
Knob<types::opt::Bool> RegisterOptBool(std::string_view name) {
  return KnobAccess::Make<types::opt::Bool>(RegisterNum(Kind::kOptBool, name));
}
Knob<base::Duration> RegisterDuration(std::string_view name) {
  return KnobAccess::Make<base::Duration>(RegisterNum(Kind::kDuration, name));
}
Knob<int64_t> RegisterInt(std::string_view name) {
  return KnobAccess::Make<int64_t>(RegisterNum(Kind::kInt, name));
}

std::string String(std::string_view name) {
  std::lock_guard lock(S().knobMutex);
  std::string v = GetenvLocked(name);
  RecordLocked(name, v);
  return v;
}

bool Bool(std::string_view name) { return BoolOr(name, false); }
bool BoolDefaultTrue(std::string_view name) { return BoolOr(name, true); }

std::optional<bool> LookupBool(std::string_view name) {
  InitCheck();
  std::lock_guard lock(S().knobMutex);
  std::string v = GetenvLocked(name);
  if (v.empty()) return std::nullopt;
  return ParseBoolOrDie(name, v);
}

std::optional<int64_t> LookupInt(std::string_view name) {
  InitCheck();
  std::lock_guard lock(S().knobMutex);
  std::string v = GetenvLocked(name);
  if (v.empty()) return std::nullopt;
  std::string err;
  auto n = ParseInt(v, &err);
  if (!n) Die(base::Sprintf("invalid integer environment variable %s: %s", name, err));
  RecordLocked(name, v);
  return n;
}

std::optional<uint64_t> LookupUintSized(std::string_view name, int base, int bit_size) {
  InitCheck();
  std::lock_guard lock(S().knobMutex);
  std::string v = GetenvLocked(name);
  if (v.empty()) return std::nullopt;
  std::string err;
  auto n = ParseUint(v, base, bit_size, &err);
  if (!n) Die(base::Sprintf("invalid unsigned integer environment variable %s: %s", name, err));
  RecordLocked(name, v);
  return n;
}

void Setenv(std::string_view name, std::string_view value) {
  State& s = S();
  std::lock_guard lock(s.knobMutex);
  std::string k(name), v(value);
  // setenv refuses what the environment can't hold; like any failure of the call, that is
  // ignored and the record and cells still follow the value.
  if (k.find('\0') == std::string::npos && v.find('\0') == std::string::npos) {
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  RecordLocked(name, value);
  if (auto it = s.stringKnobs.find(name); it != s.stringKnobs.end()) {
    it->second->text.Store(std::make_shared<const std::string>(v));
  }
  for (Kind kind : {Kind::kBool, Kind::kOptBool, Kind::kDuration, Kind::kInt}) {
    Registry& reg = RegistryOf(kind);
    if (auto it = reg.find(name); it != reg.end()) {
      it->second->num.store(ParseKindOrDie(kind, name, value), std::memory_order_relaxed);
    }
  }
}

void MarkMainStarted() { S().initCheckDone.store(true, std::memory_order_release); }

void PanicIfAnyEnvCheckedInInit() {
  MarkMainStarted();
  std::string st = detail::InitCheckStack();
  if (!st.empty()) base::Fatal("envknob check of called from init function: " + st);
}

namespace detail {

std::map<std::string, std::string> Seen() {
  std::lock_guard lock(S().knobMutex);
  return {S().seenKnobs.begin(), S().seenKnobs.end()};
}

std::string InitCheckStack() {
  std::lock_guard lock(S().initMutex);
  return S().initCheckStack;
}

}  // namespace detail
}  // namespace envknob
