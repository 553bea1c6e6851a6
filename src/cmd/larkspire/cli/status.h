// The status, ip and exit-node commands and the helpers other commands share with them: the
// backend-state check, a node's display name and owner, the last-seen suffix, the URL of a web
// listener, resolving a host argument to a mesh address and the funnel section of status.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/time.h"
#include "cmd/larkspire/cli/ffcli.h"
#include "vav/ipnstate/ipnstate.h"

namespace cmd::larkspire::cli {

std::shared_ptr<Command> statusCmd();
std::shared_ptr<Command> ipCmd();
std::shared_ptr<Command> exitNodeCmd();

// Opens a URL in the default browser (xdg-open); status --web calls it with --browser.
extern std::function<base::Error(const std::string& url)> HookOpenURL;
// Prints the funnel section after the status table; printFunnelStatus by default.
extern std::function<void(const base::Context&)> HookPrintFunnelStatus;
void printFunnelStatus(const base::Context& ctx);

// The backend state's description, and whether the backend is usable (Running or Starting).
std::pair<std::string, bool> isRunningOrStarting(const vav::ipnstate::Status& st);
// The display name of a node: its DNS name under the network (with the decoded form of an IDNA
// name), or its sanitized host name quoted in parentheses.
std::string dnsOrQuoteHostname(const vav::ipnstate::Status& st,
                               const vav::ipnstate::PeerStatus& ps);
// The owner column: the login's user part up to its "@", "userid:N" for an unknown user, "-".
std::string ownerLogin(const vav::ipnstate::Status& st, const vav::ipnstate::PeerStatus& ps);
// ", last seen 3h ago", or "" for the zero time.
std::string lastSeenFmt(base::Time t, base::Time now = base::Now());
// The browsable URL of a TCP listener; an unspecified address becomes a private interface
// address when the host has one (ifaceAddrs: the host's addresses in the OS's order).
std::string HTTPOfListener(const base::net::Addr& a,
                           const std::vector<base::netip::Addr>& ifaceAddrs);
std::string HTTPOfListener(const base::net::Addr& a);

// Serves the status page on ln until ctx ends or serving fails; url is the announced one.
base::Error serveStatusWeb(
    const base::Context& ctx, std::unique_ptr<base::net::Listener> ln, const std::string& url,
    const std::function<base::Result<vav::ipnstate::Status>(const base::Context&)>& fetch);

// The status table: the rows of self and peers, the location-based exit-node hint and the
// health block (all but the funnel section).
struct statusTableOpts {
  bool self = true, peers = true, active = false, header = false;
};
std::string formatStatusTable(const vav::ipnstate::Status& st, const statusTableOpts& o,
                              base::Time now = base::Now());
// One row's status cell.
std::string statusCell(const vav::ipnstate::PeerStatus& ps, base::Time now = base::Now());

// A host argument as a mesh address: an IP as is, else a peer whose display name matches
// (ignoring case) or whose DNS name matches exactly, else this node's own address when its names
// match (own then set), else the system resolver's first answer. A name of this network (one
// label, or under the network's DNS suffix) that matches nothing fails at once with "no matching
// peer for %q".
base::Result<std::string> larkspireIPFromArg(const base::Context& ctx, std::string_view hostOrIP,
                                             bool* own = nullptr);
// The same over a status already fetched; lookup asks the system resolver.
using lookupFunc = std::function<base::Result<std::vector<std::string>>(std::string_view)>;
base::Result<std::string> ipFromStatus(const vav::ipnstate::Status& st, std::string_view hostOrIP,
                                       const lookupFunc& lookup, bool* own = nullptr);
// Whether name (final dot or not) is one of this network's: a single label, or a name under the
// network's DNS suffix.
bool isMeshName(const vav::ipnstate::Status& st, std::string_view name);
// Whether ip is a mesh address that neither this node nor any peer holds or routes (the quad-100
// addresses are the daemon's own).
bool meshAddrWithoutPeer(const vav::ipnstate::Status& st, const base::netip::Addr& ip);

// The exit-node list's grouping: countries, their cities, each city's peers.
struct filteredCity {
  std::string Name;
  std::vector<std::shared_ptr<vav::ipnstate::PeerStatus>> Peers;
};
struct filteredCountry {
  std::string Name;
  std::vector<std::shared_ptr<filteredCity>> Cities;
};
std::vector<filteredCountry> filterFormatAndSortExitNodes(
    std::vector<std::shared_ptr<vav::ipnstate::PeerStatus>> peers, std::string_view filter);
// The STATUS cell of the exit-node list.
std::string exitNodePeerStatus(const vav::ipnstate::PeerStatus& ps, base::Time now = base::Now());
// The whole exit-node list output for the status's exit-node peers; an error when there are
// none (or none for the filter).
base::Result<std::string> formatExitNodeList(const vav::ipnstate::Status& st,
                                             std::string_view filter, base::Time now = base::Now());

}  // namespace cmd::larkspire::cli
