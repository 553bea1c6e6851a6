/*
 * Decides which optional features are present in the process. Register checks a name against the
 * disabled set, which is parsed once from the environment knob, and files it as registered or
 * vetoed; the query functions read those sets. Features register from static initialisers in other
 * files, whose order is not defined, so the shared state is built inside functions on first use.
 * The two gates at the end ask a hook and answer false when it is not set.
 */
#include "feature/feature.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "envknob/envknob.h"
#include "feature/hooks.h"

namespace feature {

namespace {

// LK_DISABLE_FEATURE, registered as a string knob when the package starts. Function-local, so
// that features registering from other initialisers find it constructed.
const envknob::Knob<std::string>& DisableKnob() {
  static const envknob::Knob<std::string> k = envknob::RegisterString("LK_DISABLE_FEATURE");
  return k;
}
// Forces the knob to be registered during start-up even if no feature ever asks for the disabled
// set.
[[maybe_unused]] const bool kKnobRegistered = (DisableKnob(), true);

// The registries below are ordered sets kept privately.
struct Registry {
  // The transparent comparator lets contains take a string_view without building a string.
  std::set<std::string, std::less<>> registered;
  std::set<std::string, std::less<>> vetoed;
};
Registry& Reg() {
  // Never deleted, so the registry can still be used while other static objects are destroyed at
  // exit.
  static Registry* r = new Registry;
  return *r;
}

const std::set<std::string, std::less<>>& DisabledSet() {
  static std::once_flag once;
  static std::set<std::string, std::less<>>* set;
  std::call_once(once, [] {
    // The knob is read on the first call only, usually from the first Register. Changing it
    // afterwards has no effect.
    std::vector<std::string> v = detail::ParseDisabled(DisableKnob()());
    set = new std::set<std::string, std::less<>>(v.begin(), v.end());
  });
  return *set;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

namespace detail {

std::string Normalize(std::string_view name) {
  while (!name.empty() && IsSpace(name.front())) name.remove_prefix(1);
  while (!name.empty() && IsSpace(name.back())) name.remove_suffix(1);
  std::string s(name);
  // Lower-casing comes before the prefix test, so that "LK_OMIT_" matches, and the prefix is
  // dropped before "_" becomes "-", which would hide it. "LK_OMIT_Desktop_Sessions" ends as
  // "desktop-sessions".
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (s.starts_with("lk_omit_")) s.erase(0, 8);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

std::vector<std::string> ParseDisabled(std::string_view value) {
  std::set<std::string> out;
  while (true) {
    size_t comma = value.find(',');
    std::string n = Normalize(value.substr(0, comma));
    // Empty items are skipped and the set merges repeats: "A,,lk_omit_a" yields just "a".
    if (!n.empty()) out.insert(std::move(n));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return std::vector<std::string>(out.begin(), out.end());
}

std::string FeatureOfFile(std::string_view path) {
  static constexpr std::string_view kDir = "src/feature/";
  size_t p = path.rfind(kDir);
  // The match must start the path or follow a "/", so "/work/mysrc/feature/x/y.cc" counts as core
  // code.
  if (p == std::string_view::npos || (p > 0 && path[p - 1] != '/')) return "";
  std::string_view rest = path.substr(p + kDir.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "";  // package feature itself
  std::string_view name = rest.substr(0, std::min(slash, rest.find('.')));
  return std::string(name);
}

// Core code has the empty name and is never ignored, whatever the knob holds.
bool Ignored(std::string_view feature) { return !feature.empty() && Disabled(feature); }

}  // namespace detail

bool Register(std::string_view name) {
  Registry& r = Reg();
  // The veto compares normalised names, but both sets keep the name as given, so "doctor" and
  // "Doctor" register as two features.
  if (Disabled(name)) {
    r.vetoed.emplace(name);
    return false;
  }
  if (r.registered.contains(name)) {
    base::Fatal("duplicate feature registration for " + std::string(name));
  }
  r.registered.emplace(name);
  return true;
}

bool Disabled(std::string_view name) { return DisabledSet().contains(detail::Normalize(name)); }

std::vector<std::string> EnvDisabled() {
  const auto& s = DisabledSet();
  return std::vector<std::string>(s.begin(), s.end());
}

bool IsRegistered(std::string_view name) { return Reg().registered.contains(name); }

std::vector<std::string> Registered() {
  const auto& s = Reg().registered;
  return std::vector<std::string>(s.begin(), s.end());
}

bool Vetoed(std::string_view name) { return Reg().vetoed.contains(name); }

bool CanAutoUpdate() {
  // Read once per process, so a later change to the variable is not seen.
  static const bool forced = [] {
    const char* v = std::getenv("LK_TEST_ALLOW_AUTO_UPDATE");
    return v != nullptr && std::string_view(v) == "1";
  }();
  if (forced) return true;
  auto f = HookCanAutoUpdate.GetOk();
  return f && (*f)();
}

bool TPMAvailable() {
  auto f = HookTPMAvailable.GetOk();
  return f && (*f)();
}

}  // namespace feature
