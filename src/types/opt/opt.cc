/*
 * Implements Bool's conversions over its stored text. Reading checks the input before storing it,
 * so a failed read keeps the old state. The constructor takes text unchecked, so MarshalJSON has
 * to check again.
 */
#include "types/opt/opt.h"

namespace types::opt {
namespace {

base::Error InvalidBool(std::string_view text) {
  return base::Errorf("invalid opt.Bool value %q", text);
}

}  // namespace

std::optional<bool> Bool::Get() const {
  if (v_ == "true") return true;
  if (v_ == "false") return false;
  return std::nullopt;
}

// Compares an optional with a plain bool: an empty optional equals neither value, so unset and
// invalid texts give false for both.
bool Bool::EqualBool(bool b) const { return Get() == b; }

Bool Bool::Normalized() const {
  if (v_ == "unset") return Bool();
  return *this;
}

base::Error Bool::UnmarshalText(std::string_view text) {
  if (text != "true" && text != "false" && text != "unset" && !text.empty()) {
    return InvalidBool(text);
  }
  v_ = std::string(text);
  return nullptr;
}

base::Result<std::string> Bool::MarshalJSON() const {
  if (v_ == "true") return std::string("true");
  if (v_ == "false") return std::string("false");
  if (v_.empty() || v_ == "unset") return std::string("null");
  return base::Unexpected(InvalidBool(v_));
}

base::Error Bool::UnmarshalJSON(std::string_view data) {
  if (data == "null") {
    v_ = "unset";
  } else if (data == "true") {
    v_ = "true";
  } else if (data == "false") {
    v_ = "false";
  } else {
    return InvalidBool(data);
  }
  return nullptr;
}

}  // namespace types::opt
