/*
 * Turns the bus types into text for logs and query parameters, and parses masks and WireGuard
 * states back from text. Name tables indexed by enum value or bit position drive the formatting,
 * so their order has to follow the declarations in the header. Parsing a mask and validating it
 * are separate steps: UnmarshalText accepts any 64-bit number, and ValidateNotifyWatchOpt then
 * judges the combination of bits. Both parsers write their target only on success.
 */
#include "vav/notify.h"

#include <charconv>

#include "base/format.h"

namespace vav {

namespace {

constexpr std::string_view kStateNames[] = {"NoState",          "InUseOtherUser", "NeedsLogin",
                                            "NeedsMachineAuth", "Stopped",        "Starting",
                                            "Running"};

// Names of the mask bits, bit i at index i.
constexpr std::string_view kWatchBitNames[] = {
    "NotifyWatchEngineUpdates",
    "NotifyInitialState",
    "NotifyInitialPrefs",
    "ObsoleteNotifyInitialNetMap",
    "NotifyNoPrivateKeys",
    "NotifyInitialDriveShares",
    "NotifyInitialOutgoingFiles",
    "NotifyInitialHealthState",
    "ObsoleteNotifyRateLimit",
    "NotifyHealthActions",
    "NotifyInitialSuggestedExitNode",
    "NotifyInitialClientVersion",
    "NotifyPeerChanges",
    "NotifyNoNetMap",
    "NotifyInitialStatus",
    "NotifyPeerPatches",
    "NotifyInProcessNoDisconnect",
    "NotifySysPolicyChanges",
    "NotifyPeerWireGuardState",
    "NotifySuspendWhenBehind",
};
// Serves as both the loop bound and the cut between named and unnamed bits in String. With 20
// names, bits 0 to 19 are named; the count must stay below 64 for the shift to be defined.
constexpr size_t kNamedBits = std::size(kWatchBitNames);

// Read in both directions, by String and by UnmarshalText, so changing a name changes the accepted
// input too.
constexpr std::string_view kPeerWGNames[] = {"none", "handshake", "established", "expired"};

const base::Error& kErrRateLimitBit =
    base::Sentinel("the NotifyRateLimit VAV bus subscription bit is no longer supported");
const base::Error& kErrInitialNetMapBit = base::Sentinel(
    "the NotifyInitialNetMap VAV bus subscription bit is no longer supported; seed from "
    "NotifyInitialStatus instead");
const base::Error& kErrSuspendNeedsInitialState =
    base::Sentinel("NotifySuspendWhenBehind requires NotifyInitialState");
const base::Error& kErrSuspendInProcess =
    base::Sentinel("NotifySuspendWhenBehind is incompatible with NotifyInProcessNoDisconnect");

}  // namespace

std::string String(State s) {
  int n = int(s);
  // The sign test comes first because a negative n would become a huge size_t.
  if (n >= 0 && size_t(n) < std::size(kStateNames)) return std::string(kStateNames[n]);
  return base::Sprintf("State(%d)", n);
}

std::string String(NotifyWatchOpt m) {
  uint64_t v = uint64_t(m);
  std::vector<std::string> items;
  for (size_t i = 0; i < kNamedBits; i++) {
    if (v & (uint64_t(1) << i)) items.push_back("vav." + std::string(kWatchBitNames[i]));
  }
  // Clears the named bits: 0x100001 & ~0xfffff leaves 0x100000.
  uint64_t unnamed = v & ~((uint64_t(1) << kNamedBits) - 1);
  // A zero mask also adds an item, so the list is never empty and zero prints as
  // "vav.NotifyWatchOpt(0x0)".
  if (unnamed != 0 || v == 0) items.push_back(base::Sprintf("vav.NotifyWatchOpt(%#x)", unnamed));
  if (items.size() == 1) return items[0];
  std::string out = "(";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += " | ";
    out += items[i];
  }
  return out + ")";
}

void AppendText(std::string& out, NotifyWatchOpt m) { out += std::to_string(uint64_t(m)); }

std::string MarshalText(NotifyWatchOpt m) {
  std::string s;
  AppendText(s, m);
  return s;
}

base::Error UnmarshalText(NotifyWatchOpt& m, std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // from_chars stops at the first non-digit without an error, so "12a" and "0x10" are caught only
  // by comparing end with the end of the text.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::Errorf(
        "strconv.ParseUint: parsing %q: %s", text,
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  }
  m = NotifyWatchOpt(v);
  return nullptr;
}

base::Error ValidateNotifyWatchOpt(NotifyWatchOpt m) {
  // The order decides which error is reported when several apply: a mask with both retired bits
  // gets the rate-limit error.
  if (Has(m, ObsoleteNotifyRateLimit)) return kErrRateLimitBit;
  if (Has(m, ObsoleteNotifyInitialNetMap)) return kErrInitialNetMapBit;
  if (Has(m, NotifySuspendWhenBehind)) {
    if (!Has(m, NotifyInitialState)) return kErrSuspendNeedsInitialState;
    if (Has(m, NotifyInProcessNoDisconnect)) return kErrSuspendInProcess;
  }
  return nullptr;
}

std::string String(PeerWireGuardState s) {
  if (uint8_t(s) < std::size(kPeerWGNames)) return std::string(kPeerWGNames[uint8_t(s)]);
  return base::Sprintf("PeerWireGuardState(%d)", int(s));
}

std::string MarshalText(PeerWireGuardState s) { return String(s); }

base::Error UnmarshalText(PeerWireGuardState& s, std::string_view text) {
  // The match is exact and case-sensitive. The numeric fallback that String prints for values
  // above 3 does not parse back.
  for (size_t i = 0; i < std::size(kPeerWGNames); i++) {
    if (text == kPeerWGNames[i]) {
      s = PeerWireGuardState(i);
      return nullptr;
    }
  }
  return base::Errorf("unknown PeerWireGuardState %q", text);
}

std::string Notify::String() const {
  // Each piece below ends in a space, which the last step relies on. Fields without a piece, such
  // as Version and PeersChanged, do not show up here.
  std::string s = "Notify{";
  if (ErrMessage) s += base::Sprintf("err=%q ", *ErrMessage);
  if (Suspended) s += "Suspended ";
  if (LoginFinished) s += "LoginFinished ";
  if (State) s += "state=" + vav::String(*State) + " ";
  if (Prefs.Valid()) s += Prefs.Pretty() + " ";
  if (SelfChange) s += base::Sprintf("SelfChange(%v) ", SelfChange->StableID);
  if (PeerChangedPatch) s += base::Sprintf("PeerChangedPatch(%d) ", PeerChangedPatch->size());
  if (PeerState && !PeerState->empty()) s += base::Sprintf("PeerState(%d) ", PeerState->size());
  if (Engine) {
    s += base::Sprintf("wg={%d %d %d %d %v} ", Engine->RBytes, Engine->WBytes, Engine->NumLive,
                       Engine->LiveVARUs, Engine->LivePeers);
  }
  if (BrowseToURL) s += "URL=<...> ";
  if (FilesWaiting) s += "FilesWaiting ";
  if (IncomingFiles && !IncomingFiles->empty()) s += "IncomingFiles ";
  if (LocalTCPPort) s += base::Sprintf("tcpport=%v ", *LocalTCPPort);
  if (Health) s += "Health{...} ";
  if (SuggestedExitNode) s += base::Sprintf("SuggestedExitNode=%v ", *SuggestedExitNode);
  // 7 is the length of "Notify{". With no piece added, the last character is that brace, and
  // overwriting it would give "Notify}".
  if (s.size() == 7) return "Notify{}";
  s.back() = '}';
  return s;
}

}  // namespace vav
