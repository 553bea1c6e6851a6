// The XML reader and the request bodies of LOCK, PROPFIND and PROPPATCH.
#include "xnet/webdav/xml.h"

#include <expat.h>

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "xnet/webdav/internal.h"

namespace xnet::webdav {

namespace {

// Expat joins a namespace URI and a local name with this character. XML 1.0 forbids U+0001 in
// documents, so it cannot collide with a character of either half.
constexpr char kNSSep = '\x01';
// Counts the whole tree, while kMaxDepth counts open elements. Both are tested before an element
// is added, so 10000 elements or 64 levels pass and one more fails the parse.
constexpr size_t kMaxElements = 10000;
constexpr size_t kMaxDepth = 64;
constexpr std::string_view kXMLNS = "http://www.w3.org/XML/1998/namespace";

bool inXMLRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Splits at the first separator: "DAV:\x01prop" becomes {"DAV:", "prop"}. A name in no namespace
// has no separator and gets an empty Space.
XMLName splitName(const XML_Char* n) {
  std::string_view s(n);
  size_t i = s.find(kNSSep);
  if (i == std::string_view::npos) return {"", std::string(s)};
  return {std::string(s.substr(0, i)), std::string(s.substr(i + 1))};
}

struct parseState {
  XML_Parser p;
  std::string_view doc;
  std::unique_ptr<XMLElement> root;
  // Open elements, outermost first, as non-owning pointers into the tree under root. They survive
  // growth of a Children vector because that moves the unique_ptrs, not the elements.
  std::vector<XMLElement*> stack;
  // Parallel to stack: the byte offset in doc just past the start tag of the element at the same
  // index. The two must be pushed and popped together.
  std::vector<size_t> innerStart;
  size_t count = 0;
  base::Error err;

  void fail(base::Error e) {
    // Expat may still deliver some callbacks after a stop, so the first error is kept and later
    // ones are dropped.
    if (!err) err = std::move(e);
    XML_StopParser(p, XML_FALSE);
  }
};

void onStart(void* ud, const XML_Char* name, const XML_Char** attrs) {
  auto* st = static_cast<parseState*>(ud);
  if (++st->count > kMaxElements || st->stack.size() >= kMaxDepth) {
    return st->fail(base::NewError("xml: document too large"));
  }
  auto el = std::make_unique<XMLElement>();
  el->Name = splitName(name);
  for (size_t i = 0; attrs[i]; i += 2) {
    XMLName an = splitName(attrs[i]);
    if (an.Space == kXMLNS && an.Local == "lang") el->Lang = attrs[i + 1];
  }
  const size_t end = size_t(XML_GetCurrentByteIndex(st->p) + XML_GetCurrentByteCount(st->p));
  // Taken before the move below, which leaves el null.
  XMLElement* raw = el.get();
  if (st->stack.empty()) {
    if (st->root) return st->fail(base::NewError("xml: more than one root element"));
    st->root = std::move(el);
  } else {
    st->stack.back()->Children.push_back(std::move(el));
  }
  st->stack.push_back(raw);
  st->innerStart.push_back(end);
}

void onEnd(void* ud, const XML_Char*) {
  auto* st = static_cast<parseState*>(ud);
  // After a stop in onStart, the end of an empty-element tag can still arrive for an element that
  // was not pushed.
  if (st->stack.empty()) return;
  const size_t start = st->innerStart.back();
  const size_t at = size_t(XML_GetCurrentByteIndex(st->p));
  // An empty-element tag reports its end inside its own start tag.
  if (XML_GetCurrentByteCount(st->p) > 0 && at >= start && at <= st->doc.size()) {
    // Inner is the raw markup between the tags, not decoded text. For <a>hi</a> the start tag ends
    // at offset 3 and the end tag begins at 5, so Inner is the 2 bytes "hi".
    st->stack.back()->Inner = st->doc.substr(start, at - start);
  }
  st->stack.pop_back();
  st->innerStart.pop_back();
}

void onText(void* ud, const XML_Char*, int len) {
  auto* st = static_cast<parseState*>(ud);
  // White space counts as text too, and the flag goes to the innermost open element, not to its
  // ancestors.
  if (!st->stack.empty() && len > 0) st->stack.back()->HasText = true;
}

void onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  // Entities are declared inside a DTD, so stopping here leaves just the predefined entities and
  // character references to expand.
  static_cast<parseState*>(ud)->fail(base::NewError("xml: document type declarations refused"));
}

void onEntity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
              const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<parseState*>(ud)->fail(base::NewError("xml: entity declarations refused"));
}

}  // namespace

std::string EscapeText(std::string_view s) {
  // Plain printable ASCII, the common case, needs no escaping.
  if (std::all_of(s.begin(), s.end(), [](char c) {
        // Bytes of 0x80 and above fail this test whether char is signed or not, so all non-ASCII
        // input takes the decoding loop.
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\'' && c != '&' && c != '<' && c != '>';
      })) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size() + 16);
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    std::string_view ch = s.substr(0, size_t(n));
    s.remove_prefix(size_t(n));
    switch (r) {
      case '"':
        out += "&#34;";
        continue;
      case '\'':
        out += "&#39;";
        continue;
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '\t':
        // Tab, newline and carriage return are written as references because a parser would
        // otherwise normalize them in attribute values, and carriage returns in text as well.
        out += "&#x9;";
        continue;
      case '\n':
        out += "&#xA;";
        continue;
      case '\r':
        out += "&#xD;";
        continue;
    }
    // U+FFFD with a length of 1 marks a byte that did not decode; a genuine U+FFFD takes three
    // bytes and is copied through. Thus "a\x01<" becomes "a", the replacement character, then
    // "&lt;".
    if (!inXMLRange(r) || (r == 0xFFFD && n == 1)) {
      out += "\xEF\xBF\xBD";
    } else {
      out += ch;
    }
  }
  return out;
}

base::Result<std::unique_ptr<XMLElement>> ParseXML(std::string_view doc) {
  parseState st;
  st.p = XML_ParserCreateNS(nullptr, kNSSep);
  if (!st.p) return base::Unexpected(base::NewError("xml: out of memory"));
  st.doc = doc;
  XML_SetUserData(st.p, &st);
  XML_SetElementHandler(st.p, onStart, onEnd);
  XML_SetCharacterDataHandler(st.p, onText);
  XML_SetStartDoctypeDeclHandler(st.p, onDoctype);
  XML_SetEntityDeclHandler(st.p, onEntity);
  // XML_TRUE marks this as the final buffer, so a truncated document is an error rather than a
  // wait for more input.
  XML_Status s = XML_Parse(st.p, doc.data(), int(doc.size()), XML_TRUE);
  // A handler's own error wins, since expat would report such a stop merely as an aborted parse.
  // The expat error and line number must be read before the parser is freed.
  base::Error err = st.err;
  if (!err && s != XML_STATUS_OK) {
    err =
        base::NewError(base::Sprintf("xml: %s at line %d", XML_ErrorString(XML_GetErrorCode(st.p)),
                                     XML_GetCurrentLineNumber(st.p)));
  }
  XML_ParserFree(st.p);
  if (err) return base::Unexpected(err);
  if (!st.root) return base::Unexpected(base::NewError("xml: no element found"));
  return std::move(st.root);
}

namespace detail {

namespace {

bool isDAV(const XMLElement& e, std::string_view local) {
  return e.Name.Space == "DAV:" && e.Name.Local == local;
}

// Returns the first match and ignores the namespace, unlike isDAV.
const XMLElement* childByLocal(const XMLElement& e, std::string_view local) {
  for (auto& c : e.Children) {
    if (c->Name.Local == local) return c.get();
  }
  return nullptr;
}

// Whether the body holds nothing but white space, which a decoder reads as an early end.
bool blank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Names inside a prop or include element: each an empty element.
StatusErr readNames(const XMLElement& e, std::vector<XMLName>* out) {
  if (e.Children.empty()) return {400, base::Errorf("%s must not be empty", e.Name.Local)};
  for (auto& c : e.Children) {
    if (!c->Children.empty()) return {400, base::NewError("unexpected token xml.StartElement")};
    if (c->HasText) return {400, base::NewError("unexpected token xml.CharData")};
    out->push_back(c->Name);
  }
  return {};
}

}  // namespace

StatusErr ReadLockInfo(std::string_view body, LockInfo* out) {
  *out = LockInfo{};
  // A zero-length body succeeds with Empty set, whereas one of white space alone gets 400.
  if (body.empty()) {
    out->Empty = true;
    return {};
  }
  if (blank(body)) return {400, ErrInvalidLockInfo};
  auto doc = ParseXML(body);
  if (!doc) return {400, doc.error()};
  const XMLElement& root = **doc;
  if (root.Name.Local != "lockinfo") return {400, ErrInvalidLockInfo};
  if (const XMLElement* scope = childByLocal(root, "lockscope")) {
    out->Exclusive = childByLocal(*scope, "exclusive") != nullptr;
    out->Shared = childByLocal(*scope, "shared") != nullptr;
  }
  if (const XMLElement* type = childByLocal(root, "locktype")) {
    out->Write = childByLocal(*type, "write") != nullptr;
  }
  if (const XMLElement* owner = childByLocal(root, "owner")) out->OwnerXML = owner->Inner;
  // Exclusive write locks alone are accepted. A lockscope holding shared, or no lockscope at all,
  // leaves Exclusive false and yields 501, with out already filled in.
  if (!out->Exclusive || out->Shared || !out->Write) return {501, ErrUnsupportedLockInfo};
  return {};
}

StatusErr ReadPropfind(std::string_view body, Propfind* out) {
  *out = Propfind{};
  // No body means the same as a request for allprop.
  if (body.empty()) {
    out->Allprop = true;
    return {};
  }
  if (blank(body)) return {400, ErrInvalidPropfind};
  auto doc = ParseXML(body);
  if (!doc) return {400, doc.error()};
  const XMLElement& root = **doc;
  if (!isDAV(root, "propfind")) return {400, ErrInvalidPropfind};
  for (auto& c : root.Children) {
    // Elements from other namespaces are skipped, as are unknown DAV: ones below. A body holding
    // nothing else still fails the final check, because no form was chosen.
    if (c->Name.Space != "DAV:") continue;
    if (c->Name.Local == "allprop") {
      out->Allprop = true;
    } else if (c->Name.Local == "propname") {
      out->Propname = true;
    } else if (c->Name.Local == "prop") {
      out->HasProp = true;
      if (StatusErr se = readNames(*c, &out->Prop); se.Status) return se;
    } else if (c->Name.Local == "include") {
      out->HasInclude = true;
      if (StatusErr se = readNames(*c, &out->Include); se.Status) return se;
    }
  }
  const Propfind& p = *out;
  // Exactly one of allprop, propname and prop must be present, and include may accompany allprop
  // alone. So allprop with include passes, while propname with prop gets 400.
  if ((p.HasInclude && !p.Allprop) || (p.Allprop && (p.HasProp || p.Propname)) ||
      (p.HasProp && p.Propname) || (!p.Allprop && !p.Propname && !p.HasProp)) {
    return {400, ErrInvalidPropfind};
  }
  return {};
}

StatusErr ReadProppatch(std::string_view body, std::vector<Proppatch>* out) {
  out->clear();
  // An empty body is not special here: the parser finds no element and the result is 400.
  auto doc = ParseXML(body);
  if (!doc) return {400, doc.error()};
  const XMLElement& root = **doc;
  if (!isDAV(root, "propertyupdate")) return {400, ErrInvalidProppatch};
  for (auto& op : root.Children) {
    const bool remove = isDAV(*op, "remove");
    // Stricter than ReadPropfind: a child of the root other than DAV: set or remove rejects the
    // request.
    if (!remove && !isDAV(*op, "set")) return {400, ErrInvalidProppatch};
    Proppatch pp{.Remove = remove, .Props = {}};
    for (auto& prop : op->Children) {
      if (!isDAV(*prop, "prop")) continue;
      if (prop->Children.empty()) return {400, base::NewError("prop must not be empty")};
      for (auto& c : prop->Children) {
        // A removal names properties without values, so <a/> passes and <a>x</a> does not; even
        // white space inside counts as content.
        if (remove && !c->Inner.empty()) return {400, ErrInvalidProppatch};
        // The property's own xml:lang wins over that of the enclosing prop. InnerXML is copied
        // into a string of its own because the parsed tree is destroyed on return.
        pp.Props.push_back(Property{.Name = c->Name,
                                    .Lang = c->Lang.empty() ? prop->Lang : c->Lang,
                                    .InnerXML = std::string(c->Inner)});
      }
    }
    // One entry per set or remove, in document order. A later failure leaves the earlier entries
    // in out, so callers must check the status first.
    out->push_back(std::move(pp));
  }
  return {};
}

}  // namespace detail

}  // namespace xnet::webdav
