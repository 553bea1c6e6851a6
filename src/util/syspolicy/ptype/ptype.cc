/*
 * Converts the two policy values to and from text and applies a forced preference; matching is
 * exact and case-sensitive, and unrecognised text falls back to the neutral value.
 */
#include "util/syspolicy/ptype/ptype.h"

namespace util::syspolicy::ptype {

std::string PreferenceOption::String() const {
  switch (v_) {
    case kNever:
      return "never";
    case kAlways:
      return "always";
    default:
      return "user-decides";
  }
}

base::Error PreferenceOption::UnmarshalText(std::string_view text) {
  if (text == "never") {
    v_ = kNever;
  } else if (text == "always") {
    v_ = kAlways;
  } else {
    v_ = kUserDecides;
  }
  return nullptr;
}

bool PreferenceOption::ShouldEnable(bool userChoice) const {
  switch (v_) {
    case kNever:
      return false;
    case kAlways:
      return true;
    default:
      // Values outside the enum land here too, so PreferenceOption(7) returns the user's choice
      // unchanged.
      return userChoice;
  }
}

base::Error Visibility::UnmarshalText(std::string_view text) {
  v_ = text == "hide" ? kHidden : kVisible;
  return nullptr;
}

}  // namespace util::syspolicy::ptype
