/*
 * Names the maker of an intercepting appliance from text in its certificate. VerifyCertificate
 * goes through a fixed table in order and returns the first row whose rule accepts the
 * certificate. Rules look for substrings in the issuer or in the e-mail addresses, with both sides
 * lower-cased by Lower, so letter case does not matter.
 */
#include "net/tlsdial/blockblame/blockblame.h"

#include <initializer_list>
#include <vector>

#include "base/strings.h"
#include "base/unicode.h"

namespace net::tlsdial::blockblame {
namespace {

using base::tls::CertificateInfo;

// s with every code point lower-cased; invalid bytes are kept.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    // Size 1 marks an undecodable byte; a real U+FFFD in the text takes 3 bytes and goes the other
    // way.
    if (d.rune == base::kRuneError && d.size == 1) {
      out.push_back(s[0]);
    } else {
      base::AppendRune(out, base::ToLowerRune(d.rune));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// The caller must lower-case the haystack; word is lower-cased here.
bool Contains(std::string_view haystack_lower, std::string_view word) {
  return haystack_lower.find(Lower(word)) != std::string_view::npos;
}

// Matches when the lower-cased issuer text contains one of words.
std::function<bool(const CertificateInfo&)> IssuerContains(std::vector<std::string> words) {
  // The closure owns the words, so it stays valid after this function returns.
  return [words = std::move(words)](const CertificateInfo& c) {
    std::string issuer = Lower(c.Issuer);
    for (const auto& w : words) {
      if (Contains(issuer, w)) return true;
    }
    return false;
  };
}

bool EmailContains(const CertificateInfo& c, std::string_view mailbox) {
  for (const auto& e : c.EmailAddresses) {
    if (Contains(Lower(e), mailbox)) return true;
  }
  return false;
}

const std::vector<Manufacturer>& Manufacturers() {
  // Built once, on the first call, and shared afterwards. Row order matters where several rules
  // match.
  static const std::vector<Manufacturer> table = [] {
    auto fortinetIssuer = IssuerContains({"Fortinet"});
    return std::vector<Manufacturer>{
        {"Aruba Networks", IssuerContains({"Aruba"})},
        {"Cisco", IssuerContains({"Cisco"})},
        {"Fortinet",
         [fortinetIssuer](const CertificateInfo& c) {
           return fortinetIssuer(c) || EmailContains(c, kFortinetSupportMailbox);
         }},
        {"Huawei",
         [](const CertificateInfo& c) { return EmailContains(c, kHuaweiMobileSupportMailbox); }},
        {"Palo Alto Networks", IssuerContains({"Palo Alto Networks", "PAN-FW"})},
        {"Sophos", IssuerContains({"Sophos"})},
        {"Ubiquiti", IssuerContains({"UniFi", "Ubiquiti"})},
    };
  }();
  return table;
}

}  // namespace

std::optional<Manufacturer> VerifyCertificate(const CertificateInfo& cert) {
  for (const auto& m : Manufacturers()) {
    // Returns a copy, so the caller holds nothing that points into the table.
    if (m.match(cert)) return m;
  }
  return std::nullopt;
}

}  // namespace net::tlsdial::blockblame
