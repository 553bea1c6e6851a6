#include "larkcfg/filter.h"

#include <algorithm>
#include <charconv>

#include "types/ipproto/ipproto.h"
#include "util/vizerror/vizerror.h"

namespace larkcfg {

std::string PortRange::String() const {
  if (First == Last) return std::to_string(First);
  if (*this == PortRangeAny) return "*";
  return std::to_string(First) + "-" + std::to_string(Last);
}

std::string ProtoPortRange::String() const {
  if (Proto == 0 && Ports == PortRangeAny) return "*";
  std::string out;
  if (Proto != 0) {
    if (Proto > 0 && Proto <= 255) {
      out = types::ipproto::Proto(uint8_t(Proto)).MarshalText();
    } else {
      out = std::to_string(Proto);
    }
    out.push_back(':');
  }
  out += Ports.String();
  return out;
}

std::string ProtoPortRange::MarshalText() const {
  if (Proto == 0 && Ports == PortRange{}) return "";
  return String();
}

base::Error ProtoPortRange::UnmarshalText(std::string_view text) {
  // The zero value writes the empty text; reading it back gives the zero value again.
  if (text.empty()) {
    *this = ProtoPortRange{};
    return nullptr;
  }
  auto r = ParseProtoPortRange(text);
  if (!r) return r.error();
  *this = *r;
  return nullptr;
}

base::Result<ProtoPortRange> ParseProtoPortRange(std::string_view text) {
  if (text.empty()) return base::Unexpected(base::NewError("empty string"));
  if (text == "*") return ProtoPortRange{0, PortRangeAny};
  std::string withProto;
  if (text.find(':') == std::string_view::npos) {
    withProto = "*:";
    withProto += text;
    text = withProto;
  }
  auto hp = ParseHostPortRange(text);
  if (!hp) return base::Unexpected(hp.error());
  if (hp->Host.empty()) return base::Unexpected(base::NewError("empty protocol"));
  ProtoPortRange out;
  out.Ports = hp->Ports;
  if (hp->Host != "*") {
    types::ipproto::Proto p;
    if (base::Error err = p.UnmarshalText(hp->Host)) return base::Unexpected(err);
    out.Proto = uint8_t(p);
  }
  return out;
}

namespace {

bool ParsePort(std::string_view s, uint16_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

base::Result<HostPortRange> ParseHostPortRange(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  size_t colon = lower.rfind(':');
  if (colon == std::string::npos) {
    return base::Unexpected(util::vizerror::New("hostport must contain a colon (\":\")"));
  }
  HostPortRange out;
  out.Host = lower.substr(0, colon);
  std::string_view ports = std::string_view(lower).substr(colon + 1);
  if (out.Host.find(',') != std::string::npos) {
    return base::Unexpected(util::vizerror::New("host cannot contain a comma (\",\")"));
  }
  if (ports == "*") {
    out.Ports = PortRangeAny;
    return out;
  }
  if (ports.empty()) {
    return base::Unexpected(util::vizerror::Errorf("invalid port list: %q", ports));
  }
  if (std::count(ports.begin(), ports.end(), '-') > 1) {
    return base::Unexpected(util::vizerror::Errorf("port range %q: too many dashes(-)", ports));
  }
  size_t dash = ports.find('-');
  std::string_view first = ports.substr(0, dash);
  if (!ParsePort(first, out.Ports.First)) {
    return base::Unexpected(util::vizerror::Errorf("port range %q: invalid first integer", ports));
  }
  if (dash != std::string_view::npos) {
    if (!ParsePort(ports.substr(dash + 1), out.Ports.Last)) {
      return base::Unexpected(
          util::vizerror::Errorf("port range %q: invalid last integer", ports));
    }
  } else {
    out.Ports.Last = out.Ports.First;
  }
  if (out.Ports.First == 0) {
    return base::Unexpected(util::vizerror::Errorf(
        "port range %q: first port must be >0, or use '*' for wildcard", ports));
  }
  if (out.Ports.Last < out.Ports.First) {
    return base::Unexpected(
        util::vizerror::Errorf("port range %q: last port must be >= first port", ports));
  }
  return out;
}

}  // namespace larkcfg
