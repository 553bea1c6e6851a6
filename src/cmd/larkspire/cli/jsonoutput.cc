/*
 * Turns the text of the JSON flags into state that the caller owns. FlagValue and BoolFlagValue
 * wrap a pointer or a view in a valueOf, whose Set writes through to the caller's object. A Format
 * and its boolean view work on one object, so each sees what the other has set.
 */
#include "cmd/larkspire/cli/jsonoutput.h"

#include <optional>

namespace cmd::larkspire::cli::jsonoutput {

namespace {

// The boolean parser's reason, which the flag parser puts after the flag's name.
const base::Error& errParse = base::Sentinel("parse error");

// An integer in the flag parser's own integer syntax.
std::optional<int64_t> parseFlagInt(std::string_view text) {
  FlagSet fs("int", ErrorHandling::kContinue);
  int64_t n = 0;
  fs.IntVar(&n, "n", 0, "");
  // The scratch flag set's error text is dropped, since SchemaVersion::Set goes on to try the text
  // as a boolean.
  if (fs.Set("n", text)) return std::nullopt;
  return n;
}

template <class T>
class valueOf final : public Value {
 public:
  explicit valueOf(T v) : v_(std::move(v)) {}
  base::Error Set(std::string_view text) override { return deref().Set(text); }
  std::string String() const override { return deref().String(); }
  bool IsBoolFlag() const override { return deref().IsBoolFlag(); }

 private:
  auto& deref() const {
    if constexpr (std::is_pointer_v<T>) {
      return *v_;
    } else {
      return v_;
    }
  }
  // Mutable because deref is const, yet has to give Set a writable T when the value is held
  // directly, as formatBool is.
  mutable T v_;
};

}  // namespace

base::Error SchemaVersion::Set(std::string_view text) {
  // Cleared first, so a bad text does not leave the value of an earlier flag: --json=2 followed by
  // --json=yes ends unset with version 0.
  IsSet = false;
  Version = 0;
  // An integer first: "1" and "0" are versions, not booleans.
  if (auto n = parseFlagInt(text)) {
    IsSet = true;
    Version = *n;
    return nullptr;
  }
  auto b = ParseFlagBool(text);
  if (!b) return errParse;
  IsSet = *b;
  Version = *b ? 1 : 0;
  return nullptr;
}

std::string SchemaVersion::String() const { return IsSet ? std::to_string(Version) : "false"; }

base::Error Format::Set(std::string_view text) {
  s = std::string(text);
  IsSet = IsJSON();
  // Version survives a change between the JSON formats: --json followed by --format=json-line
  // stays at version 1.
  if (!IsSet) Version = 0;
  return nullptr;
}

base::Error formatBool::Set(std::string_view text) {
  // The text must be a boolean before SchemaVersion::Set sees it, because that would take "2" as a
  // version. "2" fails here and leaves f as it was.
  if (!ParseFlagBool(text)) return errParse;
  if (base::Error err = f->SchemaVersion::Set(text)) return err;
  if (f->IsJSON() != f->IsSet) {
    if (f->IsSet) {
      f->s = "json";
    } else {
      f->s.clear();
      f->Version = 0;
    }
  }
  return nullptr;
}

std::unique_ptr<Value> FlagValue(SchemaVersion* v) {
  return std::make_unique<valueOf<SchemaVersion*>>(v);
}
std::unique_ptr<Value> FlagValue(Format* v) { return std::make_unique<valueOf<Format*>>(v); }
std::unique_ptr<Value> BoolFlagValue(Format* f) {
  return std::make_unique<valueOf<formatBool>>(formatBool{f});
}

}  // namespace cmd::larkspire::cli::jsonoutput
