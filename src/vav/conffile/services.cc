/*
 * Turns the text of a services configuration file into checked endpoint targets, and writes
 * targets back as text. Content is first reduced to standard JSON, then its top-level "version"
 * alone is read to choose between the strict current reader and the lenient legacy one. The strict
 * path decodes each target through UnmarshalJSON and UnmarshalText, and afterwards checks every
 * service as a whole, because rules such as overlapping ports need all endpoints at once. The
 * legacy path skips those checks and hands on the raw serve configuration.
 */
#include "vav/conffile/services.h"

#include <utility>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/http/handler.h"
#include "hujson/hujson.h"

namespace vav::conffile {

namespace {

// Besides deciding who may use a socket, this serves as the list of protocols that targets accept
// apart from TUN and file.
bool IsUnixCapable(std::string_view proto) {
  return proto == kProtoHTTP || proto == kProtoHTTPS || proto == kProtoHTTPSInsecure ||
         proto == kProtoTCP || proto == kProtoTLSTerminatedTCP;
}

// A colon in the host means IPv6, which needs brackets to keep the port apart: "::1" with port
// 8080 gives "[::1]:8080".
std::string JoinHostPorts(std::string_view host, const larkcfg::PortRange& ports) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + ports.String();
}

base::json::DecodeOptions Strict() {
  base::json::DecodeOptions o;
  o.disallow_unknown_fields = true;
  return o;
}

// Returns the first broken rule, or nullptr when the service is sound. forAll is true when the
// service came from a whole services file, where the version belongs to the file and not to the
// entry.
base::Error CheckService(const larkcfg::ServiceName& name, const ServiceDetailsFile& svc,
                         bool forAll) {
  if (forAll && !svc.Version.empty()) {
    return base::NewError("services cannot be versioned separately from config file");
  }
  if (base::Error err = name.Validate()) return err;
  // Absent or null endpoints are an error, but an empty object is present and passes.
  if (!svc.Endpoints) {
    return base::Errorf("service %q: missing \"endpoints\" field", name.String());
  }
  bool tun = false, other = false;
  std::vector<larkcfg::PortRange> seen;
  // The map walks its keys in text order, not file order, so which error comes first does not
  // depend on how the file is arranged; "*" sorts before "tcp:443".
  for (const auto& [src, target] : *svc.Endpoints) {
    auto r = larkcfg::ParseProtoPortRange(src);
    if (!r) return base::Errorf("service %q: invalid source %q: %w", name.String(), src, r.error());
    if (target.Protocol == kProtoTUN) {
      if (!(r->Proto == 0 && r->Ports == larkcfg::PortRangeAny)) {
        return base::Errorf("service %q: destination \"TUN\" can only be used with source \"*\"",
                            name.String());
      }
      tun = true;
    } else {
      bool unix = target.Destination.starts_with("unix:") && IsUnixCapable(target.Protocol);
      // Compares last minus first on both sides: 8000-8002 gives 2 and needs a destination that
      // also gives 2. A file target keeps zero ports, so it takes a single source port only.
      // Sockets have no ports and skip the test.
      if (!unix && uint16_t(r->Ports.Last - r->Ports.First) !=
                       uint16_t(target.DestinationPorts.Last - target.DestinationPorts.First)) {
        return base::Errorf("service %q: source and destination port ranges must be of equal size",
                            name.String());
      }
      other = true;
    }
    // Has to come before the overlap test: "*" covers every port, so a mixed service would
    // otherwise be reported as an overlap.
    if (tun && other) {
      return base::Errorf("service %q: cannot mix TUN mode with non-TUN mode", name.String());
    }
    for (const auto& prev : seen) {
      // Two closed ranges overlap when each starts no later than the other ends: 80-90 and 85 do,
      // as 80 <= 85 and 85 <= 90. The protocol plays no part, so tcp:80 and udp:80 clash as well.
      if (prev.First <= r->Ports.Last && r->Ports.First <= prev.Last) {
        return base::Errorf("service %q: source port ranges %q and %q overlap", name.String(),
                            prev.String(), r->Ports.String());
      }
    }
    seen.push_back(r->Ports);
  }
  return nullptr;
}

}  // namespace

base::Error Target::UnmarshalText(std::string_view text) {
  // Tested first because this form has no "://" and would fail the split below.
  if (text == kProtoTUN) {
    *this = Target{std::string(kProtoTUN), "", larkcfg::PortRangeAny};
    return nullptr;
  }
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    return base::NewError("handler not of form <proto>://<destination>");
  }
  std::string_view proto = text.substr(0, sep);
  std::string_view rest = text.substr(sep + 3);
  if (proto == kProtoFile) {
    *this = Target{std::string(kProtoFile), base::http::CleanPath(rest), {}};
    return nullptr;
  }
  if (!IsUnixCapable(proto)) return base::NewError("unsupported protocol");
  if (rest.starts_with("unix:")) {
    // 5 is the length of "unix:", so this catches a reference with nothing after the prefix.
    if (rest.size() == 5) return base::NewError("unix socket path cannot be empty");
    *this = Target{std::string(proto), std::string(rest), {}};
    return nullptr;
  }
  auto hp = larkcfg::ParseHostPortRange(rest);
  if (!hp) return hp.error();
  // A bracketed IPv6 host is kept bare, so that writing it brackets it once.
  std::string host = std::move(hp->Host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  *this = Target{std::string(proto), std::move(host), hp->Ports};
  return nullptr;
}

base::Error Target::UnmarshalJSON(std::string_view raw) {
  std::string s;
  // Decoding to a string first resolves JSON escapes and rejects values that are not strings.
  if (base::Error err = base::json::Unmarshal(raw, s)) return err;
  return UnmarshalText(s);
}

base::Result<std::string> Target::MarshalText() const {
  if (Protocol == kProtoTUN) return std::string(kProtoTUN);
  if (Protocol == kProtoFile) return "file://" + Destination;
  // A default-constructed Target ends up here, since its empty protocol is not in the list.
  if (!IsUnixCapable(Protocol)) return base::Unexpected(base::NewError("unsupported protocol"));
  if (Destination.starts_with("unix:")) return Protocol + "://" + Destination;
  return Protocol + "://" + JoinHostPorts(Destination, DestinationPorts);
}

base::Result<std::string> Target::MarshalJSON() const {
  auto t = MarshalText();
  if (!t) return t;
  std::string out;
  base::json::AppendQuoted(out, *t);
  return out;
}

base::Result<ServicesConfigFile> loadConfigV0(std::string_view json, std::string_view service) {
  larkcfg::ServiceName name(std::string{service});
  // Validate returns an error, so a valid name gives true. Anything else, the empty string
  // included, selects the whole-file form.
  bool one = !name.Validate();
  ServicesConfigFile f;
  if (one) {
    ServiceDetailsFile d;
    // In this form the file's own "version" lands in the service entry, which is why the check
    // below is told to allow it.
    if (base::Error err = base::json::Unmarshal(json, d, Strict())) return base::Unexpected(err);
    f.Services.emplace(name, std::move(d));
  } else {
    if (base::Error err = base::json::Unmarshal(json, f, Strict())) return base::Unexpected(err);
  }
  for (const auto& [n, svc] : f.Services) {
    if (base::Error err = CheckService(n, svc, !one)) return base::Unexpected(err);
  }
  return f;
}

base::Result<ServicesConfigFile> ParseServicesConfig(std::string content,
                                                     std::string_view service) {
  auto std_json = hujson::Standardize(std::span<char>(content.data(), content.size()));
  if (!std_json) return base::Unexpected(std_json.error());
  // Members are matched exactly here (a legacy file's "Services" is not "services"); the
  // values stay undecoded.
  std::map<std::string, base::json::RawMessage> top;
  if (base::Error err = base::json::Unmarshal(*std_json, top)) {
    return base::Unexpected(base::Errorf("could not parse config file version: %w", err));
  }
  std::string version;
  if (auto v = top.find("version"); v != top.end()) {
    if (base::Error err = base::json::Unmarshal(v->second.bytes(), version)) {
      return base::Unexpected(base::Errorf("could not parse config file version: %w", err));
    }
  }
  // An absent version and an empty one both leave the string empty, and so pass this test and the
  // next to reach the legacy path.
  if (version == kServicesConfigVersion) return loadConfigV0(*std_json, service);
  if (!version.empty()) {
    return base::Unexpected(base::Errorf("unsupported config file version %q", version));
  }
  // Presence alone counts, so even "endpoints": null is refused. Without this, the lenient decode
  // below would ignore such members and load a configuration without the user's services.
  if (top.contains("services") || top.contains("endpoints")) {
    return base::Unexpected(base::NewError(
        "config file looks like a Services configuration file but is missing the required "
        "\"version\" field"));
  }
  auto sc = std::make_shared<ServeConfig>();
  // Decoded without Strict, so unknown members are ignored.
  if (base::Error err = base::json::Unmarshal(*std_json, *sc)) {
    return base::Unexpected(base::Errorf("could not parse serve config: %w", err));
  }
  ServicesConfigFile f;
  f.Version = "0.0.0";
  f.Legacy = std::move(sc);
  return f;
}

base::Result<ServicesConfigFile> LoadServicesConfig(const std::string& path,
                                                    std::string_view service) {
  auto raw = base::ReadWholeFile(path);
  if (!raw) return base::Unexpected(raw.error());
  return ParseServicesConfig(std::move(*raw), service);
}

}  // namespace vav::conffile
