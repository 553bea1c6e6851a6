// The diagnostic commands: ping (a peer at the mesh layer, through the daemon), netcheck (the
// local network's conditions, measured by the command itself) and dns (the DNS setup, queries
// through the daemon's forwarder).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/io/io.h"
#include "base/netip/netip.h"
#include "base/time.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/lkdnsjsonv0/lkdnsjsonv0.h"
#include "larkcfg/dns.h"
#include "larkcfg/varu.h"
#include "net/dns/dnsmessage/dnsmessage.h"
#include "net/netcheck/netcheck.h"
#include "types/dnstype/dnstype.h"
#include "types/logger/logger.h"
#include "vav/ipnstate/ipnstate.h"

namespace cmd::larkspire::cli {

std::shared_ptr<Command> pingCmd();
std::shared_ptr<Command> netcheckCmd();
std::shared_ptr<Command> dnsCmd();
std::shared_ptr<Command> ncCmd();
std::shared_ptr<Command> sshCmd();

// nc's port argument: decimal, at most 65535, else "invalid port number %q".
base::Result<uint16_t> parseNCPort(std::string_view s);
// The peer (not this node) a host argument names: a mesh address exactly, else the DNS name
// without its final dot or its first label, ignoring case; null when none does.
std::shared_ptr<vav::ipnstate::PeerStatus> peerStatusFromArg(const vav::ipnstate::Status& st,
                                                             std::string_view hostOrIP);
std::pair<std::string, bool> nodeDNSNameFromArg(const vav::ipnstate::Status& st,
                                                std::string_view hostOrIP);
// The peer's first IPv4 mesh address, else its first; false without one.
std::pair<std::string, bool> ipFromPeerStatus(const vav::ipnstate::PeerStatus& ps);
// The known-hosts lines of the peers' advertised host keys: each key under the peer's name (when
// it is a valid host name) and under each of its mesh addresses.
std::string genKnownHosts(const vav::ipnstate::Status& st);
// Writes them to ssh_known_hosts in the user's configuration folder (only when they changed).
base::Result<std::string> writeKnownHosts(const vav::ipnstate::Status& st);
base::Result<std::string> findSSH();
// The first executable file named name in a directory of PATH (empty entries are skipped, so
// the current folder is never searched), else
// "exec: \"<name>\": executable file not found in $PATH".
base::Result<std::string> lookPath(std::string_view name);
// What ssh is run with.
struct sshPlan {
  std::string ssh, knownHosts, self, socket, user, dest;
  bool verbose = false;
  std::vector<std::string> rest;
};
std::vector<std::string> sshArgv(const sshPlan& p);
// s with every % doubled, for an ssh option whose value ssh expands %-tokens in.
std::string sshEscapePercent(std::string_view s);
// The ssh destination for a host argument: a matching peer's DNS name (its address with mesh
// DNS off, or when the name is no valid host name), else the argument.
std::string sshDestination(const vav::ipnstate::Status& st, const std::string& host, bool corpDNS);
// The address of the SSH session this process runs in ("client-ip port ..."); empty by default.
extern std::function<std::string()> HookSSHClient;
// Whether this process runs in an SSH session whose client came over the mesh.
bool isSSHOverLarkspire();
// argv[0] of this process, named in ssh's proxy command.
void setSelfPath(std::string argv0);
// The program name as invoked (argv[0]); "ostrel" when unknown.
std::string programName();

// dns status and dns query: a resolver's report form, the status text, an answer's body text,
// a raw response decoded into the query's record ("failed to parse DNS response: %w", "failed
// to parse DNS answers: %w") and its text.
lkdnsjsonv0::ResolverInfo makeDNSResolverInfo(const types::dnstype::Resolver& r);
std::string formatDNSStatusText(const lkdnsjsonv0::StatusResponse& d, bool all);
std::string makeAnswerBody(const net::dns::dnsmessage::ResourceHeader& h,
                           const net::dns::dnsmessage::ResourceBody& b);
base::Result<lkdnsjsonv0::QueryResponse> decodeDNSQuery(std::string name, std::string queryType,
                                                        std::span<const uint8_t> msg,
                                                        const larkcfg::ResolverList& resolvers);
std::string formatDNSQueryText(const lkdnsjsonv0::QueryResponse& r);
// A failed dns query in the user's words: the daemon's reason without the HTTP status, and a
// forwarder that gave up waiting as "no answer from <resolvers> in time".
std::string dnsQueryFailure(const base::Error& err);

// Fetches the status (a daemon that cannot be reached is reworded); when the backend is neither
// running nor starting, prints its state on Stdout and returns exit status 1.
base::Error requireRunning(const base::Context& ctx);
// The daemon's own words of a LocalAPI failure: its text without the leading HTTP status
// ("500 Internal Server Error: ").
std::string daemonReason(const base::Error& err);

// The process's standard logger on Stderr: local date and time, the prefix, the line.
types::logger::Logf stdLogf(std::string prefix);
// Sends the standard logger's lines to w for the rest of the process, each led by the local time
// of day to the microsecond ("15:04:05.000000") in place of date and time.
void redirectStdLogMicros(base::io::Writer& w);

// The local UDP address of netcheck's probes from its bind flags (and whether each was given) and
// the knob's text: "invalid bind port number: %d", "invalid bind address: %q".
base::Result<std::string> createNetcheckBindString(const std::string& addr, bool addrGiven,
                                                   int64_t port, bool portGiven,
                                                   const std::string& knob);
// The port-mapping line: the protocols found, or "not checked".
std::string portMapping(const net::netcheck::Report& r);
// Writes one report as text, "json" (tab-indented) or "json-line"; other formats fail.
base::Error printNetCheckReport(base::io::Writer& out, const larkcfg::VARUMap& dm,
                                const net::netcheck::Report& r, const std::string& format,
                                bool verbose);

struct pingOptions {
  bool verbose = false, untilDirect = true, lkmp = false, icmp = false, peerAPI = false;
  int64_t num = 10, size = 0;
  base::Duration timeout = 5 * base::Second;
};
// The ping type the daemon is asked for: "LKMP", "ICMP", "peerapi" or "disco".
std::string pingType(const pingOptions& o);
using pingOnceFunc = std::function<base::Result<vav::ipnstate::PingResult>(
    const base::Context&, const base::netip::Addr&, std::string_view type, int size)>;
// Pings ip until the options end it, printing each answer on Stdout; wait sleeps between pings.
base::Error pingLoop(const base::Context& ctx, const std::string& ip, const pingOptions& o,
                     const pingOnceFunc& ping, const std::function<void(base::Duration)>& wait);

}  // namespace cmd::larkspire::cli
