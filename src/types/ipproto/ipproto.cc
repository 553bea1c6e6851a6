/*
 * Converts protocol numbers to and from text through separate tables for display, short output and
 * accepted input. Each short name is also an accepted name, so MarshalText output reads back as
 * the same number. Display names carry no such promise: 4 shows as "IPProto-4", which
 * UnmarshalText refuses.
 */
#include "types/ipproto/ipproto.h"

#include <charconv>
#include <map>
#include <string>

#include "base/format.h"
#include "util/nocasemaps/nocasemaps.h"
#include "util/vizerror/vizerror.h"

namespace types::ipproto {

namespace {

// The short texts, one per named number.
const std::map<uint8_t, std::string>& ShortNames() {
  static const std::map<uint8_t, std::string> m = {
      {1, "icmp"}, {2, "igmp"},       {4, "ipv4"},   {6, "tcp"},  {8, "egp"},
      {9, "igp"},  {17, "udp"},       {33, "dccp"},  {47, "gre"}, {50, "esp"},
      {51, "ah"},  {58, "ipv6-icmp"}, {132, "sctp"},
  };
  return m;
}

// The names UnmarshalText accepts, lower-case.
const std::map<std::string, uint8_t, std::less<>>& AcceptedNames() {
  // Several names may share a number: "icmpv6" is read as 58 but written back as "ipv6-icmp". 99
  // is accepted as "lkmp" yet written as "99", having no short name.
  static const std::map<std::string, uint8_t, std::less<>> m = {
      {"icmp", 1}, {"icmpv4", 1},     {"igmp", 2},    {"ipv4", 4},  {"ip-in-ip", 4}, {"tcp", 6},
      {"egp", 8},  {"igp", 9},        {"udp", 17},    {"dccp", 33}, {"gre", 47},     {"esp", 50},
      {"ah", 51},  {"ipv6-icmp", 58}, {"icmpv6", 58}, {"lkmp", 99}, {"sctp", 132},
  };
  return m;
}

}  // namespace

std::string Proto::String() const {
  switch (n_) {
    case 0:
      return "Unknown";
    case 1:
      return "ICMPv4";
    case 2:
      return "IGMP";
    case 6:
      return "TCP";
    case 17:
      return "UDP";
    case 33:
      return "DCCP";
    case 47:
      return "GRE";
    case 58:
      return "ICMPv6";
    case 99:
      return "LKMP";
    case 132:
      return "SCTP";
    case 255:
      return "Frag";
    default:
      return base::Sprintf("IPProto-%d", n_);
  }
}

std::string Proto::MarshalText() const {
  auto it = ShortNames().find(n_);
  if (it != ShortNames().end()) return it->second;
  return std::to_string(n_);
}

base::Error Proto::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    n_ = 0;
    return nullptr;
  }
  // An unsigned decimal of at most 8 bits; leading zeros allowed, no sign.
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    unsigned v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // "256" parses but exceeds the limit, and a longer run of digits can fail in from_chars; both
    // fall through to the final error with n_ unchanged.
    if (r.ec == std::errc() && v <= 255) {
      n_ = uint8_t(v);
      return nullptr;
    }
  } else if (const uint8_t* n = util::nocasemaps::GetOk(AcceptedNames(), text)) {
    n_ = *n;
    return nullptr;
  }
  return util::vizerror::Errorf("proto name %q not known; use protocol number 0-255", text);
}

base::Error Proto::UnmarshalJSON(std::string_view raw) {
  if (raw.empty()) {
    n_ = 0;
    return nullptr;
  }
  if (raw.front() == '"') {
    // A lone quote is both front and back, so the size check is needed to keep size() - 2 from
    // wrapping.
    if (raw.size() < 2 || raw.back() != '"') {
      return base::NewError("ipproto: invalid JSON string for protocol");
    }
    raw = raw.substr(1, raw.size() - 2);
  }
  // An empty JSON string arrives here as empty text and gives 0, while an unquoted null is looked
  // up as a name and refused.
  return UnmarshalText(raw);
}

}  // namespace types::ipproto
