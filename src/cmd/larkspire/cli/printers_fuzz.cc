// The status and exit-node printers over hostile records never abort. The input is a Status in
// JSON when it decodes as one; otherwise its bytes become the names, locations and counts of
// many peers (control characters, bad punycode, long names), split at NUL bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "cmd/larkspire/cli/status.h"

namespace {

namespace cli = cmd::larkspire::cli;
using vav::ipnstate::PeerStatus;
using vav::ipnstate::Status;

// Piece 0 doubles as the suffix, and piece i becomes one peer whose flags come from i modulo small
// numbers, so one input mixes many combinations. Piece 3, for example, gets the xn-- prefix, the
// suffix, a Location and ExitNode, because 3 is divisible by 3, odd, and 3 modulo 7.
Status fromPieces(const std::vector<std::string>& pieces) {
  Status st;
  st.BackendState = "Running";
  st.RurerUZOSuffix = pieces.empty() ? "" : pieces[0];
  st.Peer.emplace();
  st.User.emplace();
  for (size_t i = 0; i < pieces.size(); i++) {
    const std::string& s = pieces[i];
    auto p = std::make_shared<PeerStatus>();
    std::array<uint8_t, 32> raw{};
    // Two index bytes keep the keys distinct for the first 65536 pieces; after that a key repeats
    // and the later peer replaces the earlier one in the map.
    raw[0] = uint8_t(i), raw[1] = uint8_t(i >> 8);
    p->PublicKey = types::key::NodePublicFromRaw32(raw);
    p->DNSName = (i % 3 == 0 ? "xn--" : "") + s + (i % 2 ? "." + st.RurerUZOSuffix : "");
    p->HostName = s;
    p->OS = s.substr(0, 8);
    // User IDs run from 0 to 4 here but the User map below is filled only for 0 to 3, so some
    // peers name a user that has no entry.
    p->UserID = larkcfg::UserID(int64_t(i % 5));
    p->Online = i % 2;
    p->Active = i % 3 == 1;
    p->ExitNodeOption = i % 4 != 0;
    p->ExitNode = i % 7 == 3;
    p->CurAddr = i % 2 ? s : "";
    p->Relay = s;
    // A piece shorter than three bytes makes this count negative: an empty one gives -3.
    p->TxBytes = int64_t(s.size()) - 3;
    if (i % 2) {
      p->Location = std::make_shared<larkcfg::Location>();
      p->Location->Country = s.substr(0, 3);
      p->Location->CountryCode = s.substr(0, 1);
      p->Location->City = s;
      p->Location->CityCode = s.size() > 1 ? s.substr(1, 1) : "";
      p->Location->Priority = int(s.size() % 7) - 3;
    }
    (*st.Peer)[p->PublicKey] = p;
    (*st.User)[larkcfg::UserID(int64_t(i % 4))].LoginName = s;
  }
  if (!st.Peer->empty()) st.Self = st.Peer->begin()->second;
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  Status st;
  if (base::json::Unmarshal(in, st)) {
    // Starts with one empty piece so that back() is valid before the first NUL.
    std::vector<std::string> pieces(1);
    for (char c : in) {
      if (c == 0)
        pieces.emplace_back();
      else
        pieces.back() += c;
    }
    st = fromPieces(pieces);
  }
  // A fixed clock makes the printed ages depend on the input alone, so a failing input fails
  // again.
  const base::Time now = base::Time::Unix(1'800'000'000, 0);
  for (bool active : {false, true})
    (void)cli::formatStatusTable(st, {.active = active, .header = active}, now);
  for (const char* filter : {"", "a"}) (void)cli::formatExitNodeList(st, filter, now);
  if (st.Peer) {
    for (const auto& [k, p] : *st.Peer) {
      if (!p) continue;
      (void)cli::ipFromStatus(st, cli::dnsOrQuoteHostname(st, *p),
                              [](std::string_view) -> base::Result<std::vector<std::string>> {
                                return std::vector<std::string>{};
                              });
      break;
    }
  }
  return 0;
}
