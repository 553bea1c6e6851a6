/*
 * Sends Wake-on-LAN packets on request and reports this machine's own wakeable MAC addresses in
 * Hostinfo. Two HTTP routes, one for C2N and one for peers, parse the MACs, take a snapshot of the
 * interface state and hand both to broadcast, which collects successes and errors in a WakeResult.
 * The serve functions take the snapshot as a plain pointer, and their handle wrappers keep it
 * alive during the call. Registration at static initialization connects the routes and the
 * Hostinfo hook.
 */
#include "feature/wakeonlan/wakeonlan.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/http/handler.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "hostinfo/hostinfo.h"
#include "larkcfg/capmap.h"
#include "larkcfg/hostinfo.h"
#include "larkcfg/peercap/peercap.h"
#include "lkd/lkd.h"
#include "net/netmon/netmon.h"
#include "util/clientmetric/clientmetric.h"
#include "vav/ipnlocal/c2n.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/peerapi.h"
#include "winapi/wol.h"

namespace feature::wakeonlan {

namespace {

const base::Error& kBadMAC = base::Sentinel("wol: bad MAC address");

// Returns -1 for a non-hex character, which ReadHex detects by sign.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads n hex digits of s at i into out, big-endian byte pairs.
bool ReadHex(std::string_view s, size_t i, size_t n, std::vector<uint8_t>& out) {
  // n must be even, as digits are read in pairs. On a bad digit, out keeps the bytes already
  // added, so callers must drop it.
  if (i + n > s.size()) return false;
  for (size_t k = 0; k < n; k += 2) {
    int hi = HexVal(s[i + k]), lo = HexVal(s[i + k + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return true;
}

// Three-byte address prefixes; keepMAC rejects an address that starts with one of them.
constexpr std::array<std::array<uint8_t, 3>, 11> kIgnoredOUIs = {{
    {0x00, 0x15, 0x5d},
    {0x00, 0x50, 0x56},
    {0x00, 0x1c, 0x14},
    {0x00, 0x05, 0x69},
    {0x00, 0x0c, 0x29},
    {0x00, 0x1c, 0x42},
    {0x08, 0x00, 0x27},
    {0x00, 0x21, 0xf6},
    {0x00, 0x14, 0x4f},
    {0x00, 0x0f, 0x4b},
    {0x52, 0x54, 0x00},
}};

void WriteResult(base::http::ResponseWriter& w, const WakeResult& res) {
  // Encoding comes before any header is written, so a failure can still be answered with status
  // 500.
  base::Result<std::string> js = base::json::Marshal(res);
  if (!js) return base::http::Error(w, js.error().String(), 500);
  *js += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.WriteString(*js);
}

// The list comes into being with its first entry, so callers must check that it exists before
// sorting it.
void Append(std::optional<std::vector<std::string>>& l, std::string s) {
  if (!l) l.emplace();
  l->push_back(std::move(s));
}

// The returned pointer is owned by keep and is valid only as long as the caller holds keep. Null
// means there is no system, no monitor or no state yet.
const net::netmon::State* SnapshotOf(ipnlocal::LocalBackend& b, net::netmon::StatePtr& keep) {
  lkd::System* sys = b.Sys();
  if (sys == nullptr) return nullptr;
  auto mon = sys->NetMon.GetOK();
  if (!mon || !*mon) return nullptr;
  keep = (*mon)->InterfaceState();
  return keep.get();
}

util::clientmetric::Metric* const metricPeerAPIWoL = util::clientmetric::NewCounter("peerapi_wol");

const envknob::Knob<std::string> kWakeMAC = envknob::RegisterString("LK_WAKE_MAC");

}  // namespace

// Accepts addresses of 6, 8 or 20 bytes, as pairs split by ':' or '-' or as four-digit groups
// split by '.'.
base::Result<std::vector<uint8_t>> ParseMAC(std::string_view s) {
  auto bad = [&] { return base::Unexpected(base::Errorf("address %s: invalid MAC address", s)); };
  std::vector<uint8_t> out;
  // 14 is the length of the shortest accepted form, "0011.2233.4455"; the check also keeps the
  // reads of s[2] and s[4] in range.
  if (s.size() < 14) return bad();
  if (s[2] == ':' || s[2] == '-') {
    if ((s.size() + 1) % 3 != 0) return bad();
    // Each byte takes three characters except the last, which has no separator: 17 characters give
    // 18 / 3 = 6 bytes.
    const size_t n = (s.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return bad();
    const char sep = s[2];
    for (size_t i = 0; i < n; ++i) {
      if (!ReadHex(s, 3 * i, 2, out)) return bad();
      // Separators may not be mixed; each must equal the first one.
      if (i + 1 < n && s[3 * i + 2] != sep) return bad();
    }
  } else if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return bad();
    // Each group of five characters holds two bytes: 14 characters give 2 * 15 / 5 = 6.
    const size_t n = 2 * (s.size() + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return bad();
    for (size_t i = 0; i < n / 2; ++i) {
      if (!ReadHex(s, 5 * i, 4, out)) return bad();
      if (i + 1 < n / 2 && s[5 * i + 4] != '.') return bad();
    }
  } else {
    return bad();
  }
  return out;
}

std::string FormatMAC(std::span<const uint8_t> mac) {
  std::string s;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) s += ':';
    s += base::kHexDigits[mac[i] >> 4];
    s += base::kHexDigits[mac[i] & 0xf];
  }
  return s;
}

// The interface name plays no part. The size test must come first, because the later tests read up
// to three bytes.
bool keepMAC(std::string_view, std::span<const uint8_t> mac) {
  if (mac.size() != 6) return false;
  if (mac[0] == 0x02 && mac[1] == 0x42) return false;
  for (const auto& oui : kIgnoredOUIs) {
    if (std::equal(oui.begin(), oui.end(), mac.begin())) return false;
  }
  return true;
}

// An empty value, "false" or "off" yields nothing, "auto" picks from the interfaces, and anything
// else must be a MAC. A failed interface listing also yields nothing, without a log line.
std::vector<std::string> WoLMACsFor(
    std::string_view v, const std::function<base::Result<net::netmon::InterfaceList>()>& ifs,
    const std::function<void(std::string)>& logf) {
  if (v.empty() || v == "false" || v == "off") return {};
  if (v == "auto") {
    std::vector<std::string> out;
    base::Result<net::netmon::InterfaceList> list = ifs();
    if (!list) return {};
    constexpr uint32_t kWant =
        net::netmon::FlagUp | net::netmon::FlagBroadcast | net::netmon::FlagRunning;
    for (const net::netmon::Interface& i : *list) {
      if (!i.OS) continue;
      const uint32_t f = i.OS->Flags;
      // All three wanted flags must be set together, and loopback must be clear.
      if ((f & kWant) != kWant || (f & net::netmon::FlagLoopback)) continue;
      if (!keepMAC(i.OS->Name, i.OS->HardwareAddr)) continue;
      out.push_back(FormatMAC(i.OS->HardwareAddr));
      // The automatic list stops at ten addresses, in the order the interfaces were listed.
      if (out.size() == 10) break;
    }
    return out;
  }
  base::Result<std::vector<uint8_t>> mac = ParseMAC(v);
  if (!mac) {
    logf(base::Sprintf("invalid MAC %q", v));
    return {};
  }
  // An explicit address skips keepMAC, so it may be one that "auto" would reject. Formatting it
  // again turns '-' and '.' forms into colons.
  return {FormatMAC(*mac)};
}

std::vector<std::string> getWoLMACs() {
  return WoLMACsFor(kWakeMAC(), net::netmon::GetInterfaceList,
                    [](std::string line) { net::netmon::DefaultLogf()("%s", line); });
}

// Returns a reference to the one sender that broadcast uses, so assigning to it replaces real
// sending for the whole process.
Sender& SenderForTest() {
  static Sender s = [](std::span<const uint8_t> mac, base::netip::Addr local) -> base::Error {
    return winapi::SendMagicPacket(
        mac, local, base::netip::AddrPortFrom(base::netip::AddrFrom4({255, 255, 255, 255}), 0));
  };
  return s;
}

// Tries each interface once, using its first non-loopback IPv4 address; Unmap lets an IPv4-mapped
// IPv6 address count too. Interfaces without one are skipped silently.
void broadcast(const net::netmon::State& st, std::span<const uint8_t> mac, WakeResult& res) {
  for (const auto& [name, prefixes] : st.InterfaceIPs) {
    auto it = std::find_if(prefixes.begin(), prefixes.end(), [](const base::netip::Prefix& p) {
      base::netip::Addr a = p.Addr().Unmap();
      return a.Is4() && !a.IsLoopback();
    });
    if (it == prefixes.end()) continue;
    // The size is checked per usable interface, so an 8-byte MAC with two such interfaces adds two
    // errors and sends nothing.
    if (mac.size() != 6) {
      Append(res.Errors, kBadMAC.String());
      continue;
    }
    // A failed send is recorded and the loop goes on to the next interface.
    if (base::Error err = SenderForTest()(mac, it->Addr().Unmap())) {
      Append(res.Errors, err.String());
    } else {
      Append(res.SentTo, name);
    }
  }
}

void serveC2NWoL(const net::netmon::State* st, base::http::ResponseWriter& w,
                 base::http::Request& r) {
  base::http::Values form = ipnlocal::C2NForm(r);
  std::vector<std::vector<uint8_t>> macs;
  // Every MAC is parsed before any packet goes out, so one bad value rejects the whole request
  // with nothing sent.
  for (const std::string& v : form.List("mac")) {
    base::Result<std::vector<uint8_t>> mac = ParseMAC(v);
    if (!mac) {
      return base::http::Error(w, "bad 'mac' param", 400);
    }
    macs.push_back(std::move(*mac));
  }
  WakeResult res;
  // Missing state is reported here inside a 200 result, while the peer route answers it with 500.
  if (st == nullptr) {
    res.Errors = std::vector<std::string>{"no interface state"};
    return WriteResult(w, res);
  }
  for (const auto& mac : macs) broadcast(*st, mac, res);
  // With several MACs, an interface name appears once for each successful send.
  if (res.SentTo) std::sort(res.SentTo->begin(), res.SentTo->end());
  WriteResult(w, res);
}

void servePeerAPIWoL(bool allowed, const net::netmon::State* st, base::http::ResponseWriter& w,
                     base::http::Request& r) {
  // Counted before the checks, so refused requests are included.
  metricPeerAPIWoL->Add(1);
  if (!allowed) return base::http::Error(w, "no WoL access", 403);
  if (r.Method != "POST") return base::http::Error(w, "bad method", 405);
  const std::string text = ipnlocal::C2NForm(r).Get("mac");
  if (text.empty()) return base::http::Error(w, "missing 'mac' param", 400);
  base::Result<std::vector<uint8_t>> mac = ParseMAC(text);
  if (!mac) return base::http::Error(w, "bad 'mac' param", 400);
  if (st == nullptr) return base::http::Error(w, "failed to get interfaces state", 500);
  WakeResult res;
  broadcast(*st, *mac, res);
  if (res.SentTo) std::sort(res.SentTo->begin(), res.SentTo->end());
  WriteResult(w, res);
}

void handleC2NWoL(ipnlocal::LocalBackend& b, base::http::ResponseWriter& w,
                  base::http::Request& r) {
  net::netmon::StatePtr keep;
  serveC2NWoL(SnapshotOf(b, keep), w, r);
}

// A peer marked UnsignedPeerAPIOnly is refused first, even if it would pass one of the later
// tests.
bool canWakeOnLAN(ipnlocal::PeerAPIHandler& h) {
  if (h.Peer().Valid() && h.Peer().UnsignedPeerAPIOnly()) return false;
  if (h.IsSelfUntagged()) return true;
  return larkcfg::HasCapability(h.PeerCaps(), larkcfg::peercap::kWakeOnLan);
}

void handlePeerAPIWakeOnLAN(ipnlocal::PeerAPIHandler& h, base::http::ResponseWriter& w,
                            base::http::Request& r) {
  const bool allowed = canWakeOnLAN(h);
  net::netmon::StatePtr keep;
  // A disallowed caller costs no snapshot. Its null state is never mistaken for a missing one,
  // because servePeerAPIWoL answers 403 first.
  const net::netmon::State* st = allowed ? SnapshotOf(h.LocalBackend(), keep) : nullptr;
  servePeerAPIWoL(allowed, st, w, r);
}

namespace {

[[maybe_unused]] const bool kRegistered = [] {
  if (!feature::Register("wakeonlan")) return false;
  ipnlocal::RegisterC2N("POST /wol", handleC2NWoL);
  ipnlocal::RegisterPeerAPIHandler("/v0/wol", handlePeerAPIWakeOnLAN);
  hostinfo::RegisterHostinfoNewHook([](larkcfg::Hostinfo& hi) {
    std::vector<std::string> macs = getWoLMACs();
    if (macs.empty()) {
      // With no addresses the field is left unset rather than holding an empty list.
      hi.WoLMACs.reset();
    } else {
      hi.WoLMACs = std::move(macs);
    }
  });
  return true;
}();

}  // namespace

}  // namespace feature::wakeonlan
