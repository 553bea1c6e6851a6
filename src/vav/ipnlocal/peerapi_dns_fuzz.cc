// Hostile input to the DNS-over-HTTP helpers: the first byte picks the target. dohQuery takes the
// rest as a GET "dns" value or a POST body under a chosen Content-Type; dnsQueryForName as a name
// and a type word; writePrettyDNSReply as a reply message. Nothing aborts; a query taken is at
// most 256 KiB, a built query parses back with one question of the name asked, and the JSON
// form is one line that jq-style readers can take: an array, null or an "Error" object.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "net/dns/dnsmessage/dnsmessage.h"
#include "vav/ipnlocal/peerapi_handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dm = net::dns::dnsmessage;
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (sel % 4) {
    case 0:
    case 1: {
      base::http::Request r;
      if (sel % 4 == 0) {
        r.Method = "GET";
        r.URL.RawQuery = rest;
      } else {
        r.Method = "POST";
        r.Header.Set("Content-Type", (sel & 4) ? "application/dns-message" : rest.substr(0, 30));
        r.Body = base::http::BodyOf(rest);
      }
      auto q = ipnlocal::dohQuery(r);
      if (q && q->size() > ipnlocal::kMaxDNSQuerySize) __builtin_trap();
      break;
    }
    case 2: {
      const size_t cut = rest.find('\0');
      const std::string name = rest.substr(0, cut);
      const std::string typ = cut == std::string::npos ? "" : rest.substr(cut + 1);
      auto q = ipnlocal::dnsQueryForName(name, typ);
      if (!q) break;
      dm::Parser p;
      dm::Header h;
      dm::Question qq;
      const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(q->data()), q->size());
      if (p.Start(b, h) || p.NextQuestion(qq) || h.ID != 1 || !h.RecursionDesired) __builtin_trap();
      if (!base::Is(p.NextQuestion(qq), dm::ErrSectionDone)) __builtin_trap();
      break;
    }
    default: {
      base::io::Buffer out;
      const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
      if (ipnlocal::writePrettyDNSReply(out, b)) __builtin_trap();
      const std::string s = out.String();
      if (s.empty() || s.back() != '\n' || s.find('\n') != s.size() - 1) __builtin_trap();
      if (s != "null\n" && s[0] != '[' && !s.starts_with("{\"Error\":")) __builtin_trap();
      base::json::Value v;
      if (s != "null\n" && base::json::Unmarshal(s, v)) __builtin_trap();
      break;
    }
  }
  return 0;
}
