/*
 * Splits a URL into decoded fields and joins them again, keeping the original spelling where
 * decoding would lose it. ParseURL and ParseRequestURI cut off the query (ParseURL first the
 * fragment) and leave scheme, authority and path to Boost.URL through ParseHead. RawPath and
 * RawFragment are stored when escaping the decoded text does not give back the input, and the
 * output methods prefer them. Values holds query pairs, filled by ParseQuery and written by
 * Encode.
 */
#include "base/http/url.h"

#include <algorithm>
#include <boost/url.hpp>

#include "base/encoding.h"
#include "base/format.h"

namespace base::http {

namespace {

// Where the text will stand, which decides the reserved characters that must be escaped: '/' is
// left alone in kPath but escaped in kPathSegment, where it would split the segment.
enum class Mode { kPath, kPathSegment, kQueryComponent, kFragment, kUserPassword };

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// A '%' matches no exemption, so it is escaped in each mode: Escape expects decoded text, and
// "%41" would become "%2541".
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsUnreserved(c)) return false;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          // A '?' would start the query; the other reserved characters listed may stand in a path.
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          // Includes '+', which would otherwise be decoded as a space, and the separators '&' and
          // '='.
          return true;
        case Mode::kFragment:
          return false;
      }
      return true;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// In a query "a b&1" becomes "a+b%261"; in a path the space becomes "%20". Text is handled byte by
// byte, so a two-byte UTF-8 character gives two escapes.
std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      base::AppendHexByte(out, c, true);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes (and '+' as a space when plus_space); fails on a malformed escape.
Result<std::string> Unescape(std::string_view s, bool plus_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" at the end fails because i + 2 reaches the size. Checking the
      // bounds first keeps the reads inside s.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Unexpected(Errorf("invalid URL escape %q", bad));
      }
      // For "%41" this is 4 << 4 | 1 = 65, 'A'. Decoding is a single pass, so "%2541" gives "%41"
      // and not "A".
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool HasControl(std::string_view s) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
  // control characters.
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Percent-encodes the bytes RFC 3986 allows nowhere, which real clients still send (such as
// '|', '{' or UTF-8), so that the strict parser accepts what Go's lenient one does.
std::string Preencode(std::string_view s) {
  // '%' is in the list so that existing escapes are not encoded twice; a malformed one reaches the
  // parser unchanged.
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=%";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
    if (ok) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      base::AppendHexByte(out, c, true);
    }
  }
  return out;
}

base::Error ParseError(std::string_view raw, std::string_view why) {
  return Errorf("parse %q: %s", raw, why);
}

// Fills Path and RawPath from an encoded path that Unescape accepts.
base::Error SetPath(URL& u, std::string_view encoded) {
  auto p = Unescape(encoded, false);
  if (!p) return p.error();
  u.Path = std::move(*p);
  // "/a%2Fb" decodes to "/a/b", which escapes to "/a/b" again, so the original is kept in RawPath.
  // "/a%20b" survives the round trip and RawPath stays empty.
  if (Escape(u.Path, Mode::kPath) != encoded) u.RawPath = std::string(encoded);
  return nullptr;
}

base::Error ParseHeadWithBoost(std::string_view raw, std::string_view head, URL& u);

// Parses scheme, authority and path (no query, no fragment) with Boost.URL, whose failures on
// any input (its size limits included) become parse errors.
base::Error ParseHead(std::string_view raw, std::string_view head, URL& u) {
  try {
    return ParseHeadWithBoost(raw, head, u);
  } catch (const std::exception& e) {
    return ParseError(raw, e.what());
  }
}

base::Error ParseHeadWithBoost(std::string_view raw, std::string_view head, URL& u) {
  // Input such as "?a=1" leaves nothing here; that is a valid reference with all these fields
  // empty.
  if (head.empty()) return nullptr;
  std::string pre = Preencode(head);
  auto r = boost::urls::parse_uri_reference(pre);
  if (!r) return ParseError(raw, r.error().message());
  // The view points into pre, so pre must outlive it and each field is copied out.
  const boost::urls::url_view& v = *r;
  u.Scheme = std::string(v.scheme());
  // Lowercased because schemes ignore case and later code compares them exactly, as RoundTrip does
  // with "https".
  std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (v.has_authority()) {
    if (v.has_userinfo()) {
      Userinfo ui;
      ui.Username = v.user();
      // Recorded separately so that an empty password after a colon differs from no password.
      ui.HasPassword = v.has_password();
      ui.Password = v.password();
      u.User = std::move(ui);
    }
    std::string host = std::string(v.encoded_host_and_port());
    // An IPv6 literal keeps its percent signs as written; other hosts are stored decoded.
    if (v.host_type() != boost::urls::host_type::ipv6 && host.find('%') != std::string::npos) {
      auto h = Unescape(host, false);
      if (!h) return ParseError(raw, h.error().String());
      host = std::move(*h);
    }
    u.Host = std::move(host);
  }
  std::string_view path(v.encoded_path().data(), v.encoded_path().size());
  // A scheme followed by neither an authority nor a slash has no path structure: "urn:a:b" gives
  // Opaque "a:b", still encoded, and an empty Path.
  if (!u.Scheme.empty() && !v.has_authority() && !path.empty() && path[0] != '/') {
    u.Opaque = std::string(path);
    return nullptr;
  }
  if (base::Error e = SetPath(u, path)) return ParseError(raw, e.String());
  return nullptr;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

// A missing key and an empty value both give ""; Has tells them apart.
std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? std::string() : it->second;
}

std::vector<std::string> Values::List(std::string_view key) const {
  std::vector<std::string> out;
  auto [lo, hi] = m_.equal_range(key);
  for (auto it = lo; it != hi; ++it) out.push_back(it->second);
  return out;
}

bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

void Values::Set(std::string_view key, std::string_view value) {
  // Add alone would put the new value beside the old ones.
  Del(key);
  Add(key, value);
}

void Values::Add(std::string_view key, std::string_view value) {
  m_.emplace(std::string(key), std::string(value));
}

void Values::Del(std::string_view key) {
  auto [lo, hi] = m_.equal_range(key);
  m_.erase(lo, hi);
}

std::string Values::Encode() const {
  std::string out;
  for (auto& [k, v] : m_) {
    // Each pair writes at least '=', so out is empty only before the first one.
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

// Adds the good pairs to out, without clearing it, and returns the first error. "a=1&b=%zz&c=3"
// yields a and c plus the error for b.
base::Error ParseQuery(std::string_view query, Values* out) {
  base::Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A semicolon is refused rather than guessed at, since "a=1;b=2" could be one pair or two.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = NewError("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // The first '=' splits the pair: "a=b=c" has the value "b=c", and "a" alone has an empty one.
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = Unescape(k, true);
    if (!key) {
      if (!first) first = key.error();
      continue;
    }
    auto val = Unescape(v, true);
    if (!val) {
      if (!first) first = val.error();
      continue;
    }
    out->Add(*key, *val);
  }
  return first;
}

std::string Userinfo::String() const {
  std::string s = Escape(Username, Mode::kUserPassword);
  if (HasPassword) s += ":" + Escape(Password, Mode::kUserPassword);
  return s;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    // For "[::1]:80" the bracket is at 4, so three characters from position 1 give "::1".
    return std::string(h.substr(1, end == std::string_view::npos ? h.npos : end - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    // Searching from the bracket skips the colons inside an IPv6 address.
    start = h.find(']');
    if (start == std::string_view::npos) return "";
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty()) {
    auto p = Unescape(RawPath, false);
    // RawPath counts only while it still decodes to Path; after a change to Path it is stale and
    // Path is escaped afresh.
    if (p && *p == Path) return RawPath;
  }
  // Escape would encode the asterisk, which must stay literal as a request target.
  if (Path == "*") return "*";
  return Escape(Path, Mode::kPath);
}

std::string URL::RequestURI() const {
  std::string s = Opaque;
  if (s.empty()) {
    s = EscapedPath();
    // A request target cannot be empty, so a URL without a path asks for the root.
    if (s.empty()) s = "/";
  } else if (s.starts_with("//")) {
    // An opaque part starting with "//" gets the scheme in front, making it an absolute URL.
    s = Scheme + ":" + s;
  }
  if (ForceQuery || !RawQuery.empty()) s += "?" + RawQuery;
  return s;
}

Values URL::Query() const {
  // Malformed pairs are silently missing from the result; ParseQuery reports them.
  Values v;
  (void)ParseQuery(RawQuery, &v);
  return v;
}

std::string URL::String() const {
  std::string s;
  if (!Scheme.empty()) s += Scheme + ":";
  if (!Opaque.empty()) {
    s += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!Host.empty() || !Path.empty() || User) s += "//";
      if (User) s += User->String() + "@";
      s += Host;
    }
    std::string path = EscapedPath();
    // Without the slash a relative path would run into the host name.
    if (!path.empty() && path[0] != '/' && !Host.empty()) s += '/';
    if (s.empty()) {
      // A relative path whose first segment has a colon would read as a scheme.
      size_t colon = path.find(':'), slash = path.find('/');
      // "a:b" becomes "./a:b"; "a/b:c" is unambiguous and stays as it is.
      if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) s = "./";
    }
    s += path;
  }
  if (ForceQuery || !RawQuery.empty()) s += "?" + RawQuery;
  if (!Fragment.empty()) {
    s += '#';
    s += !RawFragment.empty() ? RawFragment : Escape(Fragment, Mode::kFragment);
  }
  return s;
}

Result<URL> ParseURL(std::string_view raw) {
  // Checked on the raw text first, because Preencode would turn control bytes into escapes that
  // the parser accepts.
  if (HasControl(raw))
    return Unexpected(ParseError(raw, "net/url: invalid control character in URL"));
  URL u;
  std::string_view rest = raw;
  // The fragment goes first, since a '?' after '#' belongs to it: "/p#x?y" has the fragment "x?y"
  // and no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view frag = rest.substr(hash + 1);
    auto f = Unescape(frag, false);
    if (!f) return Unexpected(ParseError(raw, f.error().String()));
    u.Fragment = std::move(*f);
    if (Escape(u.Fragment, Mode::kFragment) != frag) u.RawFragment = std::string(frag);
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    // Remembers a '?' with nothing after it, so that String can write it back.
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (base::Error e = ParseHead(raw, rest, u)) return Unexpected(e);
  return u;
}

Result<URL> ParseRequestURI(std::string_view raw) {
  if (raw.empty()) return Unexpected(ParseError(raw, "empty url"));
  // A space is refused as well, because it separates the parts of a request line.
  if (HasControl(raw) || raw.find(' ') != std::string_view::npos) {
    return Unexpected(ParseError(raw, "net/url: invalid control character in URL"));
  }
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  std::string_view rest = raw;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("/")) {
    if (rest.starts_with("//")) {
      // Not a network-path reference in a request line: the whole thing is the path.
      if (base::Error e = SetPath(u, rest)) return Unexpected(ParseError(raw, e.String()));
      return u;
    }
    if (base::Error e = ParseHead(raw, rest, u)) return Unexpected(e);
    return u;
  }
  if (base::Error e = ParseHead(raw, rest, u)) return Unexpected(e);
  // What does not start with a slash must be an absolute URL: "index.html" has no scheme and is
  // refused.
  if (u.Scheme.empty()) return Unexpected(ParseError(raw, "invalid URI for request"));
  return u;
}

}  // namespace base::http
