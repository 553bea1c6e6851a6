// The peer-relay client of the magic socket.
//
// The relay manager keeps the candidate relay servers, asks them to allocate relay endpoints for
// a peer when the peer's endpoint wants peer-relay paths, tells the peer about them, and binds to
// them. All its state belongs to one run loop that exists only while there is allocation or
// handshake work; every entry operation hands one event to the run loop and returns once it has
// been taken, starting the run loop when none runs. Callers may hold the socket's or an
// endpoint's lock while they hand in: the run loop never waits for either, and does what needs
// them (sends, calls into endpoints) on tasks of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "disco/disco.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "wgengine/magicsock/endpoint.h"

namespace wgengine::magicsock {

// A node that may serve as this node's peer relay.
struct candidatePeerRelay {
  types::key::NodePublic nodeKey;
  types::key::DiscoPublic discoKey;
  uint16_t varuHomeRegionID = 0;  // the server's home VARU region

  // Both keys are non-zero.
  bool isValid() const { return !nodeKey.IsZero() && !discoKey.IsZero(); }
  friend bool operator==(const candidatePeerRelay&, const candidatePeerRelay&) = default;
};

// The disco state of a relay server with an active bind handshake: what the magic socket seals
// binds and answers with, and opens the server's control packets with.
struct relayDiscoInfo {
  types::key::DiscoPublic discoKey;   // the server's
  std::string discoShort;             // its short form
  types::key::DiscoShared sharedKey;  // this node's disco private key with the server's key
};

class relayManager {
 public:
  // A relay manager of host c (which outlives it).
  explicit relayManager(EndpointHost* c);
  // Waits for the manager's tasks (see wait).
  ~relayManager();
  relayManager(const relayManager&) = delete;
  relayManager& operator=(const relayManager&) = delete;

  // --- Entry operations; each returns once the run loop took the event.
  // Allocates relay endpoints for ep on every server (ignored while ep has work).
  void startUDPRelayPathDiscoveryFor(std::shared_ptr<endpoint> ep, const addrQuality& lastBest,
                                     bool lastBestIsTrusted);
  // Cancels and reaps all work of ep.
  void stopWork(std::shared_ptr<endpoint> ep);
  // Replaces the candidate set; nullopt empties it.
  void handleRelayServersSet(std::optional<std::vector<candidatePeerRelay>> servers);
  // Adds or replaces one candidate by node key.
  void handleRelayServerUpsert(const candidatePeerRelay& server);
  // Removes the candidate with that node key.
  void handleRelayServerRemove(const types::key::NodePublic& nodeKey);
  // A copy of the candidate set.
  std::vector<candidatePeerRelay> getServers();
  // A server's home VARU region changed.
  void handleVARUHomeChange(const types::key::NodePublic& nodeKey, uint16_t regionID);
  // A peer's relay endpoint offer.
  void handleCallMeMaybeVia(std::shared_ptr<endpoint> ep, const addrQuality& lastBest,
                            bool lastBestIsTrusted, const disco::CallMeMaybeVia& m);
  // A disco message from a relay server or a relayed peer: an allocation response, a challenge,
  // a relayed ping or pong. relayServerNodeKey is the sender's node key for allocation
  // responses, zero otherwise; src carries the VNI the message came through.
  void handleRxDiscoMsg(const disco::Message& m, const types::key::NodePublic& relayServerNodeKey,
                        const types::key::DiscoPublic& sender, const epAddr& src);

  // --- Direct reads.
  // The disco state of a relay server while a handshake with it is active; null otherwise.
  std::shared_ptr<const relayDiscoInfo> discoInfo(const types::key::DiscoPublic& serverDisco);
  // Whether the candidate set is non-empty.
  bool hasPeerRelayServers() const;

  // Waits until every task the relay manager started has ended. Work ends on its own timers or
  // when stopped (stopWork), so the owner stops all endpoints' work first.
  void wait();

  // Test seam: the last generations given out, so a test can reach the wrap.
  void setGenerationsForTest(uint32_t alloc, uint32_t handshake);

  struct state;

 private:
  std::shared_ptr<state> s_;
};

}  // namespace wgengine::magicsock
