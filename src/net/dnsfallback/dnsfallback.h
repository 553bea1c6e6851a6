// Bootstrap DNS through the VARU relay nodes: when the host's DNS fails, names are resolved by
// asking relay nodes (by IP address, over HTTPS) from the relay map stored on disk.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/netip/netip.h"
#include "larkcfg/varu.h"
#include "types/logger/logger.h"

namespace net::netmon {
class Monitor;
}

namespace net::dnsfallback {

using LookupFunc = std::function<base::Result<std::vector<base::netip::Addr>>(
    const base::Context& ctx, const std::string& host)>;

// The lookup through relay nodes, for a caching resolver's fallback. With a monitor its
// sockets are bound to the default interface.
LookupFunc MakeLookupFunc(types::logger::Logf logf, std::shared_ptr<net::netmon::Monitor> netMon);

// The relay map to use: the built-in map (empty) merged with the stored one.
larkcfg::VARUMap GetVARUMap();

// Remembers path as the cache file and loads the stored map from it.
void SetCachePath(const std::string& path, types::logger::Logf logf);

// Stores m and writes it to the cache file when it changed.
void UpdateCache(const larkcfg::VARUMap& m, types::logger::Logf logf);

// The answer of a relay node: names and their addresses.
using DNSMap = std::map<std::string, std::vector<base::netip::Addr>>;
// Decodes a bootstrap answer: a JSON object of names to arrays of address texts.
base::Result<DNSMap> DecodeDNSMap(std::string_view body);
// Decodes the cache file's relay map.
base::Result<larkcfg::VARUMap> DecodeVARUMap(std::string_view data);

// Forgets the stored map and the cache path. Tests only.
void ResetForTest();

}  // namespace net::dnsfallback
