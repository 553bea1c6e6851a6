// The backend's network-lock state of the current profile and the rotation tracker that one
// full filtering pass uses.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/defer.h"
#include "base/http/client.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "larkcfg/node.h"
#include "lka/authority.h"
#include "lka/nks.h"
#include "lka/zaded.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "util/httpbody/httpbody.h"
#include "vav/ipnstate/ipnstate.h"
#include "vav/profiles.h"

namespace ipnlocal {

struct lkaState {
  vav::ProfileID profile;
  lka::Authority authority;
  std::unique_ptr<lka::CompactableZaded> storage;
  // The peers the last filtering removed, by node ID; none when absent.
  std::optional<std::map<larkcfg::NodeID, vav::ipnstate::LKAPeer>> filtered;
  // The node keys the last full filtering found superseded by a rotation; deltas refuse them
  // until the next full map.
  std::set<types::key::NodePublic> obsolete;
};

// Tests set this to answer the lock's requests to the coordination server in place of the
// Noise channel; unset, requests go to the server.
extern std::function<base::Result<base::http::Response>(base::http::Request&)> lkaTestTransport;

// The coordination server's lock requests.
struct lkaRemote {
  // One request over the Noise channel: JSON body, its own 60-second deadline, the response
  // decoded from a 200 reply.
  template <class Resp, class Req, class Backend>
  static base::Result<Resp> call(Backend& b, std::string_view path, const Req& req,
                                 int64_t maxBody = 0) {
    auto body = base::json::Marshal(req);
    if (!body) return base::Unexpected(base::Errorf("encoding request: %v", body.error()));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60 * base::Second);
    base::Defer release([&cancel] { cancel(); });
    base::Context reqCtx = maxBody > 0 ? util::httpbody::WithMaxSize(ctx, maxBody) : ctx;
    auto hr = base::http::NewRequestWithString(reqCtx, "GET", "https://unused" + std::string(path),
                                               std::move(*body));
    if (!hr) return base::Unexpected(base::Errorf("req: %w", hr.error()));
    auto res = lkaTestTransport ? lkaTestTransport(*hr) : b.DoNoiseRequest(*hr);
    if (!res) return base::Unexpected(base::Errorf("resp: %w", res.error()));
    auto text = base::io::ReadAll(*res->Body);
    (void)res->Body->Close();
    if (res->StatusCode != 200) {
      return base::Unexpected(
          base::Errorf("request returned (%d): %s", res->StatusCode, text ? *text : std::string()));
    }
    if (!text) return base::Unexpected(base::Errorf("decoding JSON: %w", text.error()));
    Resp out;
    if (base::Error err = base::json::Unmarshal(*text, out)) {
      return base::Unexpected(base::Errorf("decoding JSON: %w", err));
    }
    return out;
  }
};

// Drops from nm the peers whose node keys carry no signature st's authority accepts and those a
// rotation superseded, recording them in st.filtered and the superseded keys in st.obsolete.
// Reports whether the node itself is signed (true when the map has no self node).
bool lkaFilterNetmap(lkaState& st, types::netmap::NetworkMap& nm, const types::logger::Logf& logf);

// The filtered-peer record of a peer node.
vav::ipnstate::LKAPeer lkaStateFromPeer(const larkcfg::NodeView& n);

// Finds, over one filtering pass, the node keys that rotations superseded.
class rotationTracker {
 public:
  explicit rotationTracker(types::logger::Logf logf) : logf_(std::move(logf)) {}

  // Records a peer whose signature the authority accepted: its node key, the rotation key of
  // its own signature (empty when it has none) and what its chain says when it is a rotation.
  void addPeer(const types::key::NodePublic& np, std::span<const uint8_t> rotationKey,
               const std::optional<lka::RotationDetails>& d);
  // The superseded keys: every previous key named by a chain that is bound to it (retired with
  // the rotation key of that peer's own signature), and of the peers whose chains start from one
  // wrapping key all but the one with the longest chain (all of them on a tie).
  std::set<types::key::NodePublic> obsoleteKeys();

 private:
  struct sigRotationDetails {
    types::key::NodePublic np;
    size_t numPrevKeys = 0;
  };
  types::logger::Logf logf_;
  std::set<types::key::NodePublic> obsoleteSet_;
  // The rotation key of each accepted peer's own signature.
  std::map<types::key::NodePublic, std::vector<uint8_t>> ownRotationKey_;
  // What chains claim: a previous key and the rotation key that retired it.
  std::vector<std::pair<types::key::NodePublic, std::vector<uint8_t>>> claims_;
  std::map<std::string, std::vector<sigRotationDetails>> byWrappingPubkey_;
};

}  // namespace ipnlocal
