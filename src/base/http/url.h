// URLs and query strings, parsed with Boost.URL into plain values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace base::http {

// Query parameters: each key with its values in the order they appeared.
class Values {
 public:
  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  // Every value of key.
  std::vector<std::string> List(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // "a=1&b=2", keys sorted, values escaped as in a form.
  std::string Encode() const;

  size_t Len() const { return m_.size(); }
  const std::multimap<std::string, std::string, std::less<>>& Map() const { return m_; }
  friend bool operator==(const Values&, const Values&) = default;

 private:
  std::multimap<std::string, std::string, std::less<>> m_;
};

// Parses "a=1&b=2" (form escaping: '+' is a space). On a malformed pair the well-formed pairs
// are still returned in *out and the first error is reported: `invalid URL escape "%zz"`, or
// "invalid semicolon separator in query".
base::Error ParseQuery(std::string_view query, Values* out);

// Escapes s for a query component (space as '+').
std::string QueryEscape(std::string_view s);
// Undoes QueryEscape; fails on a bad '%' escape.
Result<std::string> QueryUnescape(std::string_view s);
// Escapes s for a path segment.
std::string PathEscape(std::string_view s);

struct Userinfo {
  std::string Username;
  std::string Password;
  bool HasPassword = false;
  // "user" or "user:password", escaped.
  std::string String() const;
  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

// A parsed URL: scheme://userinfo@host:port/path?query#fragment.
struct URL {
  std::string Scheme;
  std::string Opaque;  // for "mailto:x@y": the part after the scheme, when there is no '/'
  std::optional<Userinfo> User;
  std::string Host;         // "host" or "host:port"; IPv6 literals keep their brackets
  std::string Path;         // decoded
  std::string RawPath;      // the encoded path, set only when it differs from PathEscape-ing Path
  bool ForceQuery = false;  // a '?' with an empty query
  std::string RawQuery;     // encoded, without '?'
  std::string Fragment;     // decoded
  std::string RawFragment;  // the encoded fragment, set only when it differs from the default

  // Host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // The port text, or "".
  std::string Port() const;
  // The encoded path: RawPath when set, else Path escaped.
  std::string EscapedPath() const;
  // The encoded path and query, as sent in a request line ("/" for an empty path).
  std::string RequestURI() const;
  // The parsed RawQuery; malformed pairs are dropped.
  Values Query() const;
  // Whether the URL has a scheme.
  bool IsAbs() const { return !Scheme.empty(); }
  // The URL reassembled.
  std::string String() const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Parses an absolute or relative URL reference. Errors read `parse "x": reason`.
Result<URL> ParseURL(std::string_view raw);
// Parses a request target as a server receives it: an absolute path ("/a?b"), an absolute URL,
// or "*". Fragments are not allowed.
Result<URL> ParseRequestURI(std::string_view raw);

}  // namespace base::http
