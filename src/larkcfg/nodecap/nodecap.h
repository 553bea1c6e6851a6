// Node capability names: texts granted to a node by the coordination server, looked up in its
// capability map. Names of the URL kind read "<namespace>/cap/<name>".
#pragma once

#include <string>
#include <string_view>

namespace larkcfg::nodecap {

// A node capability (or node attribute) name.
using Cap = std::string;

// The namespace of this system's capability URLs.
inline constexpr std::string_view kNamespace = "larkspire.com";

}  // namespace larkcfg::nodecap
