// The "wakeonlan" feature: wakes sleeping machines on this node's LANs on request of the
// coordination server (control-to-node "POST /wol") or of a permitted peer (peer API
// "/v0/wol") by broadcasting a magic packet per MAC on every interface with an IPv4 address,
// and reports this machine's own wakeable MACs in each fresh Hostinfo (knob LK_WAKE_MAC).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/netip/netip.h"
#include "base/reflect.h"
#include "net/netmon/state.h"

namespace ipnlocal {
class LocalBackend;
class PeerAPIHandler;
}  // namespace ipnlocal

namespace feature::wakeonlan {

// The answer of both wake entry points; empty lists are written as null.
struct WakeResult {
  std::optional<std::vector<std::string>> SentTo;
  std::optional<std::vector<std::string>> Errors;
  LK_RECORD(WakeResult, LK_FIELD(SentTo), LK_FIELD(Errors));
};

// A hardware address in colon or hyphen pairs or dotted groups of four hex digits, of 6, 8 or
// 20 bytes.
base::Result<std::vector<uint8_t>> ParseMAC(std::string_view s);
// Lower-case hex pairs separated by colons.
std::string FormatMAC(std::span<const uint8_t> mac);

// Whether a MAC may be reported: 6 bytes, not 02:42:..., not of a virtual machine's OUI.
bool keepMAC(std::string_view ifName, std::span<const uint8_t> mac);

// The MACs to report for the knob value v, with ifs listing this machine's interfaces and logf
// taking the "invalid MAC" line.
std::vector<std::string> WoLMACsFor(
    std::string_view v, const std::function<base::Result<net::netmon::InterfaceList>()>& ifs,
    const std::function<void(std::string)>& logf);
// WoLMACsFor with the knob's value, the OS interface list and the default logger.
std::vector<std::string> getWoLMACs();

// Sends one magic packet for mac from local to 255.255.255.255:0.
using Sender = std::function<base::Error(std::span<const uint8_t> mac, base::netip::Addr local)>;
// The real sender (a raw socket per packet); tests replace it.
Sender& SenderForTest();

// Broadcasts mac on every interface of st with a non-loopback IPv4 address, adding to res.
void broadcast(const net::netmon::State& st, std::span<const uint8_t> mac, WakeResult& res);

// The entry points; st is the network monitor's snapshot (null when there is none).
void serveC2NWoL(const net::netmon::State* st, base::http::ResponseWriter& w,
                 base::http::Request& r);
void servePeerAPIWoL(bool allowed, const net::netmon::State* st, base::http::ResponseWriter& w,
                     base::http::Request& r);

void handleC2NWoL(ipnlocal::LocalBackend& b, base::http::ResponseWriter& w, base::http::Request& r);
void handlePeerAPIWakeOnLAN(ipnlocal::PeerAPIHandler& h, base::http::ResponseWriter& w,
                            base::http::Request& r);
bool canWakeOnLAN(ipnlocal::PeerAPIHandler& h);

}  // namespace feature::wakeonlan
