/*
 * Turns the firewall mode into its text and back through two separate lists, which must agree.
 */
#include "types/preftype/netfiltermode.h"

#include "base/format.h"

namespace types::preftype {

std::string String(NetfilterMode m) {
  switch (m) {
    case NetfilterMode::NetfilterOff:
      return "off";
    case NetfilterMode::NetfilterNoDivert:
      return "nodivert";
    case NetfilterMode::NetfilterOn:
      return "on";
  }
  // Reached when an integer outside the enumerators was cast to the mode, such as 3; the parser
  // rejects this text.
  return "???";
}

base::Result<NetfilterMode> ParseNetfilterMode(std::string_view text) {
  if (text == "off") return NetfilterMode::NetfilterOff;
  if (text == "nodivert") return NetfilterMode::NetfilterNoDivert;
  if (text == "on") return NetfilterMode::NetfilterOn;
  return base::Unexpected(base::Errorf("unknown netfilter mode %q", text));
}

}  // namespace types::preftype
