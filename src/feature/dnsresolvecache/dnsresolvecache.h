// The resolve-cache feature "dnsresolvecache": keeps the last TLS-verified answer for each host
// name that the daemon's own DNS cache resolved in "dns-<host>.json" under a cache directory,
// and hands it back when live resolution fails, also after a restart.
//
// It installs the DNS cache's four hooks at program start unless LK_DISABLE_FEATURE vetoes it.
// An answer waits in memory until a TLS connection to one of its addresses presents a
// certificate valid for the host; only then is it written.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/netip/netip.h"
#include "types/logger/logger.h"

namespace feature::dnsresolvecache {

using base::netip::Addr;

// Whether the feature registered and set its hooks at start (false when vetoed).
bool Installed();

// The hook functions, callable directly.
// Sets the cache directory (created with mode 0700) and the logger, once; later calls are
// ignored, with a log line when they name another directory.
void setCacheDir(const std::string& dir, types::logger::Logf logf);
// Keeps an answer for host pending until hostVerified confirms one of its addresses.
void persist(const std::string& host, const std::string& source, const std::vector<Addr>& addrs);
// Writes host's pending answer when it holds addr.
void hostVerified(const std::string& host, const Addr& addr);
// The addresses in host's file, IPv4 first; found is false without a file or any address.
std::pair<std::vector<Addr>, bool> lookup(const std::string& host);

// Whether host (already lower-case) may name a cache file: 1 to 253 characters, labels of 1 to
// 63 characters from a-z, 0-9, '-' and '_'.
bool validHostname(std::string_view host);

// Forgets the directory, the pending answers and the written digests, as a restart would.
// Tests only.
void ResetForTest();

}  // namespace feature::dnsresolvecache
