/*
 * Turns text into a bool by exact match and into a duration through base::ParseDuration; the
 * caller gets its default back without learning why the text was refused.
 */
#include "util/def/def.h"

namespace util::def {

bool Bool(std::string_view text, bool def) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return def;
}

base::Duration Duration(std::string_view text, base::Duration def) {
  if (text.empty()) return def;
  auto d = base::ParseDuration(text);
  return d ? *d : def;
}

}  // namespace util::def
