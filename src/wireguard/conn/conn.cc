/*
 * Builds the log label of a receive function from its qualified name, and the text of the error
 * for disabled UDP segmentation offload.
 */
#include "wireguard/conn/conn.h"

#include "base/format.h"

namespace wireguard::conn {

std::string ErrUDPGSODisabled::Message() const {
  return base::Sprintf("disabled UDP GSO on %s, NIC(s) may not support checksum offload", onLaddr_);
}

}  // namespace wireguard::conn

namespace wireguard::conn {
namespace {

// Accepts digits with an optional "func" before them: "func1" and "2" pass, while "func" alone and
// "func1a" do not.
bool IsClosureMarker(std::string_view c) {
  if (c.empty()) return false;
  if (c.starts_with("func")) c.remove_prefix(4);
  if (c.empty()) return false;
  for (char ch : c) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

}  // namespace

std::string PrettyName(const ReceiveFunc& f) {
  std::string_view name = f.name;
  if (name.ends_with("-fm")) name.remove_suffix(3);  // a bound method value
  // A function made inside another is named after the enclosing named function.
  for (;;) {
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    // A dot before the last slash belongs to the path, not to a function. As an example,
    // "a/b.Open.func1.2" loses "2", then "func1", and ends up as "Open".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) break;
    if (!IsClosureMarker(name.substr(dot + 1))) break;
    name = name.substr(0, dot);
  }
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  if (name.size() >= 4 && name.ends_with("IPv4")) return "v4";
  if (name.size() >= 4 && name.ends_with("IPv6")) return "v6";
  if (!name.empty()) return std::string(name);
  // Reached when nothing is left of the name. The number is the address of this ReceiveFunc
  // object, so a copy gets a different label.
  return base::Sprintf("0x%x", reinterpret_cast<uintptr_t>(&f));
}

}  // namespace wireguard::conn
