/*
 * Checks, normalizes and trims DNS names. ToFQDN and ToFQDNInto accept loosely, refusing control
 * bytes, spaces and labels of bad length, and yield a name that ends in a dot; the FQDN methods
 * lean on that dot. ValidHostname runs the same conversion first and then holds each label to
 * letters, digits and inner hyphens. The sanitizing functions report no error but drop or replace
 * what does not fit, and the suffix helpers return views into their argument, which must outlive
 * them.
 */
#include "util/dnsname/dnsname.h"

#include <array>
#include <cstdio>

#include "base/format.h"
#include "util/vizerror/vizerror.h"

namespace util::dnsname {

namespace {

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The separators that SanitizeLabel turns into a hyphen.
constexpr std::array<bool, 256> kSeparators = [] {
  std::array<bool, 256> t{};
  // Indexed by unsigned char, since a plain char may be negative for bytes from 0x80 up.
  for (unsigned char c : std::string_view(" .@_")) t[c] = true;
  return t;
}();

// A byte as a single-quoted character literal, the byte taken as the code point of the same
// value: ' ' for a space, '\t' for a tab, '\x7f' for DEL, '\u0085' for a C1 control, 'é' for 0xe9.
std::string QuoteByte(unsigned char c) {
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  char buf[16];
  if (c < 0x20 || c == 0x7f) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  } else if (c < 0x80) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else if (c <= 0xa0 || c == 0xad) {
    // C1 controls, the no-break space and the soft hyphen are not printable.
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
  } else {
    // U+00A1..U+00FF in UTF-8.
    std::snprintf(buf, sizeof buf, "'%c%c'", char(0xc0 | (c >> 6)), char(0x80 | (c & 0x3f)));
  }
  return buf;
}

std::string_view TrimOneSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

}  // namespace

// The last character is dropped unseen, on the footing that it is the final dot; the root "."
// gives an empty string.
std::string FQDN::WithoutTrailingDot() const {
  return s_.empty() ? std::string() : s_.substr(0, s_.size() - 1);
}

bool FQDN::Contains(const FQDN& other) const {
  if (s_ == ".") return true;
  if (other.s_ == s_) return true;
  // The dot before the match keeps to label borders: "example.com." contains "a.example.com." but
  // not "badexample.com.".
  return other.s_.size() > s_.size() && other.s_.ends_with(s_) &&
         other.s_[other.s_.size() - s_.size() - 1] == '.';
}

// "a.b." gives "b.", while a single label such as "b." gives the empty FQDN, not the root.
FQDN FQDN::Parent() const {
  size_t dot = s_.find('.');
  if (dot == std::string::npos || dot + 1 >= s_.size()) return FQDN();
  return FQDN(s_.substr(dot + 1));
}

// Each label is followed by one dot, so "a.b.c." counts 3; the root has a dot but no label and is
// handled apart.
int FQDN::NumLabels() const {
  if (s_ == ".") return 0;
  int n = 0;
  for (char c : s_) n += c == '.';
  return n;
}

base::Error FQDN::UnmarshalText(std::string_view text) {
  s_ = std::string(text);
  return nullptr;
}

namespace {

// The error of a name whose body holds a byte no name may hold or a label of no or too many
// bytes (every label, the last one included, must fit a DNS wire name: 1 to 63 bytes). A byte
// is reported before a label.
base::Error nameFault(std::string_view name, std::string_view body) {
  for (unsigned char c : body) {
    if (c <= 0x20 || c == 0x7f) {
      return vizerror::Errorf("%q contains invalid character %s", name, QuoteByte(c));
    }
  }
  size_t start = 0;
  // start may equal the size: in the body "a." this last round sees the empty label after the dot.
  while (start <= body.size()) {
    size_t dot = body.find('.', start);
    if (dot == std::string_view::npos) dot = body.size();
    std::string_view label = body.substr(start, dot - start);
    if (label.empty() || label.size() > kMaxLabelLength) {
      return vizerror::Errorf("%q is not a valid DNS label", label);
    }
    start = dot + 1;
  }
  return nullptr;
}

}  // namespace

base::Result<FQDN> ToFQDN(std::string_view name) {
  std::string out;
  if (base::Error err = ToFQDNInto(name, out)) return base::Unexpected(std::move(err));
  return FQDN(std::move(out));
}

// out becomes "." before anything is checked and stays so on error. name must not view out's own
// buffer, which is overwritten while name is still needed.
base::Error ToFQDNInto(std::string_view name, std::string& out) {
  out.assign(".");
  if (name.empty() || name == ".") return nullptr;
  if (name.front() == '.') name.remove_prefix(1);
  // Two dots alone name the root too.
  if (name == ".") return nullptr;
  const bool dotted = name.back() == '.';
  // Counts the final dot whether or not it was given, so both spellings of a name meet the same
  // limit.
  const size_t total = name.size() + (dotted ? 0 : 1);
  if (total > kMaxNameLength + 1) {
    return vizerror::Errorf("%q is too long to be a DNS name", TrimOneSuffix(name, "."));
  }
  const std::string_view body = dotted ? name.substr(0, name.size() - 1) : name;
  // One pass decides whether the name is sound; only a fault is looked at again, for its error.
  size_t label = 0;
  // A stop here only says that something is wrong. For "a..b c" the pass stops at the second dot,
  // but nameFault scans the bytes first and reports the space.
  for (unsigned char c : body) {
    if (c == '.') {
      if (label == 0) return nameFault(name, body);
      label = 0;
    } else if (c <= 0x20 || c == 0x7f || ++label > kMaxLabelLength) {
      return nameFault(name, body);
    }
  }
  // The last label has no dot after it in body, so an empty one, as in "a..", shows up only here.
  if (label == 0) return nameFault(name, body);
  out.assign(name);
  if (!dotted) out += '.';
  return nullptr;
}

base::Error ValidLabelLike(std::string_view label, size_t maxLen) {
  if (label.empty()) return vizerror::New("empty DNS label");
  if (label.size() > maxLen) {
    return vizerror::Errorf("%q is too long, max length is %d bytes", label, maxLen);
  }
  if (!IsAlnum(label.front())) {
    return vizerror::Errorf("%q is not a valid DNS label: must start with a letter or number",
                            label);
  }
  if (!IsAlnum(label.back())) {
    return vizerror::Errorf("%q is not a valid DNS label: must end with a letter or number", label);
  }
  // The first and last bytes were checked above, so a label of one or two bytes skips the loop.
  for (size_t i = 1; i + 1 < label.size(); i++) {
    unsigned char c = label[i];
    if (!IsAlnum(c) && c != '-') {
      return vizerror::Errorf("%q is not a valid DNS label: contains invalid character %s", label,
                              QuoteByte(c));
    }
  }
  return nullptr;
}

base::Error ValidLabel(std::string_view label) { return ValidLabelLike(label, kMaxLabelLength); }

// Stricter than ToFQDN: "_a.com" converts but fails here on its first label. The root leaves an
// empty string and is refused as an empty label.
base::Error ValidHostname(std::string_view name) {
  auto fqdn = ToFQDN(name);
  if (!fqdn) return fqdn.error();
  // Must stay a named string, because rest views its characters throughout the loop.
  const std::string whole = fqdn->WithoutTrailingDot();
  std::string_view rest = whole;
  for (;;) {
    size_t dot = rest.find('.');
    if (base::Error err = ValidLabel(rest.substr(0, dot))) return err;
    if (dot == std::string_view::npos) return nullptr;
    rest.remove_prefix(dot + 1);
  }
}

// The cut comes before the trimming, so a hyphen left at the cut end is removed too. "My_Host!"
// gives "my-host", other bytes inside are dropped ("a(b" gives "ab"), and "___" gives an empty
// string.
std::string SanitizeLabel(std::string_view label) {
  if (label.size() > kMaxLabelLength) label = label.substr(0, kMaxLabelLength);
  while (!label.empty() && !IsAlnum(label.front())) label.remove_prefix(1);
  while (!label.empty() && !IsAlnum(label.back())) label.remove_suffix(1);
  std::string out;
  out.reserve(label.size());
  for (unsigned char c : label) {
    if (c >= 'A' && c <= 'Z') {
      out += char(c - 'A' + 'a');
    } else if (IsAlnum(c) || c == '-') {
      out += char(c);
    } else if (kSeparators[c]) {
      out += '-';
    }
  }
  return out;
}

// Each suffix is tried once, in this order: "a.lan.local" loses both, but "a.local.lan" keeps
// ".local".
std::string_view TrimCommonSuffixes(std::string_view host) {
  host = TrimOneSuffix(host, ".local");
  host = TrimOneSuffix(host, ".localdomain");
  host = TrimOneSuffix(host, ".lan");
  return host;
}

std::string SanitizeHostname(std::string_view host) {
  return SanitizeLabel(TrimCommonSuffixes(host));
}

// A final dot on either side and a leading dot on suffix do not matter. Something must precede the
// suffix at a label border, so "foo.com" has ".com." but "foocom" and "com" lack it.
bool HasSuffix(std::string_view name, std::string_view suffix) {
  name = TrimOneSuffix(name, ".");
  suffix = TrimOneSuffix(suffix, ".");
  if (suffix.starts_with('.')) suffix.remove_prefix(1);
  return !suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix) &&
         name[name.size() - suffix.size() - 1] == '.';
}

std::string_view TrimSuffix(std::string_view name, std::string_view suffix) {
  if (HasSuffix(name, suffix)) {
    name = TrimOneSuffix(name, ".");
    while (suffix.starts_with('.')) suffix.remove_prefix(1);
    while (suffix.ends_with('.')) suffix.remove_suffix(1);
    // Leaves the dot between the parts for the last line to take: "foo.com." with ".com" becomes
    // "foo." and then "foo".
    name = TrimOneSuffix(name, suffix);
  }
  return TrimOneSuffix(name, ".");
}

// Without a dot find gives npos, and substr then returns the whole name.
std::string_view FirstLabel(std::string_view name) { return name.substr(0, name.find('.')); }

}  // namespace util::dnsname
