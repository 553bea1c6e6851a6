/*
 * Checks the decoder and printers of the DNS commands against messages built in memory. The
 * helpers write a wire-format response with one question; the query tests hand its bytes to
 * decodeDNSQuery and compare the decoded answers, the text form and the JSON form. Other tests
 * reword errors through dnsQueryFailure, or fill a StatusResponse by hand for formatDNSStatusText.
 * Expected text is matched literally, so a changed space or word in a printer fails here.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "cmd/larkspire/cli/diag.h"

namespace cmd::larkspire::cli {
namespace {

namespace dm = net::dns::dnsmessage;
namespace dnsjson = cmd::larkspire::lkdnsjsonv0;

// The result is dereferenced unchecked, so s must be a name FromText accepts; the callers pass
// fixed names that end in a dot.
dm::Name name(std::string_view s) { return *dm::Name::FromText(s); }

// A response with rcode and the answers add writes.
std::string response(uint8_t rcode, const std::function<void(dm::Builder&)>& add) {
  std::string buf;
  dm::Header h;
  h.Response = true;
  h.RCode = rcode;
  dm::Builder b(buf, h, true);
  // The sections go in wire order, questions before answers. Each call returns an error that is
  // true on failure, hence EXPECT_FALSE.
  EXPECT_FALSE(b.StartQuestions());
  EXPECT_FALSE(b.AddQuestion({name("example.com."), dm::kTypeA, dm::kClassINET}));
  EXPECT_FALSE(b.StartAnswers());
  // A null add leaves the answer section empty, which the response-code test relies on.
  if (add) add(b);
  // The message is complete only after Finish, so buf is not returned before it.
  EXPECT_FALSE(b.Finish());
  return buf;
}

// Owner and class are the same for each record, which lets the loop over the answers check both
// with constants.
dm::ResourceHeader rh(uint16_t type, uint32_t ttl = 300) {
  dm::ResourceHeader h;
  h.Name = name("example.com.");
  h.Type = type;
  h.Class = dm::kClassINET;
  h.TTL = ttl;
  return h;
}

// The span borrows the string's storage. A temporary, as in bytes(response(3, nullptr)), lives
// until the end of the full expression, so it covers the decoding call.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(DNSQuery, AnswersAndTheirBodies) {
  const std::string msg = response(0, [](dm::Builder& b) {
    EXPECT_FALSE(b.AResource(rh(dm::kTypeA), {192, 0, 2, 1}));
    std::array<uint8_t, 16> v6{};
    // Ten zero bytes and then ff ff form the IPv4-mapped prefix; the last four bytes, 192 0 0 7,
    // are therefore expected in dotted form after "::ffff:".
    v6[10] = v6[11] = 0xff;
    v6[12] = 192;
    v6[15] = 7;
    EXPECT_FALSE(b.AAAAResource(rh(dm::kTypeAAAA), v6));
    EXPECT_FALSE(b.CNAMEResource(rh(dm::kTypeCNAME), name("target.example.")));
    // A quote, a backslash and a control byte, so that each kind of escape in the printed TXT body
    // is exercised.
    const std::string_view txt[] = {"say \"hi\"", "a\\b\x01"};
    EXPECT_FALSE(b.TXTResource(rh(dm::kTypeTXT), txt));
    dm::SRV srv;
    srv.Priority = 1;
    srv.Weight = 2;
    srv.Port = 5060;
    srv.Target = name("sip.example.");
    EXPECT_FALSE(b.SRVResource(rh(dm::kTypeSRV), srv));
    // MX: preference 10, exchange "mail.example." uncompressed.
    const uint8_t mx[] = {0, 10, 4, 'm', 'a', 'i', 'l', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    // The body goes in as raw bytes, yet the expected text names the exchange and the preference,
    // so the decoder has to go by the type in the header.
    EXPECT_FALSE(b.UnknownResource(rh(dm::kTypeMX), mx));
    // A type without a name: the number stands in for it in the type column, and the body lists
    // the bytes in decimal.
    const uint8_t raw[] = {1, 2};
    EXPECT_FALSE(b.UnknownResource(rh(4242), raw));
  });
  types::dnstype::Resolver doh;
  doh.Addr = "https://dns.example/dns-query";
  // The bootstrap addresses appear in the "Forwarding to resolver" line, in this order.
  doh.BootstrapResolution = {*base::netip::ParseAddr("192.0.2.53"),
                             *base::netip::ParseAddr("2001:db8::53")};
  auto r = decodeDNSQuery("example.com", "A", bytes(msg), {doh});
  // The ASSERT forms leave the test here; the lines below dereference both the result and its
  // optional Answers.
  ASSERT_TRUE(r) << r.error().String();
  ASSERT_TRUE(r->Answers);
  std::vector<std::string> bodies, types;
  for (const auto& a : *r->Answers) {
    bodies.push_back(a.Body);
    types.push_back(a.Type);
    EXPECT_EQ(a.Name, "example.com.");
    EXPECT_EQ(a.Class, "ClassINET");
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        "192.0.2.1",
                        "::ffff:192.0.0.7",
                        "target.example.",
                        "[\"say \\\"hi\\\"\" \"a\\\\b\\x01\"]",
                        "Target=sip.example., Port=5060, Priority=1, Weight=2",
                        "mail.example. (Priority=10)",
                        "dnsmessage.UnknownResource{Type: 4242, Data: [1 2]}",
                    }));
  EXPECT_EQ(types, (std::vector<std::string>{"TypeA", "TypeAAAA", "TypeCNAME", "TypeTXT", "TypeSRV",
                                             "TypeMX", "4242"}));
  // Only the start is compared, up to the first row. The widths still depend on the later rows:
  // the Type column is 11 wide because "TypeCNAME" has 9 characters and 2 spaces follow it.
  const std::string text = formatDNSQueryText(*r);
  EXPECT_TRUE(text.starts_with(
      "DNS query for \"example.com\" (A) using internal resolver:\n\n"
      "Forwarding to resolver: https://dns.example/dns-query (bootstrap: [192.0.2.53 "
      "2001:db8::53])\n\nResponse code: RCodeSuccess\n\n"
      "Name          TTL  Class      Type       Body\n"
      "----          ---  -----      ----       ----\n"
      "example.com.  300  ClassINET  TypeA      192.0.2.1\n"))
      << text;
}

// The daemon's refusals and the forwarder's time-out, as the LocalAPI client words them.
TEST(DNSQuery, FailuresInTheUsersWords) {
  // The HTTP status prefix is dropped, a time-out is reworded with the resolvers taken out of
  // their brackets, and a message with neither passes through unchanged.
  const struct {
    std::string err, want;
  } cases[] = {
      {"500 Internal Server Error: waiting for response or error from [10.255.255.53]: context "
       "deadline exceeded",
       "no answer from 10.255.255.53 in time"},
      {"500 Internal Server Error: waiting for response or error from [192.0.2.1 192.0.2.2]: "
       "context deadline exceeded",
       "no answer from 192.0.2.1 192.0.2.2 in time"},
      {"400 Bad Request: unknown DNS message type: XYZ", "unknown DNS message type: XYZ"},
      {"Failed to connect to local Larkspire daemon for /localapi/v0/dns-query; not running?",
       "Failed to connect to local Larkspire daemon for /localapi/v0/dns-query; not running?"},
  };
  for (const auto& c : cases) EXPECT_EQ(dnsQueryFailure(base::NewError(c.err)), c.want) << c.err;
}

TEST(DNSQuery, ResponseCodesAndEmptyAnswers) {
  // A name error: no answers key at all; success without answers: an empty list.
  auto nx = decodeDNSQuery("nope.example", "A", bytes(response(3, nullptr)), {});
  ASSERT_TRUE(nx);
  EXPECT_EQ(nx->ResponseCode, "RCodeNameError");
  // With no resolvers passed in, the text credits the internal resolver instead of printing a
  // forwarding line.
  EXPECT_EQ(formatDNSQueryText(*nx),
            "DNS query for \"nope.example\" (A) using internal resolver:\n\n"
            "Answered by the internal resolver from its own records\n\n"
            "Response code: RCodeNameError\n\n"
            "No answers were returned.\n");
  EXPECT_EQ(base::json::Marshal(*nx)->find("Answers"), std::string::npos);
  auto empty = decodeDNSQuery("e.example", "MX", bytes(response(0, nullptr)), {});
  ASSERT_TRUE(empty);
  EXPECT_NE(base::json::Marshal(*empty)->find("\"Answers\":[]"), std::string::npos);
  // The header row is printed even without answers, each column then being as wide as its heading
  // plus two spaces.
  EXPECT_NE(formatDNSQueryText(*empty).find("  (no answers found)\nName  TTL  Class  Type  Body\n"),
            std::string::npos)
      << formatDNSQueryText(*empty);
  // Zero bytes cannot hold even a DNS header, so decoding has to fail, and the error must carry
  // the parser's prefix.
  auto bad = decodeDNSQuery("x", "A", std::span<const uint8_t>(), {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().String().starts_with("failed to parse DNS response: "))
      << bad.error().String();
}

TEST(DNSStatus, TextBlocksAndJSON) {
  dnsjson::StatusResponse d;
  d.LarkspireDNS = true;
  EXPECT_TRUE(formatDNSStatusText(d, false).ends_with(
      "This is the DNS configuration provided by the coordination server "
      "to this device.\n\nNo larknet information available; make sure "
      "you're logged in to a larknet.\n"));
  // Fields that were not set are left out of the JSON altogether.
  EXPECT_EQ(*base::json::Marshal(d), "{\"LarkspireDNS\":true}");

  d.CurrentLarknet = dnsjson::LarknetInfo{true, "mesh.example", "a.mesh.example."};
  // The map is optional, so emplace makes it present but empty before the routes go in, z ahead of
  // b to put the order to the test.
  d.SplitDNSRoutes.emplace();
  (*d.SplitDNSRoutes)["z.example."] = {{"10.0.0.2", {}}};
  (*d.SplitDNSRoutes)["b.example."] = {{"10.0.0.1", {}}};
  d.SystemDNSError = "not supported on this platform";
  const std::string text = formatDNSStatusText(d, false);
  EXPECT_NE(text.find("RurerUZO: enabled larknet-wide (suffix = mesh.example)\n\nOther devices in "
                      "your larknet can reach this device at a.mesh.example.\n"),
            std::string::npos);
  // Routes in ascending order of suffix, the suffix padded to 30 columns.
  EXPECT_NE(text.find("Split DNS Routes:\n  - b.example.                     -> 10.0.0.1\n"
                      "  - z.example.                     -> 10.0.0.2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("  (reading the system DNS configuration is not supported on this platform)\n"),
      std::string::npos);
  // With the flag false an empty block is left out, heading included; with true the same block
  // appears with a line saying that it is empty.
  EXPECT_EQ(text.find("Fallback Resolvers:"), std::string::npos);
  const std::string all = formatDNSStatusText(d, true);
  for (const char* block :
       {"Fallback Resolvers:\n  (no fallback resolvers configured)\n",
        "Nameservers IP Addresses:\n  (none were provided)\n",
        "Certificate Domains:\n  (no certificate domains are configured)\n",
        "Additional DNS Records:\n  (no extra records are configured)\n",
        "Filtered suffixes when forwarding DNS queries as an exit node:\n  (no suffixes are "
        "filtered)\n"}) {
    EXPECT_NE(all.find(block), std::string::npos) << block;
  }
  // Clearing keeps the optional engaged: the text then reports split DNS as disabled, and the JSON
  // has an empty object rather than no key.
  d.SplitDNSRoutes->clear();
  EXPECT_NE(formatDNSStatusText(d, false).find("  (no routes configured: split DNS disabled)\n"),
            std::string::npos);
  EXPECT_NE(base::json::Marshal(d)->find("\"SplitDNSRoutes\":{}"), std::string::npos);
}

}  // namespace
}  // namespace cmd::larkspire::cli
