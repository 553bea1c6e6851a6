// The firewall-rule mode of the preferences.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace types::preftype {

// How much of the system's firewall rules the daemon manages.
enum class NetfilterMode : int {
  NetfilterOff = 0,       // "off"
  NetfilterNoDivert = 1,  // "nodivert"
  NetfilterOn = 2,        // "on"
};

// The mode's text; "???" for any other value.
std::string String(NetfilterMode m);

// Reads "off", "nodivert" or "on" exactly. Anything else fails with "unknown netfilter mode %q"
// (the mode that goes with a failure is NetfilterOff).
base::Result<NetfilterMode> ParseNetfilterMode(std::string_view text);

}  // namespace types::preftype
