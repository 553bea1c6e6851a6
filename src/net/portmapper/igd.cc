/*
 * Turns a gateway's XML into device trees, SOAP results and errors, and builds the SOAP requests
 * that drive its WAN connection services. All decoding goes through parseXML, which applies the
 * size, depth, node and DTD limits and yields a Node tree from which the other functions copy
 * plain values. The usual path is FetchRootDevice, then ServicesOfKind, which binds matching
 * services to resolved control URLs; a Service method then runs through call and PerformAction to
 * ParseSOAPResponse. Gateway faults come back as SOAPError, from which getUPnPErrorCode can read
 * the numeric code.
 */
#include "net/portmapper/igd.h"

#include <expat.h>

#include <charconv>

#include "base/format.h"
#include "base/http/client.h"
#include "base/http/url.h"
#include "base/io/io.h"

namespace net::portmapper::igd {
namespace {

// Bounds recursion as well as parsing: readDevice and the Node destructor both recurse along the
// tree. Nested devices take two levels each (deviceList, device), so under root at most 16 devices
// can nest.
constexpr int kMaxDepth = 32;

// Strips only the four XML whitespace characters, and returns a view into s, so the caller must
// copy it before s goes away.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}
constexpr size_t kMaxNodes = 20000;

// One element of a decoded document, named by its local name (any prefix dropped).
struct Node {
  // Dropping the prefix lets lookups match whichever prefix a gateway picks: s:Body and
  // SOAP-ENV:Body are both found as Body.
  std::string name;
  // Holds only this element's own character data, untrimmed; text inside children lands in their
  // nodes.
  std::string text;
  std::vector<std::unique_ptr<Node>> kids;
  size_t innerStart = 0, innerEnd = 0;  // byte range of the raw content

  // Looks at direct children only and returns the first match, so later duplicates are ignored.
  const Node* child(std::string_view n) const {
    for (const auto& k : kids) {
      if (k->name == n) return k.get();
    }
    return nullptr;
  }
  // A missing child and an empty one both give an empty string; a caller that must tell them apart
  // has to use child().
  std::string childText(std::string_view n) const {
    const Node* c = child(n);
    return c ? std::string(trim(c->text)) : std::string();
  }
};

// State shared by the expat callbacks during one parseXML call. The callbacks cannot return
// errors, so they set a flag here and stop the parser, and parseXML turns the flag into an error.
struct parser {
  XML_Parser p = nullptr;
  std::unique_ptr<Node> root;
  // Open elements, outermost first. The raw pointers stay valid while kids vectors grow because
  // each Node is its own heap allocation owned from root.
  std::vector<Node*> stack;
  size_t nodes = 0;
  bool tooBig = false;
  bool extra = false;  // a second top-level element
};

std::string localName(const XML_Char* n) {
  std::string_view s(n);
  auto i = s.rfind(':');
  return std::string(i == std::string_view::npos ? s : s.substr(i + 1));
}

void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char**) {
  auto* ps = static_cast<parser*>(ud);
  // The depth test runs before the push, so 32 open elements are allowed and a 33rd level stops
  // the parse.
  if (++ps->nodes > kMaxNodes || int(ps->stack.size()) >= kMaxDepth) {
    ps->tooBig = true;
    XML_StopParser(ps->p, XML_FALSE);
    return;
  }
  auto n = std::make_unique<Node>();
  n->name = localName(name);
  // The index is that of the tag's opening bracket and the count is the tag's length, so the sum
  // is the first content byte. For <detail>x</detail> at offset 0, that is 0 + 8 = 8, and onEnd
  // sets innerEnd to 9.
  n->innerStart = size_t(XML_GetCurrentByteIndex(ps->p)) + size_t(XML_GetCurrentByteCount(ps->p));
  // Taken before the move below, which leaves n empty.
  Node* raw = n.get();
  if (ps->stack.empty()) {
    if (ps->root) {
      ps->extra = true;
      XML_StopParser(ps->p, XML_FALSE);
      return;
    }
    ps->root = std::move(n);
  } else {
    ps->stack.back()->kids.push_back(std::move(n));
  }
  ps->stack.push_back(raw);
}

void XMLCALL onEnd(void* ud, const XML_Char*) {
  auto* ps = static_cast<parser*>(ud);
  // Expat may still deliver the end of an empty element after its start handler stopped the
  // parser, so an end without an open element must be tolerated.
  if (ps->stack.empty()) return;
  ps->stack.back()->innerEnd = size_t(XML_GetCurrentByteIndex(ps->p));
  ps->stack.pop_back();
}

void XMLCALL onText(void* ud, const XML_Char* s, int len) {
  auto* ps = static_cast<parser*>(ud);
  if (ps->stack.empty()) return;
  // Expat can split one run of text over several calls, so pieces are appended. A piece that would
  // take the text past the limit is dropped whole without failing the parse.
  auto& t = ps->stack.back()->text;
  if (t.size() + size_t(len) > kMaxBodyBytes) return;
  t.append(s, size_t(len));
}

// Documents with a DTD are refused: no entity expansion reaches the parser.
int XMLCALL onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* ps = static_cast<parser*>(ud);
  // Shares the flag of the size limits, which is why the message in parseXML names the DTD too.
  ps->tooBig = true;
  XML_StopParser(ps->p, XML_FALSE);
  return 0;
}
// Expat's start-doctype handler type returns void, so onDoctype cannot be registered directly.
void XMLCALL onDoctypeStart(void* ud, const XML_Char* a, const XML_Char* b, const XML_Char* c,
                            int d) {
  onDoctype(ud, a, b, c, d);
}

base::Result<std::unique_ptr<Node>> parseXML(std::string_view xml) {
  // This check also keeps the cast of the size to int in XML_Parse in range.
  if (xml.size() > kMaxBodyBytes) return base::Unexpected(base::NewError("xml: document too large"));
  // Expat keeps a pointer to ps as user data, so ps must stay in place until the parse is over.
  parser ps;
  ps.p = XML_ParserCreate(nullptr);
  if (!ps.p) return base::Unexpected(base::NewError("xml: out of memory"));
  XML_SetUserData(ps.p, &ps);
  XML_SetElementHandler(ps.p, onStart, onEnd);
  XML_SetCharacterDataHandler(ps.p, onText);
  XML_SetStartDoctypeDeclHandler(ps.p, onDoctypeStart);
  // The whole document is passed as the final chunk, so input that ends with open elements is an
  // error rather than a wait for more.
  const auto st = XML_Parse(ps.p, xml.data(), int(xml.size()), XML_TRUE);
  std::string err;
  // The flags are tested before st because a stopped parse also reports a failure, and expat's
  // text for it would only say that parsing was aborted.
  if (ps.tooBig) {
    err = "xml: document too deep, too large or with a DTD";
  } else if (ps.extra) {
    err = "xml: more than one top-level element";
  } else if (st != XML_STATUS_OK) {
    err = base::Sprintf("xml: %s at line %d", XML_ErrorString(XML_GetErrorCode(ps.p)),
                        int(XML_GetCurrentLineNumber(ps.p)));
  }
  // Must follow the error formatting above, which still reads the code and line from the parser.
  XML_ParserFree(ps.p);
  if (!err.empty()) return base::Unexpected(base::NewError(err));
  if (!ps.root) return base::Unexpected(base::NewError("xml: no element"));
  return std::move(ps.root);
}

// Fills d from a device element and recurses into its deviceList. Absent fields become empty
// strings, and an absent list leaves the vector empty.
void readDevice(const Node& n, Device& d) {
  d.DeviceType = n.childText("deviceType");
  d.FriendlyName = n.childText("friendlyName");
  d.Manufacturer = n.childText("manufacturer");
  if (const Node* sl = n.child("serviceList")) {
    for (const auto& s : sl->kids) {
      if (s->name != "service") continue;
      d.Services.push_back(ServiceInfo{s->childText("serviceType"), s->childText("serviceId"),
                                       s->childText("controlURL")});
    }
  }
  if (const Node* dl = n.child("deviceList")) {
    for (const auto& c : dl->kids) {
      if (c->name != "device") continue;
      // The new entry is filled in place. The recursion appends only to that entry's own Devices,
      // so the reference into d.Devices is not invalidated meanwhile.
      readDevice(*c, d.Devices.emplace_back());
    }
  }
}

base::Result<std::string> readBody(base::http::Response& resp) {
  // Reads one byte past the limit so that a body of exactly 262144 bytes passes while a longer one
  // is noticed instead of being silently cut.
  auto body = base::io::ReadAll(*resp.Body, kMaxBodyBytes + 1);
  // Closed before the result is examined, so the failure paths release the body too.
  resp.Body->Close();
  if (!body) return base::Unexpected(body.error());
  if (body->size() > kMaxBodyBytes) {
    return base::Unexpected(base::NewError("body larger than 256 KiB"));
  }
  return std::move(*body);
}

// Escapes both quote characters as well, so the result fits in element text and in a quoted
// attribute such as the xmlns:u value in PerformAction.
std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

template <class T>
base::Result<T> parseUint(const std::string& s, std::string_view what) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be digits within T's range. For uint16_t, "5000x" stops early at x,
  // "70000" is out of range and "-1" does not match; each is an error.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return base::Unexpected(base::Errorf("%s: invalid number %q", what, s));
  }
  return v;
}

}  // namespace

base::Result<RootDevice> ParseRootDevice(std::string_view xml) {
  auto doc = parseXML(xml);
  if (!doc) return base::Unexpected(doc.error());
  // Refers into the tree owned by doc; readDevice copies its strings, so nothing in rd depends on
  // doc afterwards.
  const Node& root = **doc;
  if (root.name != "root") return base::Unexpected(base::NewError("xml: root element is not root"));
  const Node* dev = root.child("device");
  if (!dev) return base::Unexpected(base::NewError("xml: description has no device"));
  RootDevice rd;
  rd.URLBase = root.childText("URLBase");
  readDevice(*dev, rd.Root);
  return rd;
}

base::Result<RootDevice> FetchRootDevice(const base::Context& ctx, base::http::Client& hc,
                                         const std::string& url) {
  auto resp = hc.Get(ctx, url);
  if (!resp) return base::Unexpected(resp.error());
  // The body is read and closed before the status check, so a non-200 answer does not leave it
  // open.
  auto body = readBody(*resp);
  if (!body) return base::Unexpected(body.error());
  if (resp->StatusCode != 200) {
    return base::Unexpected(base::Errorf("upnp: description fetch got status %s from %q", resp->Status, url));
  }
  return ParseRootDevice(*body);
}

// A reference containing a scheme is returned as it is, one starting with a slash replaces the
// whole path, and others are joined to the base's directory. With base path /desc/root.xml, the
// reference ctl becomes /desc/ctl.
std::string ResolveURL(const std::string& loc, const std::string& urlBase, const std::string& ref) {
  if (ref.find("://") != std::string::npos) return ref;
  const std::string& base = urlBase.empty() ? loc : urlBase;
  auto u = base::http::ParseURL(base);
  // With an unusable base the reference is handed back unresolved; there is no error result to
  // signal this.
  if (!u) return ref;
  std::string origin = u->Scheme + "://" + u->Host;
  if (!ref.empty() && ref[0] == '/') return origin + ref;
  std::string dir = u->Path;
  auto i = dir.rfind('/');
  // Keeps the path up to and including its last slash: /desc/root.xml has it at index 5, so 6
  // characters remain. A path without a slash counts as the root directory.
  dir = i == std::string::npos ? "/" : dir.substr(0, i + 1);
  return origin + dir + ref;
}

std::string SOAPError::Message() const {
  return base::Sprintf("SOAP fault: %s", faultString_);
}

base::Result<Args> ParseSOAPResponse(std::string_view xml) {
  auto doc = parseXML(xml);
  if (!doc) return base::Unexpected(doc.error());
  const Node& env = **doc;
  const Node* body = env.name == "Envelope" ? env.child("Body") : nullptr;
  if (!body || body->kids.empty()) {
    return base::Unexpected(base::NewError("soap: answer has no body"));
  }
  // Only the first element of the body matters: it is either the Fault or the response element,
  // whose name is not compared with the action.
  const Node& first = *body->kids.front();
  if (first.name == "Fault") {
    std::string detail;
    if (const Node* d = first.child("detail"); d && d->innerEnd >= d->innerStart) {
      // The detail is cut from the raw input rather than rebuilt from nodes, so UPnPErrorCode can
      // parse it again. Prefixes declared on outer elements do no harm there, because this parser
      // does not resolve namespaces.
      detail = std::string(xml.substr(d->innerStart, d->innerEnd - d->innerStart));
    }
    return base::Unexpected(base::Error(
        std::make_shared<SOAPError>(first.childText("faultstring"), std::move(detail))));
  }
  Args out;
  for (const auto& k : first.kids) out.emplace_back(k->name, std::string(trim(k->text)));
  return out;
}

// The detail is parsed as a document of its own, so surrounding whitespace is fine, but empty text
// or a second element gives no code.
std::optional<int> UPnPErrorCode(std::string_view detailXML) {
  auto doc = parseXML(detailXML);
  if (!doc || (*doc)->name != "UPnPError") return std::nullopt;
  auto code = (*doc)->childText("errorCode");
  int v = 0;
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), v);
  if (code.empty() || ec != std::errc() || p != code.data() + code.size()) return std::nullopt;
  return v;
}

std::optional<int> getUPnPErrorCode(const base::Error& err) {
  const auto* se = base::As<SOAPError>(err);
  if (!se) return std::nullopt;
  return UPnPErrorCode(se->Detail());
}

base::Result<std::vector<std::string>> PerformAction(const base::Context& ctx,
                                                     base::http::Client& hc,
                                                     const std::string& controlURL,
                                                     const std::string& serviceType,
                                                     const std::string& action, const Args& in,
                                                     const std::vector<std::string>& out) {
  // The action and the argument names are written unescaped and must already be valid XML names;
  // only the service type and the values are escaped.
  std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
      action + " xmlns:u=\"" + xmlEscape(serviceType) + "\">";
  for (const auto& [k, v] : in) body += "<" + k + ">" + xmlEscape(v) + "</" + k + ">";
  body += "</u:" + action + "></s:Body></s:Envelope>\r\n";
  auto req = base::http::NewRequestWithString(ctx, "POST", controlURL, std::move(body));
  if (!req) return base::Unexpected(req.error());
  req->Header.Set("Content-Type", "text/xml; charset=\"utf-8\"");
  req->Header.Set("SOAPAction", "\"" + serviceType + "#" + action + "\"");
  auto resp = hc.Do(*req);
  if (!resp) return base::Unexpected(resp.error());
  auto rb = readBody(*resp);
  if (!rb) return base::Unexpected(rb.error());
  // Parsed before the status check because SOAP faults normally arrive with status 500; checking
  // first would hide the SOAPError, and with it the UPnP code.
  auto args = ParseSOAPResponse(*rb);
  if (!args) return base::Unexpected(args.error());
  if (resp->StatusCode != 200) {
    return base::Unexpected(base::Errorf("soap: %s: status %s", action, resp->Status));
  }
  std::vector<std::string> res;
  for (const auto& name : out) {
    // The answer may hold extra arguments in any order. With duplicates the first one wins.
    auto it = std::find_if(args->begin(), args->end(), [&](const auto& a) { return a.first == name; });
    if (it == args->end()) return base::Unexpected(base::Errorf("soap: %s: no %s in answer", action, name));
    res.push_back(it->second);
  }
  return res;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::WANIPConnection2: return "WANIPConnection2";
    case Kind::WANIPConnection1: return "WANIPConnection1";
    case Kind::WANPPPConnection1: return "WANPPPConnection1";
    case Kind::legacyWANPPPConnection1: return "legacyWANPPPConnection1";
    case Kind::legacyWANIPConnection1: return "legacyWANIPConnection1";
  }
  return "";
}

// The same string selects services in ServicesOfKind and names the service in the request body and
// SOAPAction header, so a change affects all three.
std::string_view KindServiceType(Kind k) {
  switch (k) {
    case Kind::WANIPConnection2: return "urn:schemas-upnp-org:service:WANIPConnection:2";
    case Kind::WANIPConnection1: return "urn:schemas-upnp-org:service:WANIPConnection:1";
    case Kind::WANPPPConnection1: return "urn:schemas-upnp-org:service:WANPPPConnection:1";
    case Kind::legacyWANPPPConnection1: return "urn:dslforum-org:service:WANPPPConnection:1";
    case Kind::legacyWANIPConnection1: return "urn:dslforum-org:service:WANIPConnection:1";
  }
  return "";
}

bool KindIsLegacy(Kind k) {
  return k == Kind::legacyWANPPPConnection1 || k == Kind::legacyWANIPConnection1;
}

base::Result<std::vector<std::string>> Service::call(const base::Context& ctx,
                                                     const std::string& action, const Args& in,
                                                     const std::vector<std::string>& out) {
  // Dereferences hc_, so a Service built with a null client can be held and inspected but not
  // called.
  return PerformAction(ctx, *hc_, controlURL_, std::string(KindServiceType(kind_)), action, in, out);
}

namespace {
// Args is a vector, so this order is also the order on the wire; it follows the argument order of
// the UPnP action. Both add actions share it.
Args mappingArgs(const std::string& remoteHost, uint16_t externalPort, const std::string& protocol,
                 uint16_t internalPort, const std::string& internalClient, bool enabled,
                 const std::string& description, uint32_t leaseSec) {
  return {{"NewRemoteHost", remoteHost},
          {"NewExternalPort", std::to_string(externalPort)},
          {"NewProtocol", protocol},
          {"NewInternalPort", std::to_string(internalPort)},
          {"NewInternalClient", internalClient},
          {"NewEnabled", enabled ? "1" : "0"},
          {"NewPortMappingDescription", description},
          {"NewLeaseDuration", std::to_string(leaseSec)}};
}
}  // namespace

base::Error Service::AddPortMappingCtx(const base::Context& ctx, const std::string& remoteHost,
                                       uint16_t externalPort, const std::string& protocol,
                                       uint16_t internalPort, const std::string& internalClient,
                                       bool enabled, const std::string& description,
                                       uint32_t leaseSec) {
  auto r = call(ctx, "AddPortMapping",
                mappingArgs(remoteHost, externalPort, protocol, internalPort, internalClient,
                            enabled, description, leaseSec),
                {});
  return r ? base::Error() : r.error();
}

base::Result<uint16_t> Service::AddAnyPortMappingCtx(
    const base::Context& ctx, const std::string& remoteHost, uint16_t externalPort,
    const std::string& protocol, uint16_t internalPort, const std::string& internalClient,
    bool enabled, const std::string& description, uint32_t leaseSec) {
  auto r = call(ctx, "AddAnyPortMapping",
                mappingArgs(remoteHost, externalPort, protocol, internalPort, internalClient,
                            enabled, description, leaseSec),
                {"NewReservedPort"});
  if (!r) return base::Unexpected(r.error());
  // Index 0 exists because a successful PerformAction returns exactly one value per requested
  // name.
  return parseUint<uint16_t>((*r)[0], "NewReservedPort");
}

base::Error Service::DeletePortMappingCtx(const base::Context& ctx, const std::string& remoteHost,
                                          uint16_t externalPort, const std::string& protocol) {
  auto r = call(ctx, "DeletePortMapping",
                {{"NewRemoteHost", remoteHost},
                 {"NewExternalPort", std::to_string(externalPort)},
                 {"NewProtocol", protocol}},
                {});
  return r ? base::Error() : r.error();
}

base::Result<std::string> Service::GetExternalIPAddressCtx(const base::Context& ctx) {
  auto r = call(ctx, "GetExternalIPAddress", {}, {"NewExternalIPAddress"});
  if (!r) return base::Unexpected(r.error());
  return (*r)[0];
}

// The indexes below follow the order of the requested names. An uptime that is not a plain 32-bit
// number fails the whole call, even when the status was readable.
base::Result<StatusInfo> Service::GetStatusInfoCtx(const base::Context& ctx) {
  // The TR-064 services spell the uptime NewUpTime.
  const std::string up = KindIsLegacy(kind_) ? "NewUpTime" : "NewUptime";
  auto r = call(ctx, "GetStatusInfo", {}, {"NewConnectionStatus", "NewLastConnectionError", up});
  if (!r) return base::Unexpected(r.error());
  auto uptime = parseUint<uint32_t>((*r)[2], up);
  if (!uptime) return base::Unexpected(uptime.error());
  return StatusInfo{(*r)[0], (*r)[1], *uptime};
}

std::vector<std::shared_ptr<Service>> ServicesOfKind(const RootDevice& dev, const std::string& loc,
                                                     Kind kind,
                                                     std::shared_ptr<base::http::Client> hc) {
  std::vector<std::shared_ptr<Service>> out;
  dev.VisitServices([&](const Device&, const ServiceInfo& s) {
    // The type must match exactly, version suffix included, so a WANIPConnection:2 service is not
    // collected as WANIPConnection1.
    if (s.ServiceType != KindServiceType(kind) || s.ControlURL.empty()) return;
    out.push_back(std::make_shared<Service>(kind, ResolveURL(loc, dev.URLBase, s.ControlURL), hc));
  });
  return out;
}

}  // namespace net::portmapper::igd
