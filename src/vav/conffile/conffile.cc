/*
 * Loads the daemon's configuration and turns it into a preference edit. Load takes the text from a
 * file or from the VM metadata service, standardises it to plain JSON, checks the version and then
 * decodes strictly; ToPrefs later maps the parsed fields to values paired with "set" flags. The
 * metadata address and time limit are process-wide state behind a mutex, and each request copies
 * them when it starts.
 */
#include "vav/conffile/conffile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/errno.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "hujson/hujson.h"
#include "types/preftype/netfiltermode.h"

namespace vav::conffile {

namespace {

struct MetadataService {
  std::mutex mu;
  // Guarded by mu.
  std::string host_port = "169.254.169.254";
  base::Duration timeout = 5 * base::Second;
};

// Allocated once and never freed, so it stays usable by threads still running while the process
// exits.
MetadataService& Metadata() {
  static auto* m = new MetadataService();
  return *m;
}

// Bodies of the metadata service are small; a larger one is refused rather than buffered.
constexpr size_t kMaxMetadataBody = 16 << 20;

// s without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // For " ab\n" the first kept index is 1 and the last is 2, which gives a length of 2 - 1 + 1 =
  // 2.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// One metadata request, bounded by the service's time limit and by ctx.
base::Result<base::http::Response> MetadataRequest(const base::Context& ctx,
                                                   std::string_view method, std::string_view path,
                                                   std::string_view header, std::string_view value,
                                                   std::string* body) {
  std::string url;
  base::Duration timeout;
  {
    // Copies the settings and releases the lock, so a slow request does not hold up
    // SetMetadataService or another load.
    auto& m = Metadata();
    std::lock_guard lock(m.mu);
    url = "http://" + m.host_port + std::string(path);
    timeout = m.timeout;
  }
  auto [rctx, cancel] = base::WithTimeout(ctx, timeout);
  auto req = base::http::NewRequestWithString(rctx, method, url, "");
  if (!req) {
    cancel();
    return base::Unexpected(req.error());
  }
  req->Header.Set(header, value);
  base::http::Client c;
  auto resp = c.Do(*req);
  if (resp && resp->StatusCode == 200) {
    // The body has to be read before cancel(), because rctx covers the whole exchange and not just
    // the headers. The limit is 16 << 20 = 16,777,216 bytes.
    auto b = base::io::ReadAll(*resp->Body, kMaxMetadataBody);
    resp->Body->Close();
    cancel();
    if (!b) return base::Unexpected(b.error());
    *body = std::move(*b);
    return resp;
  }
  // Any other status is returned as a response, not an error, with *body untouched, so the caller
  // must check StatusCode before using the body.
  if (resp) resp->Body->Close();
  cancel();
  return resp;
}

// Asks for a session token first, then for the user data with that token. A failed token request
// is remembered rather than returned: the second request still goes out with an empty token, and
// the token error is reported just when that request is answered with a status other than 200.
base::Result<std::string> ReadVMUserData(const base::Context& ctx) {
  std::string token;
  base::Error token_err;
  std::string body;
  auto t = MetadataRequest(ctx, "PUT", "/latest/api/token", "X-aws-ec2-metadata-token-ttl-seconds",
                           "300", &body);
  if (!t) {
    token_err = base::Errorf("failed to get metadata token: %w", t.error());
  } else if (t->StatusCode != 200) {
    token_err = base::Errorf("failed to get metadata token: %v", t->Status);
  } else {
    token = std::string(TrimSpace(body));
  }
  body.clear();
  auto u =
      MetadataRequest(ctx, "GET", "/latest/user-data", "X-aws-ec2-metadata-token", token, &body);
  if (!u) return base::Unexpected(u.error());
  if (u->StatusCode == 200) return body;
  if (token_err) {
    return base::Unexpected(
        base::Errorf("failed to get VM user data: %v; also failed to get metadata token: %v",
                     u->Status, token_err));
  }
  return base::Unexpected(base::NewError(u->Status));
}

// Only the version, read before the whole record so that a wrong version is named as such.
struct VersionOnly {
  std::string Version;
  LK_RECORD(VersionOnly, LK_FIELD(Version));
};

// Marks the field as set whatever b holds, and an unset b would be stored as false. Callers
// therefore test that b's text is not empty first, which keeps "not mentioned" apart from "false".
void SetBool(bool& field, bool& flag, const types::opt::Bool& b) {
  field = b.EqualBool(true);
  flag = true;
}

}  // namespace

// Takes effect for requests that start afterwards. The token and user data requests read the
// settings separately, so a change between them applies to the second one.
void SetMetadataService(std::string host_port, base::Duration per_request_timeout) {
  auto& m = Metadata();
  std::lock_guard lock(m.mu);
  m.host_port = std::move(host_port);
  m.timeout = per_request_timeout;
}

base::Result<Config> Load(const std::string& path) { return Load(base::Background(), path); }

base::Result<Config> Load(const base::Context& ctx, const std::string& path) {
  Config c;
  c.Path = path;
  auto raw = path == kVMUserDataPath ? ReadVMUserData(ctx) : base::ReadWholeFile(path);
  // The sentinel is wrapped with %w and the cause is added as text, so callers can test for
  // ErrNoConfigPresent but not for the underlying read error.
  if (!raw) return base::Unexpected(base::Errorf("%w: %v", ErrNoConfigPresent, raw.error()));
  c.Raw = std::move(*raw);
  // Standardize is given a mutable span, so it works on a copy and Raw keeps the content as read.
  std::string buf = c.Raw;
  auto std_json = hujson::Standardize(std::span<char>(buf.data(), buf.size()));
  if (!std_json) {
    return base::Unexpected(
        base::Errorf("error parsing config file %s HuJSON/JSON: %w", path, std_json.error()));
  }
  c.Std = std::move(*std_json);
  VersionOnly ver;
  // This decode tolerates the fields VersionOnly lacks. The strict one below would reject a newer
  // format for its first unknown field before its version could be named.
  if (base::Error err = base::json::Unmarshal(c.Std, ver)) {
    return base::Unexpected(base::Errorf("error parsing config file %s: %w", path, err));
  }
  if (ver.Version.empty()) {
    return base::Unexpected(
        base::Errorf("error parsing config file %s: no \"version\" field defined", path));
  }
  if (ver.Version != "alpha0") {
    return base::Unexpected(base::Errorf(
        "error parsing config file %s: unsupported \"version\" value %q; want \"alpha0\" for now",
        path, ver.Version));
  }
  c.Version = "alpha0";
  base::json::DecodeOptions opts;
  // A misspelt field name fails the load instead of being silently ignored.
  opts.disallow_unknown_fields = true;
  base::json::Decoder dec(c.Std, opts);
  if (base::Error err = dec.Decode(c.Parsed)) {
    return base::Unexpected(base::Errorf("error parsing config file %s: %w", path, err));
  }
  std::string_view rest = TrimSpace(std::string_view(c.Std).substr(dec.InputOffset()));
  if (!rest.empty() && rest != "]" && rest != "}") {
    return base::Unexpected(
        base::Errorf("error parsing config file %s: trailing data after JSON object", path));
  }
  return c;
}

base::Result<MaskedPrefs> ConfigVAlpha::ToPrefs() const {
  MaskedPrefs mp;
  // Only an explicit false turns this off; leaving Enabled out of the file means true.
  mp.WantRunning = !Enabled.EqualBool(false);
  mp.WantRunningSet = true;
  if (ServerURL) mp.ControlURL = *ServerURL, mp.ControlURLSet = true;
  // A key that is present and not empty clears the logged-out state. The key itself is not copied
  // into the edit, so the caller has to take it from the config.
  if (AuthKey && !AuthKey->empty()) mp.LoggedOut = false, mp.LoggedOutSet = true;
  if (OperatorUser) mp.OperatorUser = *OperatorUser, mp.OperatorUserSet = true;
  if (Hostname) mp.Hostname = *Hostname, mp.HostnameSet = true;
  if (!AcceptDNS.String().empty()) SetBool(mp.CorpDNS, mp.CorpDNSSet, AcceptDNS);
  if (!AcceptRoutes.String().empty()) SetBool(mp.RouteAll, mp.RouteAllSet, AcceptRoutes);
  if (ExitNode) {
    // Text that parses as an address sets ExitNodeIP; anything else is taken as a node ID without
    // further checks here.
    if (auto ip = base::netip::ParseAddr(*ExitNode)) {
      mp.ExitNodeIP = *ip;
      mp.ExitNodeIPSet = true;
    } else {
      mp.ExitNodeID = larkcfg::StableNodeID(*ExitNode);
      mp.ExitNodeIDSet = true;
    }
  }
  if (!AllowLANWhileUsingExitNode.String().empty()) {
    SetBool(mp.ExitNodeAllowLANAccess, mp.ExitNodeAllowLANAccessSet, AllowLANWhileUsingExitNode);
  }
  if (AdvertiseRoutes) {
    std::vector<base::Error> errs;
    for (const auto& r : *AdvertiseRoutes) {
      if (r != r.Masked()) {
        errs.push_back(
            base::Errorf("route %s has non-address bits set; expected %s", r, r.Masked()));
      }
    }
    if (!errs.empty()) return base::Unexpected(base::Join(std::move(errs)));
    mp.AdvertiseRoutes = *AdvertiseRoutes;
    mp.AdvertiseRoutesSet = true;
  }
  // Exit node advertising is expressed as the IPv4 and IPv6 default routes, added after the listed
  // ones: one listed route gives three in all. This must follow the block above, which assigns the
  // whole list and would discard them. An explicit false adds nothing.
  if (AdvertiseExitNode.EqualBool(true)) {
    if (!mp.AdvertiseRoutes) mp.AdvertiseRoutes.emplace();
    mp.AdvertiseRoutes->push_back(*base::netip::ParsePrefix("0.0.0.0/0"));
    mp.AdvertiseRoutes->push_back(*base::netip::ParsePrefix("::/0"));
    mp.AdvertiseRoutesSet = true;
  }
  if (!DisableSNAT.String().empty()) SetBool(mp.NoSNAT, mp.NoSNATSet, DisableSNAT);
  if (!NoStatefulFiltering.String().empty()) {
    // Copied as the three-state value, unlike the plain booleans that go through SetBool.
    mp.NoStatefulFiltering = NoStatefulFiltering;
    mp.NoStatefulFilteringSet = true;
  }
  if (NetfilterMode) {
    auto m = types::preftype::ParseNetfilterMode(*NetfilterMode);
    if (!m) return base::Unexpected(m.error());
    mp.NetfilterMode = *m;
    mp.NetfilterModeSet = true;
  }
  if (!PostureChecking.String().empty()) {
    SetBool(mp.PostureChecking, mp.PostureCheckingSet, PostureChecking);
  }
  if (!RunSSHServer.String().empty()) SetBool(mp.RunSSH, mp.RunSSHSet, RunSSHServer);
  if (!RunWebClient.String().empty()) SetBool(mp.RunWebClient, mp.RunWebClientSet, RunWebClient);
  if (!ShieldsUp.String().empty()) SetBool(mp.ShieldsUp, mp.ShieldsUpSet, ShieldsUp);
  if (!RemoteConfig.String().empty()) SetBool(mp.RemoteConfig, mp.RemoteConfigSet, RemoteConfig);
  if (AutoUpdate) {
    mp.AutoUpdate = *AutoUpdate;
    // Both parts of the mask are set, so the record is applied as a whole, including a part the
    // file does not mention.
    mp.AutoUpdateSet = AutoUpdatePrefsMask{true, true};
  }
  if (AppConnector) {
    mp.AppConnector.Advertise = AppConnector->Advertise;
    mp.AppConnectorSet = true;
  }
  // These last three are marked as set even when the file omits them, unlike the fields above, so
  // removing one from the file carries its absence into the edit instead of leaving the old value
  // in place.
  mp.AdvertiseServices = AdvertiseServices;
  mp.AdvertiseServicesSet = true;
  mp.RelayServerPort = RelayServerPort;
  mp.RelayServerPortSet = true;
  mp.RelayServerStaticEndpoints = RelayServerStaticEndpoints;
  mp.RelayServerStaticEndpointsSet = true;
  return mp;
}

std::string ConfigVAlpha::String() const {
  // Redacts a copy, so the real key stays in this object. A key that is present but empty is also
  // shown as "<redacted>".
  ConfigVAlpha c = *this;
  if (c.AuthKey) c.AuthKey = "<redacted>";
  auto j = base::json::Marshal(c);
  return j ? *j : "ConfigVAlpha{}";
}

std::string Config::String() const { return "config file " + Path; }

}  // namespace vav::conffile
