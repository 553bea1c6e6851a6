// The UPnP Internet Gateway Device: SSDP search answers, the root device description and SOAP
// control of the WAN connection services over the shared mapping table.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/format.h"
#include "testing/portmapgw/gateway.h"

namespace testing::portmapgw {
namespace {

// Ends in a colon, so a device or service type is appended directly, as in
// "service:WANIPConnection:1".
constexpr std::string_view kSchema = "urn:schemas-upnp-org:";
constexpr std::string_view kServer = "Linux/6 UPnP/1.1 ostrel-testportmapgw/1.0";
constexpr uint32_t kV2MaxLease = 604800;  // IGD v2: a week, and what a lease of 0 becomes

// Case-insensitive prefix test.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  // The casts to uint8_t matter because std::tolower is undefined for negative values other than
  // EOF, which a plain char may hold.
  for (size_t i = 0; i < prefix.size(); i++)
    if (std::tolower(uint8_t(s[i])) != std::tolower(uint8_t(prefix[i]))) return false;
  return true;
}

// Returns a copy, so the result does not depend on the request buffer. A carriage return is
// removed only at the end, and line feeds are kept.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

std::string XMLEscape(std::string_view s) {
  std::string out;
  // Each input character is handled once, so the ampersand of an entity just written is not
  // escaped again.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string XMLUnescape(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  // One pass that never rereads its own output: "&amp;lt;" becomes the text "&lt;", not "<". An
  // ampersand that starts none of the five entities is copied as it stands.
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    for (auto [ent, c] : kEntities) {
      if (s.substr(i, ent.size()) == ent) {
        out += c;
        i += ent.size();
        done = true;
        break;
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

// The text of the first element with this local name (any namespace prefix), unescaped; none
// when there is no such element. An empty element (<a/>) gives "".
std::optional<std::string> Arg(std::string_view body, std::string_view name) {
  // Scans for opening tags without building a tree. For a closing tag the name search stops at
  // once on its slash, which leaves an empty name that does not match. The prefix is dropped
  // before comparing, so "u:NewProtocol" matches "NewProtocol".
  for (size_t at = 0; (at = body.find('<', at)) != std::string_view::npos; at++) {
    size_t nameStart = at + 1;
    size_t nameEnd = body.find_first_of(" \t\r\n/>", nameStart);
    if (nameEnd == std::string_view::npos) return std::nullopt;
    std::string_view tag = body.substr(nameStart, nameEnd - nameStart);
    if (auto colon = tag.find(':'); colon != std::string_view::npos) tag.remove_prefix(colon + 1);
    if (tag != name || body[nameStart] == '/') continue;
    const size_t close = body.find('>', nameEnd);
    if (close == std::string_view::npos) return std::nullopt;
    // A slash right before the bracket means an empty element, which is present but has no text.
    // Callers that use value_or can thus tell it from a missing one: an empty NewEnabled stays "",
    // a missing one becomes "1".
    if (body[close - 1] == '/') return "";
    // The text runs to the next closing tag of any name, which suits the flat argument lists of
    // SOAP actions.
    const size_t end = body.find("</", close);
    if (end == std::string_view::npos) return std::nullopt;
    return Trim(XMLUnescape(body.substr(close + 1, end - close - 1)));
  }
  return std::nullopt;
}

// Accepts plain decimal digits only, with no sign or spaces. Ten digits reach at most 9999999999,
// which fits in 64 bits, so the sum cannot wrap before it is compared with max. An empty string
// gives no value, which is how callers reject a missing argument.
std::optional<uint32_t> ParseUint(std::string_view s, uint32_t max) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > max) return std::nullopt;
  return uint32_t(v);
}

bool IsIPv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// The inner text is inserted as it is, so escaping has to happen before this call.
std::string Envelope(std::string_view inner) {
  return base::Sprintf(
      "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
      "envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>%s"
      "</s:Body></s:Envelope>\r\n",
      inner);
}

// UPnP errors travel as a SOAP fault with HTTP status 500; the UPnP code itself is in the detail
// element. The description is not escaped, and callers pass a fixed name from UPnPErrorName.
SOAPAnswer Fault(int code, std::string_view description) {
  return {500,
          Envelope(base::Sprintf(
              "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
              "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>%d"
              "</errorCode><errorDescription>%s</errorDescription></UPnPError></detail>"
              "</s:Fault>",
              code, description)),
          false};
}

// The default covers codes outside this list, which can arrive through opts_.UPnPError.
std::string_view UPnPErrorName(int code) {
  switch (code) {
    case 401:
      return "Invalid Action";
    case 402:
      return "Invalid Args";
    case 501:
      return "Action Failed";
    case 606:
      return "Action not authorized";
    case 713:
      return "SpecifiedArrayIndexInvalid";
    case 714:
      return "NoSuchEntryInArray";
    case 715:
      return "WildCardNotPermittedInSrcIP";
    case 716:
      return "WildCardNotPermittedInExtPort";
    case 718:
      return "ConflictInMappingEntry";
    case 724:
      return "SamePortValuesRequired";
    case 725:
      return "OnlyPermanentLeasesSupported";
    case 726:
      return "RemoteHostOnlySupportsWildcard";
    case 727:
      return "ExternalPortOnlySupportsWildcard";
    case 728:
      return "NoPortMapsAvailable";
    default:
      return "Error";
  }
}

SOAPAnswer Ok(std::string_view serviceType, std::string_view action,
              const std::vector<std::pair<std::string, std::string>>& out) {
  std::string args;
  // Only the values are escaped. Argument names, the action and the service type are inserted
  // directly, and callers have matched the latter two against known names by then.
  for (const auto& [k, v] : out) args += base::Sprintf("<%s>%s</%s>", k, XMLEscape(v), k);
  return {200,
          Envelope(base::Sprintf("<u:%sResponse xmlns:u=\"%s\">%s</u:%sResponse>", action,
                                 serviceType, args, action)),
          false};
}

// The kind ("ip", "ppp", "cmn") and version a control path serves.
struct ControlPoint {
  std::string_view Path;
  std::string_view Kind;
};
// The paths must agree with the control URLs that Description builds as "/ctl/" plus the service
// name, or a client following the description would get error 401.
constexpr ControlPoint kControls[] = {
    {"/ctl/IPConn", "ip"}, {"/ctl/PPPConn", "ppp"}, {"/ctl/CmnIfCfg", "cmn"}};

}  // namespace

// Builds the nested device tree from the inside out, since each device embeds the finished text of
// its children: the connection device goes into the WAN device, and that into the root. The
// parameter named base does not hide the namespace in base::Sprintf, because lookup before "::"
// ignores variables.
std::string Gateway::Description(std::string_view base) const {
  const int v = opts_.IGDVersion;
  auto service = [&](std::string_view type, std::string_view id, std::string_view name) {
    return base::Sprintf(
        "<service><serviceType>%sservice:%s</serviceType><serviceId>urn:upnp-org:serviceId:%s"
        "</serviceId><SCPDURL>/scpd/%s.xml</SCPDURL><controlURL>/ctl/%s</controlURL>"
        "<eventSubURL>/evt/%s</eventSubURL></service>",
        kSchema, type, id, name, name, name);
  };
  std::string conn;
  for (const auto& s : opts_.Services) {
    // The IP connection service carries the configured version, while the PPP service is announced
    // as version 1 in every case. HandleSSDP and HandleSOAP build the same types and must change
    // together with this.
    if (s == "ip") conn += service(base::Sprintf("WANIPConnection:%d", v), "WANIPConn1", "IPConn");
    if (s == "ppp") conn += service("WANPPPConnection:1", "WANPPPConn1", "PPPConn");
  }
  auto device = [&](std::string_view type, std::string_view name, std::string_view udnSuffix,
                    const std::string& services, const std::string& children) {
    // The suffix keeps the three device identifiers apart: the root uses uuid_ alone, the WAN
    // device adds "-1" and the connection device "-2". A device without children gets no
    // deviceList element.
    return base::Sprintf(
        "<device><deviceType>%sdevice:%s:%d</deviceType><friendlyName>%s</friendlyName>"
        "<manufacturer>ostrel tests</manufacturer><modelName>testportmapgw</modelName>"
        "<UDN>uuid:%s%s</UDN><serviceList>%s</serviceList>%s</device>",
        kSchema, type, v, name, uuid_, udnSuffix, services,
        children.empty() ? "" : "<deviceList>" + children + "</deviceList>");
  };
  const std::string wanConn = device("WANConnectionDevice", "WAN connection", "-2", conn, "");
  const std::string wan =
      device("WANDevice", "WAN device", "-1",
             service("WANCommonInterfaceConfig:1", "WANCommonIFC1", "CmnIfCfg"), wanConn);
  const std::string root = device("InternetGatewayDevice", "ostrel test gateway", "", "", wan);
  return base::Sprintf(
      "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
      "<specVersion><major>1</major><minor>%d</minor></specVersion><URLBase>%s</URLBase>%s"
      "</root>\r\n",
      v == 1 ? 0 : 1, base, root);
}

// Returns one complete response per matching type, and none when the request is not an M-SEARCH,
// has no search target or asks for something not offered.
std::vector<std::string> Gateway::HandleSSDP(std::string_view req) const {
  if (!HasPrefixFold(req, "M-SEARCH * HTTP/1.1\r\n")) return {};
  std::string st;
  for (size_t at = 0; at < req.size();) {
    size_t end = req.find("\r\n", at);
    // The last line may lack its line break. The next position then lies past the end, which
    // finishes the loop.
    if (end == std::string_view::npos) end = req.size();
    const std::string_view line = req.substr(at, end - at);
    if (HasPrefixFold(line, "ST:")) st = Trim(line.substr(3));
    at = end + 2;
  }
  if (st.empty()) return {};
  const int v = opts_.IGDVersion;
  // What the device answers to: the root, its uuid, and each device and service type in a
  // version up to its own.
  std::vector<std::string> types = {"upnp:rootdevice",
                                    "uuid:" + uuid_,
                                    base::Sprintf("%sdevice:InternetGatewayDevice:%d", kSchema, v),
                                    base::Sprintf("%sdevice:WANDevice:%d", kSchema, v),
                                    base::Sprintf("%sdevice:WANConnectionDevice:%d", kSchema, v),
                                    base::Sprintf("%sservice:WANCommonInterfaceConfig:1", kSchema)};
  for (const auto& s : opts_.Services) {
    if (s == "ip") types.push_back(base::Sprintf("%sservice:WANIPConnection:%d", kSchema, v));
    if (s == "ppp") types.push_back(base::Sprintf("%sservice:WANPPPConnection:1", kSchema));
  }
  std::vector<std::string> answerFor;
  // A search for everything yields a separate response for each type, as each needs its own ST and
  // USN.
  if (st == "ssdp:all") {
    answerFor = types;
  } else {
    for (const auto& t : types) {
      if (t == st) {
        answerFor.push_back(st);
        break;
      }
      // "urn:...:Name:N" answers a search for "urn:...:Name:M" with M <= N, naming M.
      const auto colon = t.rfind(':');
      // The comparison includes the last colon, so the names must be equal in full and only the
      // version may differ. On a version 2 device a search for "WANDevice:1" matches, since 1 <=
      // 2, and is answered as version 1; "WANDevice:3" is not answered.
      if (t.starts_with("urn:") && st.size() > colon &&
          st.compare(0, colon + 1, t, 0, colon + 1) == 0) {
        auto want = ParseUint(std::string_view(st).substr(colon + 1), 1000);
        auto have = ParseUint(std::string_view(t).substr(colon + 1), 1000);
        if (want && have && *want >= 1 && *want <= *have) {
          answerFor.push_back(st);
          break;
        }
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& t : answerFor) {
    // The uuid target is its own USN; the others become the uuid, "::" and the type, as in
    // "uuid:...::upnp:rootdevice".
    const std::string usn = t.starts_with("uuid:") ? t : "uuid:" + uuid_ + "::" + t;
    out.push_back(base::Sprintf(
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nEXT:\r\nLOCATION: %s\r\nSERVER: %s\r\n"
        "ST: %s\r\nUSN: %s\r\n\r\n",
        descURL_, kServer, t, usn));
  }
  return out;
}

// Checks the request from the outside in: header form, then path and service type, then configured
// stalls, and only then the action. The common interface service is answered here with fixed
// values, while the connection services go on to soapAction.
SOAPAnswer Gateway::HandleSOAP(std::string_view path, std::string_view soapActionField,
                               std::string_view body) {
  // SOAPAction: "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping", quoted.
  std::string sa = Trim(soapActionField);
  // The size test keeps a lone quote, which is both first and last character, from being stripped
  // twice.
  if (sa.size() >= 2 && sa.front() == '"' && sa.back() == '"') sa = sa.substr(1, sa.size() - 2);
  const auto hash = sa.find('#');
  if (hash == std::string::npos) return Fault(401, UPnPErrorName(401));
  const std::string serviceType = sa.substr(0, hash), action = sa.substr(hash + 1);
  // The service type must be one this control URL serves, in the device's version.
  std::string_view kind;
  for (const auto& c : kControls)
    if (c.Path == path) kind = c.Kind;
  std::string want;
  if (kind == "cmn") want = base::Sprintf("%sservice:WANCommonInterfaceConfig:1", kSchema);
  if (kind == "ip") want = base::Sprintf("%sservice:WANIPConnection:%d", kSchema, opts_.IGDVersion);
  if (kind == "ppp") want = base::Sprintf("%sservice:WANPPPConnection:1", kSchema);
  // The common interface service is offered regardless of opts_.Services; the connection services
  // must be listed there.
  const bool offered = kind == "cmn" || std::find(opts_.Services.begin(), opts_.Services.end(),
                                                  std::string(kind)) != opts_.Services.end();
  // A control point may ask a v2 service with the v1 type it knows.
  const bool typeOk =
      serviceType == want ||
      (kind == "ip" && serviceType == base::Sprintf("%sservice:WANIPConnection:1", kSchema));
  if (!offered || !typeOk) return Fault(401, UPnPErrorName(401));
  // Stalls come after the type check, so a wrong service type still gets its fault. "*" stalls
  // every action that gets this far. The answer has status 0, an empty body and its last field
  // set.
  if (opts_.Stall.contains("*") || opts_.Stall.contains(action)) {
    log(base::Sprintf("soap %s stalled", action));
    return {0, "", true};
  }
  if (kind == "cmn") {
    if (action == "GetCommonLinkProperties")
      return Ok(serviceType, action,
                {{"NewWANAccessType", "Ethernet"},
                 {"NewLayer1UpstreamMaxBitRate", "1000000000"},
                 {"NewLayer1DownstreamMaxBitRate", "1000000000"},
                 {"NewPhysicalLinkStatus", "Up"}});
    if (action == "GetTotalBytesSent" || action == "GetTotalBytesReceived" ||
        action == "GetTotalPacketsSent" || action == "GetTotalPacketsReceived")
      return Ok(serviceType, action, {{"New" + action.substr(3), "0"}});
    return Fault(401, UPnPErrorName(401));
  }
  return soapAction(serviceType, action, body);
}

// Runs an action of the IP or PPP connection service. Actions that touch table_ take mu_ only
// after their arguments have parsed, so error 402 is answered without the lock.
SOAPAnswer Gateway::soapAction(std::string_view serviceType, std::string_view action,
                               std::string_view body) {
  if (action == "GetExternalIPAddress")
    return Ok(serviceType, action, {{"NewExternalIPAddress", externalIP()}});
  if (action == "GetStatusInfo") {
    // The division below takes the difference as nanoseconds and drops the fraction, so 1.9
    // seconds of uptime is reported as 1.
    const int64_t upNs = Clock::now().time_since_epoch().count() - epochStartNs_.load();
    const std::string uptime = std::to_string(upNs / 1000000000);
    return Ok(serviceType, action,
              {{"NewConnectionStatus", opts_.ConnectionStatus},
               {"NewLastConnectionError", "ERROR_NONE"},
               {"NewUptime", uptime}});
  }
  if (action == "GetConnectionTypeInfo")
    return Ok(serviceType, action,
              {{"NewConnectionType", "IP_Routed"}, {"NewPossibleConnectionTypes", "IP_Routed"}});
  if (action == "GetNATRSIPStatus")
    return Ok(serviceType, action, {{"NewRSIPAvailable", "0"}, {"NewNATEnabled", "1"}});
  // AddAnyPortMapping needs both a version 2 device and a request naming the version 2 type. A
  // client using the version 1 type on the same device gets error 401 for it.
  if (action == "AddPortMapping" || (action == "AddAnyPortMapping" && opts_.IGDVersion == 2 &&
                                     serviceType.ends_with("WANIPConnection:2")))
    return addPortMapping(serviceType, action, body);

  // Shared by the two lookups. The search by index includes the remote host, external port and
  // protocol, which the client does not know yet; the search by port leaves them out. It reads a
  // table entry, so it must run while mu_ is held.
  auto entry = [&](const Mapping& m, bool withKey) {
    std::vector<std::pair<std::string, std::string>> out;
    if (withKey) {
      out.push_back({"NewRemoteHost", m.RemoteHost});
      out.push_back({"NewExternalPort", std::to_string(m.ExternalPort)});
      out.push_back({"NewProtocol", m.Protocol});
    }
    uint32_t left = 0;
    if (m.Expires) {
      // A lease with under a second left is reported as 1, because 0 is what an entry without an
      // expiry reports. With 59.9 seconds left the answer is 59.
      left = uint32_t(std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(*m.Expires - Clock::now()).count()));
    }
    out.push_back({"NewInternalPort", std::to_string(m.InternalPort)});
    out.push_back({"NewInternalClient", m.InternalClient});
    out.push_back({"NewEnabled", m.Enabled ? "1" : "0"});
    out.push_back({"NewPortMappingDescription", m.Description});
    out.push_back({"NewLeaseDuration", std::to_string(left)});
    return out;
  };
  if (action == "GetGenericPortMappingEntry") {
    auto index = ParseUint(Arg(body, "NewPortMappingIndex").value_or(""), 65535);
    if (!index) return Fault(402, UPnPErrorName(402));
    std::lock_guard lock(mu_);
    // The index covers the whole shared table, including NAT-PMP and PCP entries. A client lists
    // it by counting up from 0 until error 713. A deletion shifts later entries down by one.
    if (*index >= table_.size()) return Fault(713, UPnPErrorName(713));
    return Ok(serviceType, action, entry(table_[*index], true));
  }
  if (action == "GetSpecificPortMappingEntry" || action == "DeletePortMapping") {
    const std::string proto = Arg(body, "NewProtocol").value_or("");
    auto port = ParseUint(Arg(body, "NewExternalPort").value_or(""), 65535);
    if (!port || (proto != "UDP" && proto != "TCP")) return Fault(402, UPnPErrorName(402));
    std::lock_guard lock(mu_);
    const int i = findExternalLocked(proto, uint16_t(*port));
    if (i < 0) return Fault(714, UPnPErrorName(714));
    if (action == "GetSpecificPortMappingEntry")
      return Ok(serviceType, action, entry(table_[size_t(i)], false));
    const Mapping& m = table_[size_t(i)];
    // The log line has to come before the erase, which invalidates the reference m.
    log(base::Sprintf("unmap upnp %s %d -> %s:%d", proto, m.ExternalPort, m.InternalClient,
                      m.InternalPort));
    table_.erase(table_.begin() + i);
    syncLocked();
    return Ok(serviceType, action, {});
  }
  return Fault(401, UPnPErrorName(401));
}

// Handles both add actions. AddPortMapping insists on the requested external port, while
// AddAnyPortMapping may pick another and reports it. Arguments and lease are settled before the
// lock is taken; port choice and table update then happen under one lock.
SOAPAnswer Gateway::addPortMapping(std::string_view serviceType, std::string_view action,
                                   std::string_view body) {
  const bool any = action == "AddAnyPortMapping";
  const std::string proto = Arg(body, "NewProtocol").value_or("");
  const std::string client = Arg(body, "NewInternalClient").value_or("");
  auto ext = ParseUint(Arg(body, "NewExternalPort").value_or(""), 65535);
  auto internal = ParseUint(Arg(body, "NewInternalPort").value_or(""), 65535);
  auto lease = ParseUint(Arg(body, "NewLeaseDuration").value_or(""), UINT32_MAX);
  // A missing NewEnabled counts as enabled, unlike the port and lease arguments, whose absence is
  // error 402.
  const std::string enabled = Arg(body, "NewEnabled").value_or("1");
  // The internal client goes into a DNAT rule: only an IPv4 literal is taken.
  if ((proto != "UDP" && proto != "TCP") || !IsIPv4(client) || !ext || !internal ||
      *internal == 0 || !lease)
    return Fault(402, UPnPErrorName(402));
  // External port 0 leaves the choice to the gateway, which only AddAnyPortMapping allows.
  if (*ext == 0 && !any) return Fault(716, UPnPErrorName(716));
  // A configured error refuses every valid request, except that 725 lets a lease of 0 through. A
  // client that retries with a permanent lease after 725 therefore succeeds.
  if (opts_.UPnPError != 0 && (opts_.UPnPError != 725 || *lease != 0)) {
    log(base::Sprintf("upnp refuse %s %d -> %s:%d lease %d: error %d", proto, *ext, client,
                      *internal, *lease, opts_.UPnPError));
    return Fault(opts_.UPnPError, UPnPErrorName(opts_.UPnPError));
  }
  // On a version 2 device a lease of 0 becomes 604800 and a longer one is refused. MaxLifetime
  // then caps the result and also replaces a permanent lease: with a cap of 3600 on version 1, a
  // lease of 0 is granted as 3600.
  uint32_t granted = *lease;
  if (opts_.IGDVersion == 2) {
    if (granted > kV2MaxLease) return Fault(402, UPnPErrorName(402));
    if (granted == 0) granted = kV2MaxLease;
  }
  if (opts_.MaxLifetime != 0 && (granted == 0 || granted > opts_.MaxLifetime))
    granted = opts_.MaxLifetime;

  std::lock_guard lock(mu_);
  uint16_t port = uint16_t(*ext);
  int i = findExternalLocked(proto, port);
  // A port held by another client is a conflict for AddPortMapping. AddAnyPortMapping takes a free
  // port instead, and i is reset so that a new entry is added and the other client's stays
  // untouched. If the same client holds the port, its entry is updated in place.
  if (i >= 0 && table_[size_t(i)].InternalClient != client) {
    if (!any) return Fault(718, UPnPErrorName(718));
    port = freePortLocked(proto, 0);
    if (port == 0) return Fault(728, UPnPErrorName(728));
    i = -1;
  } else if (port == 0) {
    port = freePortLocked(proto, 0);
    if (port == 0) return Fault(728, UPnPErrorName(728));
  }
  if (i < 0) {
    // The entry is added only once a port is certain, so a fault leaves the table as it was.
    table_.push_back(Mapping{});
    i = int(table_.size() - 1);
  }
  Mapping& m = table_[size_t(i)];
  // Every field is set again because the entry may be an existing one, possibly made by NAT-PMP or
  // PCP. Changing Source to "upnp" also takes it out of reach of NAT-PMP deletes.
  m.Source = "upnp";
  m.Protocol = proto;
  m.ExternalPort = port;
  m.InternalClient = client;
  m.InternalPort = uint16_t(*internal);
  m.RemoteHost = Arg(body, "NewRemoteHost").value_or("");
  m.Description = Arg(body, "NewPortMappingDescription").value_or("");
  m.Enabled = enabled != "0" && enabled != "false";
  m.Lease = granted;
  // Clearing the nonce drops any earlier PCP ownership. Clearing the expiry matters when a timed
  // entry becomes permanent, since the next line sets a new expiry only for a nonzero lease.
  m.Nonce.reset();
  m.Expires.reset();
  if (granted != 0) m.Expires = Clock::now() + std::chrono::seconds(granted);
  log(base::Sprintf("map upnp %s %d -> %s:%d lease %d description %q", proto, port, client,
                    m.InternalPort, granted, m.Description));
  // Called while mu_ is still held and after the last field is set, so the synced table contains
  // the finished entry.
  syncLocked();
  // Reports the port actually reserved, which can differ from the one requested.
  if (any) return Ok(serviceType, action, {{"NewReservedPort", std::to_string(port)}});
  return Ok(serviceType, action, {});
}

}  // namespace testing::portmapgw
