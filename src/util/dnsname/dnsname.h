// DNS name rules shared across the system: fully-qualified names, single labels, suffix tests and
// host labels made from a computer's name. All comparisons are byte-exact and case-sensitive;
// only SanitizeLabel folds case. Validation errors are visible errors (util/vizerror).
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace util::dnsname {

// Longest name, in bytes, without its trailing dot.
inline constexpr size_t kMaxNameLength = 253;
// Longest label, in bytes.
inline constexpr size_t kMaxLabelLength = 63;

// A fully-qualified domain name, always ending in "." ("." alone is the root). Made by ToFQDN or
// by code that guarantees the trailing dot.
class FQDN {
 public:
  FQDN() = default;
  // Takes text the caller guarantees to be fully qualified.
  explicit FQDN(std::string s) : s_(std::move(s)) {}

  // The name minus its last byte (the trailing dot).
  std::string WithoutTrailingDot() const;
  // True when other is this name or lies below it ("b.c." contains "a.b.c.", not "ab.c.").
  bool Contains(const FQDN& other) const;
  // The text after the first dot; empty when nothing follows it (for "c." and the root).
  FQDN Parent() const;
  // 0 for the root; otherwise the number of dots.
  int NumLabels() const;

  const std::string& String() const { return s_; }
  // The text as stored.
  const std::string& value() const { return s_; }
  // The JSON text form is the name itself, stored as given.
  std::string MarshalText() const { return s_; }
  base::Error UnmarshalText(std::string_view text);

  friend bool operator==(const FQDN&, const FQDN&) = default;
  friend auto operator<=>(const FQDN&, const FQDN&) = default;

 private:
  std::string s_;
};

// Makes name fully qualified: "" and "." give the root, one leading dot is dropped and a trailing
// dot added. Fails on names that cannot be DNS wire names: over 253 bytes, a byte at or below
// space or DEL, or a label that is empty or over 63 bytes.
base::Result<FQDN> ToFQDN(std::string_view name);
// ToFQDN's text of name into out (replacing what it held), so that a caller reusing out
// allocates nothing for a valid name; ToFQDN's error otherwise.
base::Error ToFQDNInto(std::string_view name, std::string& out);

// Checks label against the host-label rules with a length limit of maxLen bytes: letters, digits
// and inner hyphens, starting and ending with a letter or digit.
base::Error ValidLabelLike(std::string_view label, size_t maxLen);
// ValidLabelLike with the 63-byte limit.
base::Error ValidLabel(std::string_view label);
// Checks a host name given by a user: ToFQDN's rules, then each label by ValidLabel.
base::Error ValidHostname(std::string_view name);

// Makes a label out of arbitrary text: lower case, separators (space . @ _) as hyphens, other
// bytes dropped, no leading or trailing non-alphanumerics, at most 63 bytes. May be empty.
std::string SanitizeLabel(std::string_view label);
// Removes a final ".local", then ".localdomain", then ".lan", each at most once.
std::string_view TrimCommonSuffixes(std::string_view host);
// The host label of a computer's name: SanitizeLabel(TrimCommonSuffixes(host)).
std::string SanitizeHostname(std::string_view host);

// True when name lies strictly below suffix; trailing dots and a leading dot of suffix are
// ignored. A name equal to the suffix, or an empty suffix, gives false.
bool HasSuffix(std::string_view name, std::string_view suffix);
// Cuts suffix off name when HasSuffix holds, then drops one trailing dot of the result.
std::string_view TrimSuffix(std::string_view name, std::string_view suffix);
// The text before the first dot; all of name when there is none.
std::string_view FirstLabel(std::string_view name);

}  // namespace util::dnsname

template <>
struct std::hash<util::dnsname::FQDN> {
  size_t operator()(const util::dnsname::FQDN& f) const noexcept {
    return std::hash<std::string>()(f.String());
  }
};
