// dns status (how DNS is set up on this device: the mesh DNS switch, the coordination server's
// DNS configuration, the operating system's) and dns query (one query through the daemon's
// forwarder, its response decoded).
#include <algorithm>

#include "base/format.h"
#include "base/json/json.h"
#include "base/netip/netip.h"
#include "base/strings.h"
#include "cmd/larkspire/cli/diag.h"
#include "net/dns/dnsmessage/dnsmessage.h"

namespace cmd::larkspire::cli {

namespace dnsjson = cmd::larkspire::lkdnsjsonv0;
namespace dm = net::dns::dnsmessage;

namespace {

const char* kDNSDocs =
    "For more information about the DNS functionality built into Larkspire, refer to\n"
    "https://larkspire.com/kb/dns.";

// The separator goes before every element but the first: a and b with ", " give "a, b", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) s += (i ? std::string(sep) : "") + v[i];
  return s;
}

std::string bootstrapList(const std::vector<std::string>& b) { return "[" + joined(b, " ") + "]"; }

// The resolver's address, with " (bootstrap: [...])" when it has bootstrap addresses.
std::string resolverText(const dnsjson::ResolverInfo& r) {
  // With bootstrap addresses a and b, a resolver x reads "x (bootstrap: [a b])".
  if (r.BootstrapResolution.empty()) return r.Addr;
  return base::Sprintf("%s (bootstrap: %s)", r.Addr, bootstrapList(r.BootstrapResolution));
}

// Null entries are dropped, so the result can be shorter than the list it came from; the order of
// preference is kept.
std::vector<dnsjson::ResolverInfo> resolverInfos(const larkcfg::ResolverList& l) {
  std::vector<dnsjson::ResolverInfo> out;
  for (const auto& r : l)
    if (r) out.push_back(makeDNSResolverInfo(*r));
  return out;
}

}  // namespace

dnsjson::ResolverInfo makeDNSResolverInfo(const types::dnstype::Resolver& r) {
  dnsjson::ResolverInfo info;
  info.Addr = r.Addr;
  for (const auto& a : r.BootstrapResolution) info.BootstrapResolution.push_back(a.String());
  return info;
}

// Builds the whole report from the record alone, without asking the daemon. An unset list and an
// empty one read the same here: both give the section's "none" line. The all flag adds sections
// and never removes one.
std::string formatDNSStatusText(const dnsjson::StatusResponse& d, bool all) {
  std::string s = "\n=== 'Use Larkspire DNS' status ===\n\n";
  if (d.LarkspireDNS) {
    s += "Larkspire DNS: enabled.\n\nLarkspire is configured to handle DNS queries on this "
         "device.\nRun 'larkspire set --accept-dns=false' to revert to your system default DNS "
         "resolver.\n";
  } else {
    s += "Larkspire DNS: disabled.\n\n(Run 'larkspire set --accept-dns=true' to start sending DNS "
         "queries to the Larkspire DNS resolver)\n";
  }
  s += "\n=== RurerUZO configuration ===\n\nThis is the DNS configuration provided by the "
       "coordination server to this device.\n\n";
  // Ends the report early, leaving out the system section as well. This matches runDNSStatus,
  // which fills in the remaining fields only when there is a larknet.
  if (!d.CurrentLarknet) {
    return s + "No larknet information available; make sure you're logged in to a larknet.\n";
  }
  if (d.CurrentLarknet->RurerUZOEnabled) {
    s += base::Sprintf("RurerUZO: enabled larknet-wide (suffix = %s)\n\n",
                       d.CurrentLarknet->RurerUZOSuffix);
    s += base::Sprintf("Other devices in your larknet can reach this device at %s\n",
                       d.CurrentLarknet->SelfDNSName);
  } else {
    s += "RurerUZO: disabled larknet-wide.\n";
  }
  s += "\nResolvers (in preference order):\n";
  if (!d.Resolvers || d.Resolvers->empty()) {
    s += "  (no resolvers configured, system default will be used: see 'System DNS "
         "configuration' below)\n";
  } else {
    for (const auto& r : *d.Resolvers) s += "  - " + resolverText(r) + "\n";
  }
  s += "\nSplit DNS Routes:\n";
  if (!d.SplitDNSRoutes || d.SplitDNSRoutes->empty()) {
    s += "  (no routes configured: split DNS disabled)\n";
  } else {
    // A suffix with several resolvers takes one line for each, repeating the suffix, so every line
    // can be read by itself.
    for (const auto& [suffix, rs] : *d.SplitDNSRoutes)  // std::map: ascending byte order
      for (const auto& r : rs) s += base::Sprintf("  - %-30s -> %s\n", suffix, resolverText(r));
  }
  s += "\n";
  if (all) {
    s += "Fallback Resolvers:\n";
    if (!d.FallbackResolvers || d.FallbackResolvers->empty()) {
      s += "  (no fallback resolvers configured)\n";
    } else {
      for (size_t i = 0; i < d.FallbackResolvers->size(); i++)
        s += base::Sprintf("  %d: %s\n", int(i), resolverText((*d.FallbackResolvers)[i]));
    }
    s += "\n";
  }
  // Writes a titled section and closes it with a blank line. It appends to s directly, so the
  // order of the calls is the order of the report.
  auto list = [&](const char* title, const std::optional<std::vector<std::string>>& v,
                  const char* none) {
    s += title;
    if (!v || v->empty()) {
      s += none;
    } else {
      for (const auto& x : *v) s += "  - " + x + "\n";
    }
    s += "\n";
  };
  list("Search Domains:\n", d.SearchDomains, "  (no search domains configured)\n");
  if (all) {
    list("Nameservers IP Addresses:\n", d.Nameservers, "  (none were provided)\n");
    list("Certificate Domains:\n", d.CertDomains, "  (no certificate domains are configured)\n");
    s += "Additional DNS Records:\n";
    if (!d.ExtraRecords || d.ExtraRecords->empty()) {
      s += "  (no extra records are configured)\n";
    } else {
      for (const auto& r : *d.ExtraRecords) {
        // The type is shown in brackets only when the record has one; without it the name simply
        // comes first.
        s += r.Type.empty() ? base::Sprintf("  - %-50s -> %s\n", r.Name, r.Value)
                            : base::Sprintf("  - [%s] %-50s -> %s\n", r.Type, r.Name, r.Value);
      }
    }
    s += "\n";
    list("Filtered suffixes when forwarding DNS queries as an exit node:\n", d.ExitNodeFilteredSet,
         "  (no suffixes are filtered)\n");
  }
  s += "=== System DNS configuration ===\n\nThis is the DNS configuration that Larkspire believes "
       "your operating system is using.\nLarkspire may use this configuration if 'Override Local "
       "DNS' is disabled in the admin console,\nor if no resolvers are provided by the "
       "coordination server.\n\n";
  // The error is looked at before SystemDNS, so a recorded failure wins over any configuration.
  // The match is on part of the text, which covers the fixed phrase runDNSStatus stores for
  // unsupported platforms.
  if (d.SystemDNSError.find("not supported") != std::string::npos) {
    s += "  (reading the system DNS configuration is not supported on this platform)\n";
  } else if (!d.SystemDNSError.empty()) {
    s += base::Sprintf("  (failed to read system DNS configuration: %s)\n", d.SystemDNSError);
  } else if (d.SystemDNS) {
    const auto& sys = *d.SystemDNS;
    // Unlike list above, this writes neither a title nor a closing blank line; the callers put the
    // blank line in front of the next title.
    auto items = [&](const std::optional<std::vector<std::string>>& v, const char* none) {
      if (!v || v->empty()) {
        s += none;
      } else {
        for (const auto& x : *v) s += "  - " + x + "\n";
      }
    };
    s += "Nameservers:\n";
    items(sys.Nameservers,
          "  (no nameservers found, DNS queries might fail\nunless the coordination server is "
          "providing a nameserver)\n");
    s += "\nSearch domains:\n";
    items(sys.SearchDomains, "  (no search domains found)\n");
    if (all) {
      s += "\nMatch domains:\n";
      items(sys.MatchDomains, "  (no match domains found)\n");
    }
  } else {
    s += "  (no OS DNS configuration available)\n";
  }
  return s +
         "\n[this is a preliminary version of this command; the output format may change in the "
         "future]\n";
}

namespace {

// The codec's names of DNS values; a value without one is its decimal number.
std::string className(uint16_t c) {
  switch (c) {
    case 1:
      return "ClassINET";
    case 2:
      return "ClassCSNET";
    case 3:
      return "ClassCHAOS";
    case 4:
      return "ClassHESIOD";
    case 255:
      return "ClassANY";
  }
  return std::to_string(c);
}

// These are the standard DNS record type numbers. One that is not listed, such as 257, is printed
// as "257", so an unfamiliar record still shows up in the answer table.
std::string typeName(uint16_t t) {
  switch (t) {
    case 1:
      return "TypeA";
    case 2:
      return "TypeNS";
    case 5:
      return "TypeCNAME";
    case 6:
      return "TypeSOA";
    case 11:
      return "TypeWKS";
    case 12:
      return "TypePTR";
    case 13:
      return "TypeHINFO";
    case 14:
      return "TypeMINFO";
    case 15:
      return "TypeMX";
    case 16:
      return "TypeTXT";
    case 28:
      return "TypeAAAA";
    case 33:
      return "TypeSRV";
    case 41:
      return "TypeOPT";
    case 64:
      return "TypeSVCB";
    case 65:
      return "TypeHTTPS";
    case 252:
      return "TypeAXFR";
    case 255:
      return "TypeALL";
  }
  return std::to_string(t);
}

// Code 3, RCodeNameError, is the answer commonly known as NXDOMAIN: the name does not exist. A
// code above 5 is printed as its number.
std::string rcodeName(uint8_t r) {
  switch (r) {
    case 0:
      return "RCodeSuccess";
    case 1:
      return "RCodeFormatError";
    case 2:
      return "RCodeServerFailure";
    case 3:
      return "RCodeNameError";
    case 4:
      return "RCodeNotImplemented";
    case 5:
      return "RCodeRefused";
  }
  return std::to_string(r);
}

// Bytes are printed as decimal numbers, not characters: 0x01 0xff gives "[1 255]".
std::string bytesList(std::span<const uint8_t> b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); i++) s += (i ? " " : "") + std::to_string(b[i]);
  return s + "]";
}

}  // namespace

// The type in h decides which fields of b are read, so b must have been parsed with this same
// header. Types without a case of their own fall back to a dump of the raw bytes.
std::string makeAnswerBody(const dm::ResourceHeader& h, const dm::ResourceBody& b) {
  switch (h.Type) {
    case dm::kTypeA: {
      // An IPv4 address occupies the first four bytes of Addr, while the AAAA case below uses the
      // whole array.
      std::array<uint8_t, 4> a{};
      std::copy_n(b.Addr.begin(), 4, a.begin());
      return base::netip::AddrFrom4(a).String();
    }
    case dm::kTypeAAAA:
      return base::netip::AddrFrom16(b.Addr).String();
    case dm::kTypeNS:
    case dm::kTypeCNAME:
    case dm::kTypePTR:
      return b.Target.String();
    case dm::kTypeMX:
      return base::Sprintf("%s (Priority=%d)", b.Target.String(), int(b.MXPref));
    case dm::kTypeTXT: {
      std::string s = "[";
      bool first = true;
      // TXT data is a run of strings, each led by a one-byte length. The bytes 2 h i 1 x give
      // ["hi" "x"], with off moving from 0 to 3 to 5, where the loop ends.
      for (size_t off = 0; off < b.Data.size();) {
        const size_t n = b.Data[off];
        // A length that reaches past the data discards the whole body, including strings already
        // read. The OPT loop below differs: it stops there and keeps the options it has.
        if (off + 1 + n > b.Data.size()) return "";
        s += (first ? "" : " ") +
             base::Quote(std::string_view(reinterpret_cast<const char*>(&b.Data[off + 1]), n));
        first = false;
        off += 1 + n;
      }
      return s + "]";
    }
    case dm::kTypeSRV:
      return base::Sprintf("Target=%s, Port=%d, Priority=%d, Weight=%d", b.SRV.Target.String(),
                           int(b.SRV.Port), int(b.SRV.Priority), int(b.SRV.Weight));
    case dm::kTypeSOA:
      return base::Sprintf(
          "dnsmessage.SOAResource{NS: %s, MBox: %s, Serial: %d, Refresh: %d, Retry: %d, Expire: "
          "%d, MinTTL: %d}",
          b.SOA.NS.String(), b.SOA.MBox.String(), b.SOA.Serial, b.SOA.Refresh, b.SOA.Retry,
          b.SOA.Expire, b.SOA.MinTTL);
    case dm::kTypeOPT: {
      std::string s = "dnsmessage.OPTResource{Options: [";
      bool first = true;
      // Each option is a two-byte code and a two-byte length, both high byte first, then the data.
      // The bytes 0 10 0 2 171 205 give code 10 with data [171 205] and move off by 6. Fewer than
      // four leftover bytes cannot hold an option header and are ignored.
      for (size_t off = 0; off + 4 <= b.Data.size();) {
        const uint16_t code = uint16_t(b.Data[off] << 8 | b.Data[off + 1]);
        const size_t n = size_t(b.Data[off + 2] << 8 | b.Data[off + 3]);
        if (off + 4 + n > b.Data.size()) break;
        s += base::Sprintf("%sdnsmessage.Option{Code: %d, Data: %s}", first ? "" : ", ", int(code),
                           bytesList(b.Data.subspan(off + 4, n)));
        first = false;
        off += 4 + n;
      }
      return s + "]}";
    }
    default:
      // The type still goes through typeName, so a record with a known name but no case here, such
      // as type 13, reads "Type: TypeHINFO" beside its raw bytes.
      return base::Sprintf("dnsmessage.UnknownResource{Type: %s, Data: %s}", typeName(h.Type),
                           bytesList(b.Data));
  }
}

std::string formatDNSQueryText(const dnsjson::QueryResponse& r) {
  std::string s =
      base::Sprintf("DNS query for %q (%s) using internal resolver:\n\n", r.Name, r.QueryType);
  // Unset and empty resolver lists both count as zero, so front() below is reached only with
  // exactly one entry.
  const size_t n = r.Resolvers ? r.Resolvers->size() : 0;
  if (n == 0) {
    // Nothing was forwarded: the resolver answered from the network's own records.
    s += "Answered by the internal resolver from its own records\n";
  } else if (n == 1) {
    s += "Forwarding to resolver: " + resolverText(r.Resolvers->front()) + "\n";
  } else {
    s += "Multiple resolvers available:\n";
    if (r.Resolvers)
      for (const auto& x : *r.Resolvers) s += "  - " + resolverText(x) + "\n";
  }
  s += base::Sprintf("\nResponse code: %s\n\n", r.ResponseCode);
  // Unset and empty mean different things. decodeDNSQuery leaves Answers unset when the response
  // code is not success, and sets it to an empty list when the query succeeded without records.
  // The empty case still prints the table's heading.
  if (!r.Answers) return s + "No answers were returned.\n";
  if (r.Answers->empty()) s += "  (no answers found)\n";
  // Cells are separated by tabs and rows by newlines; TabAlign needs the complete table, since a
  // column's width depends on all its rows.
  std::string table = "Name\tTTL\tClass\tType\tBody\n----\t---\t-----\t----\t----\n";
  for (const auto& a : *r.Answers)
    table += base::Sprintf("%s\t%d\t%s\t%s\t%s\n", a.Name, a.TTL, a.Class, a.Type, a.Body);
  return s + TabAlign(table) + "\n";
}

// Name and type are the caller's own words, not read back from the message. The resolvers are
// likewise what the caller passes in; only the response code and the answers come from msg.
base::Result<dnsjson::QueryResponse> decodeDNSQuery(std::string name, std::string queryType,
                                                    std::span<const uint8_t> msg,
                                                    const larkcfg::ResolverList& resolvers) {
  dnsjson::QueryResponse r;
  r.Name = std::move(name);
  r.QueryType = std::move(queryType);
  r.Resolvers = resolverInfos(resolvers);
  dm::Parser p;
  dm::Header h;
  if (auto err = p.Start(msg, h))
    return base::Unexpected(base::Errorf("failed to parse DNS response: %w", err));
  r.ResponseCode = rcodeName(h.RCode);
  (void)p.SkipQuestions();
  // A refusal or a missing name is a result, not an error: the caller gets a record with its
  // response code and with Answers unset.
  if (h.RCode != dm::kRCodeSuccess) return r;
  // Sets the list before any record is read, so that success without answers stays distinct from a
  // failed response.
  r.Answers.emplace();
  for (;;) {
    dm::ResourceHeader rh;
    base::Error err = p.NextResource(rh);
    if (err == dm::ErrSectionDone) break;
    // Stops at the first record after the answer section. Checking before the body is parsed means
    // that a malformed body in that record does not spoil answers already read.
    if (!err && p.RecordSection() != dm::Section::Answers) break;
    dm::ResourceBody body;
    // The body is parsed only if the header was, and the next line reports either failure. One bad
    // answer fails the whole decode, so a partial list is never returned.
    if (!err) err = p.Body(rh, body);
    if (err) return base::Unexpected(base::Errorf("failed to parse DNS answers: %w", err));
    r.Answers->push_back({.Name = rh.Name.String(),
                          .TTL = rh.TTL,
                          .Class = className(rh.Class),
                          .Type = typeName(rh.Type),
                          .Body = makeAnswerBody(rh, body)});
  }
  return r;
}

// Rewords one kind of failure: "waiting for response or error from [a b]: context deadline
// exceeded" becomes "no answer from a b in time". Every other reason is passed on as daemonReason
// gives it.
std::string dnsQueryFailure(const base::Error& err) {
  std::string reason = daemonReason(err);
  constexpr std::string_view kWaiting = "waiting for response or error from [";
  // Both parts must match, since a wait can also end for a reason other than the deadline, and
  // that reason should reach the user.
  if (reason.starts_with(kWaiting) && reason.find("deadline exceeded") != std::string::npos) {
    // The prefix ends with the opening bracket, so searching from its length starts at the first
    // resolver. Without a closing bracket the original reason is returned below.
    const size_t end = reason.find(']', kWaiting.size());
    if (end != std::string::npos)
      return base::Sprintf("no answer from %s in time",
                           reason.substr(kWaiting.size(), end - kWaiting.size()));
  }
  return reason;
}

namespace {

struct dnsArgsT {
  bool statusAll = false, statusJSON = false, queryJSON = false;
};
// Lives at file scope because the flag sets hold the addresses of its fields and the run functions
// read them once parsing is done. Every command built by dnsCmd shares this one instance.
dnsArgsT dnsArgs;

// The caller renders the text beforehand and passes an empty string in JSON mode, so v is used
// only for JSON and text only without it.
base::Error printJSONOrText(const auto& v, bool json, const std::string& text) {
  if (!json) {
    Stdout->WriteString(text);
    return nullptr;
  }
  // Marshalled in full before anything is written, so a failure leaves no partial output.
  auto j = base::json::MarshalIndent(v, "", "  ");
  if (!j) return j.error();
  Stdout->WriteString(*j + "\n");
  return nullptr;
}

// Collects status, preferences, DNS configuration and the system's DNS setup into one record, then
// prints it. A failure of any of the first three ends the command; a failure of the last becomes
// part of the report.
base::Error runDNSStatus(const base::Context& ctx, const std::vector<std::string>&) {
  auto st = localClient().Status(ctx);
  if (!st) return st.error();
  auto prefs = localClient().GetPrefs(ctx);
  if (!prefs) return prefs.error();
  dnsjson::StatusResponse d;
  d.LarkspireDNS = prefs->CorpDNS;
  // Without a larknet neither the DNS configuration nor the system's is requested, and the report
  // holds little more than the DNS switch.
  if (st->CurrentLarknet) {
    dnsjson::LarknetInfo li;
    li.RurerUZOEnabled = st->CurrentLarknet->RurerUZOEnabled;
    li.RurerUZOSuffix = st->CurrentLarknet->RurerUZOSuffix;
    if (st->Self) li.SelfDNSName = st->Self->DNSName;
    d.CurrentLarknet = li;
    auto cfg = localClient().DNSConfig(ctx);
    if (!cfg) return base::Errorf("failed to fetch DNS config: %w", cfg.error());
    if (cfg->Resolvers) d.Resolvers = resolverInfos(*cfg->Resolvers);
    if (cfg->FallbackResolvers) d.FallbackResolvers = resolverInfos(*cfg->FallbackResolvers);
    // Set even when the configuration has no routes, unlike the resolver lists above, which stay
    // unset when the configuration lacks them.
    d.SplitDNSRoutes.emplace();
    if (cfg->Routes) {
      for (const auto& [suffix, rs] : *cfg->Routes) {
        // A suffix without resolvers is left out, so the report does not list it as a split DNS
        // route.
        if (!rs || rs->empty()) continue;
        (*d.SplitDNSRoutes)[suffix] = resolverInfos(*rs);
      }
    }
    if (cfg->Domains) {
      d.SearchDomains = *cfg->Domains;
      // Sorted for a steady display, so the order shown is not the order in the configuration.
      std::sort(d.SearchDomains->begin(), d.SearchDomains->end());
    }
    if (cfg->Nameservers) {
      d.Nameservers.emplace();
      for (const auto& a : *cfg->Nameservers) d.Nameservers->push_back(a.String());
    }
    d.CertDomains = cfg->CertDomains;
    d.ExitNodeFilteredSet = cfg->ExitNodeFilteredSet;
    if (cfg->ExtraRecords) {
      d.ExtraRecords.emplace();
      for (const auto& r : *cfg->ExtraRecords) d.ExtraRecords->push_back({r.Name, r.Type, r.Value});
    }
    auto os = localClient().GetDNSOSConfig(ctx);
    if (!os) {
      const std::string e = os.error().String();
      // Any error mentioning "not supported" is cut down to one fixed phrase, which
      // formatDNSStatusText recognises; other errors keep their full text.
      d.SystemDNSError =
          e.find("not supported") != std::string::npos ? "not supported on this platform" : e;
    } else {
      d.SystemDNS = dnsjson::SystemConfig{os->Nameservers, os->SearchDomains, os->MatchDomains};
    }
  }
  return printJSONOrText(d, dnsArgs.statusJSON,
                         dnsArgs.statusJSON ? "" : formatDNSStatusText(d, dnsArgs.statusAll));
}

base::Error runDNSQuery(const base::Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return base::NewError("missing required argument: name");
  // Flags written after the name arrive here as plain arguments. In "query host --json" the second
  // argument is "--json", which would otherwise be sent as the record type.
  if (args.size() > 1) {
    std::vector<std::string> flags;
    for (size_t i = 1; i < args.size(); i++)
      if (args[i].starts_with("-")) flags.push_back(args[i]);
    // Tested before the count of arguments, so "host A --json" is reported as a misplaced flag
    // rather than as an extra argument.
    if (!flags.empty())
      return base::Errorf("unexpected flags after query name: %s; see 'larkspire dns query --help'",
                          joined(flags, ", "));
    if (args.size() > 2)
      return base::Errorf("unexpected extra arguments: %s",
                          joined(std::vector<std::string>(args.begin() + 2, args.end()), " "));
  }
  std::string type = args.size() > 1 ? args[1] : "A";
  // Upper-cases ASCII letters only, independent of locale: "aaaa" becomes "AAAA", while digits and
  // other characters stay as typed.
  for (char& c : type)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  auto ans = localClient().QueryDNS(ctx, args[0], type);
  // The reason is inserted as text, not wrapped, because dnsQueryFailure returns a reworded string
  // instead of an error.
  if (!ans) return base::Errorf("failed to query DNS: %s", dnsQueryFailure(ans.error()));
  // The pair holds the raw response and the resolvers. The response is passed as a view, so ans
  // has to stay alive until decoding is done.
  auto r = decodeDNSQuery(args[0], type, ans->first, ans->second);
  if (!r) return r.error();
  return printJSONOrText(*r, dnsArgs.queryJSON, dnsArgs.queryJSON ? "" : formatDNSQueryText(*r));
}

}  // namespace

// Builds the two subcommands first because the parent's usage text is joined from theirs. The
// parent gets no Exec of its own; the work is done by status and query.
std::shared_ptr<Command> dnsCmd() {
  dnsArgsT& a = dnsArgs;
  auto status = std::make_shared<Command>();
  status->Name = "status";
  status->ShortUsage = "larkspire dns status [--all] [--json]";
  status->ShortHelp = "Print the current DNS status and configuration";
  status->LongHelp =
      std::string(
          "The 'larkspire dns status' subcommand prints the current DNS status and\n"
          "configuration, including:\n\n"
          "- Whether the built-in DNS forwarder is enabled.\n\n"
          "- The RurerUZO configuration provided by the coordination server.\n\n"
          "- Details on which resolver(s) Larkspire believes the system is using by\n"
          "  default.\n\n"
          "The --all flag can be used to output advanced debugging information, including\n"
          "fallback resolvers, nameservers, certificate domains, extra records, and the\n"
          "exit node filtered set.\n\n"
          "=== Contents of the RurerUZO configuration ===\n\n"
          "The RurerUZO configuration is provided by the coordination server to the client\n"
          "and includes the following components:\n\n"
          "- RurerUZO enablement status: Indicates whether RurerUZO is enabled across the\n"
          "  entire larknet.\n\n"
          "- RurerUZO Suffix: The DNS suffix used for devices within your larknet.\n\n"
          "- DNS Name: The DNS name that other devices in the larknet can use to reach this\n"
          "  device.\n\n"
          "- Resolvers: The preferred DNS resolver(s) to be used for resolving queries, in\n"
          "  order of preference. If no resolvers are listed here, the system defaults are\n"
          "  used.\n\n"
          "- Split DNS Routes: Custom DNS resolvers may be used to resolve hostnames in\n"
          "  specific domains, this is also known as a 'Split DNS' configuration. The\n"
          "  mapping of domains to their respective resolvers is provided here.\n\n"
          "- Certificate Domains: The DNS names for which the coordination server will\n"
          "  assist in provisioning TLS certificates.\n\n"
          "- Extra Records: Additional DNS records that the coordination server might\n"
          "  provide to the internal DNS resolver.\n\n"
          "- Exit Node Filtered Set: DNS suffixes that the node, when acting as an exit\n"
          "  node DNS proxy, will not answer.\n\n") +
      kDNSDocs;
  status->Flags = newFlagSet("status", StartStderr);
  // The flags write straight into dnsArgs, where runDNSStatus picks them up; a new flag needs a
  // field there.
  status->Flags->BoolVar(&a.statusAll, "all", false, "outputs advanced debugging information");
  status->Flags->BoolVar(&a.statusJSON, "json", false, "output in JSON format");
  status->Exec = runDNSStatus;

  auto query = std::make_shared<Command>();
  query->Name = "query";
  query->ShortUsage = "larkspire dns query [--json] <name> [type]";
  query->ShortHelp = "Perform a DNS query";
  query->LongHelp =
      "The 'larkspire dns query' subcommand performs a DNS query for the specified name\n"
      "using the internal DNS forwarder (100.100.100.100).\n\n"
      "By default, the DNS query will request an A record. Specify the record type as\n"
      "a second argument after the name (e.g. AAAA, CNAME, MX, NS, PTR, SRV, TXT).\n\n"
      "The output also provides information about the resolver(s) used to resolve the\n"
      "query.";
  query->Flags = newFlagSet("query", StartStderr);
  query->Flags->BoolVar(&a.queryJSON, "json", false, "output in JSON format");
  query->Exec = runDNSQuery;

  auto c = std::make_shared<Command>();
  c->Name = "dns";
  c->ShortUsage = status->ShortUsage + "\n" + query->ShortUsage;
  c->ShortHelp = "Diagnose the internal DNS forwarder";
  c->LongHelp =
      std::string(
          "The 'larkspire dns' subcommand provides tools for diagnosing the internal DNS\n"
          "forwarder (100.100.100.100).\n\n") +
      kDNSDocs;
  c->Usage = usageFuncNoDefaultValues;
  c->Subcommands = {status, query};
  return c;
}

}  // namespace cmd::larkspire::cli
