// Policy value types: PreferenceOption forces a user preference on or off or leaves it to the
// user; Visibility hides or shows an item of the user interface. Both travel as their texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace util::syspolicy::ptype {

// Whether policy forces a preference: user-decides (0, the zero value), never (1), always (2).
// Every other value behaves as user-decides.
class PreferenceOption {
 public:
  enum : uint8_t { kUserDecides = 0, kNever = 1, kAlways = 2 };

  constexpr PreferenceOption() = default;
  constexpr explicit PreferenceOption(uint8_t v) : v_(v) {}
  static constexpr PreferenceOption UserDecides() { return PreferenceOption(kUserDecides); }
  static constexpr PreferenceOption Never() { return PreferenceOption(kNever); }
  static constexpr PreferenceOption Always() { return PreferenceOption(kAlways); }

  uint8_t value() const { return v_; }
  // "user-decides", "never" or "always".
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Exactly "never" or "always"; any other text is user-decides. Never fails.
  base::Error UnmarshalText(std::string_view text);
  // The effective preference given the user's own choice.
  bool ShouldEnable(bool userChoice) const;
  // Whether ShouldEnable(userChoice) differs from userChoice.
  bool WillOverride(bool userChoice) const { return ShouldEnable(userChoice) != userChoice; }
  // Whether the user may change the preference (user-decides).
  bool Show() const { return !IsAlways() && !IsNever(); }
  bool IsAlways() const { return v_ == kAlways; }
  bool IsNever() const { return v_ == kNever; }

  friend bool operator==(PreferenceOption, PreferenceOption) = default;

 private:
  uint8_t v_ = kUserDecides;
};

// Whether a user-interface item is shown ('v', "show") or hidden ('h', "hide"). Every value but
// 'h', the zero value included, is show.
class Visibility {
 public:
  enum : uint8_t { kVisible = 'v', kHidden = 'h' };

  constexpr Visibility() = default;
  constexpr explicit Visibility(uint8_t v) : v_(v) {}
  static constexpr Visibility Visible() { return Visibility(kVisible); }
  static constexpr Visibility Hidden() { return Visibility(kHidden); }

  uint8_t value() const { return v_; }
  // "hide" or "show".
  std::string String() const { return v_ == kHidden ? "hide" : "show"; }
  std::string MarshalText() const { return String(); }
  // Exactly "hide" is hide; any other text is show. Never fails.
  base::Error UnmarshalText(std::string_view text);
  // Whether the item is shown.
  bool Show() const { return v_ != kHidden; }

  friend bool operator==(Visibility, Visibility) = default;

 private:
  uint8_t v_ = 0;
};

}  // namespace util::syspolicy::ptype
