// The text of the view's phase and sign-in stage in the pages' JSON.
#include <array>

#include "windows/internal/core/app.h"

namespace windows::internal::core {
namespace {

// The position is the enum's numeric value, so the names must keep the order of Phase. The pages
// read these strings.
constexpr std::array<std::string_view, 4> kPhases = {"no-service", "starting", "signed-out",
                                                     "signed-in"};
// The first name is empty, so value 0 is written as "" and an empty text parses back to it.
constexpr std::array<std::string_view, 6> kSignInStages = {"",     "idle",       "starting",
                                                           "code", "connecting", "failed"};

template <class E, size_t N>
std::string nameOf(const std::array<std::string_view, N>& names, E e) {
  // A negative value becomes a huge index here, so the one range check below catches it as well.
  const size_t i = static_cast<size_t>(e);
  return i < N ? std::string(names[i]) : std::string();
}

// Takes exact names only: "signed-out" in kPhases gives value 2. On an unknown text e keeps its
// old value.
template <class E, size_t N>
base::Error parse(const std::array<std::string_view, N>& names, std::string_view what, E& e,
                  std::string_view text) {
  for (size_t i = 0; i < N; i++) {
    if (text == names[i]) {
      e = static_cast<E>(i);
      return nullptr;
    }
  }
  return base::Errorf("unknown %s %q", what, text);
}

}  // namespace

std::string MarshalText(Phase p) { return nameOf(kPhases, p); }
base::Error UnmarshalText(Phase& p, std::string_view text) {
  return parse(kPhases, "phase", p, text);
}
std::string MarshalText(SignInStage s) { return nameOf(kSignInStages, s); }
base::Error UnmarshalText(SignInStage& s, std::string_view text) {
  return parse(kSignInStages, "sign-in state", s, text);
}

}  // namespace windows::internal::core
