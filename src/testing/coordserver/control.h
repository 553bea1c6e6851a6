// The coordination service inside the channel: registration with auth keys or a login URL, and
// map responses (full, then streamed deltas and keep-alives) built from the registered nodes.
// It serves the HTTP/2 requests of Server, which tells it each request's machine key.
//
//   Control ctl;
//   Server srv({.Inner = ctl.Handler()});
//   ctl.SetPeerOf([&](auto addr) { return srv.PeerOf(addr); });
//   std::string key = ctl.CreateAuthKey();  // nodes log in with it
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/http/handler.h"
#include "base/time.h"
#include "larkcfg/filter.h"
#include "larkcfg/map.h"
#include "larkcfg/node.h"
#include "larkcfg/register.h"
#include "testing/coordserver/audit_log.h"
#include "testing/coordserver/lka.h"
#include "types/key/machine.h"
#include "types/key/node.h"

namespace testing::coordserver {

// One machine as the server knows it, and what it last sent.
struct NodeRecord {
  // Map requests kept in mapRequests.
  static constexpr size_t kMapRequestsKept = 16;

  larkcfg::Node node;
  bool authorized = false;
  larkcfg::RegisterRequest lastRegister;
  // The last kMapRequestsKept map requests, oldest first: a stream's request stays visible
  // behind the lite updates that follow it.
  std::deque<larkcfg::MapRequest> mapRequests;
  bool loggedOut = false;
  // The last body sent to each of the small request paths ("/machine/set-dns", ...).
  std::map<std::string, std::string> small;
  // The relay map last pushed to this node; its full maps carry it in place of the server's.
  std::optional<larkcfg::VARUMap> varuMap;
  // The DNS configuration last pushed to this node; its full maps carry it in place of the
  // server's own.
  std::optional<larkcfg::DNSConfig> dnsConfig;
  // The map fan-out of this node: when it joined under its current node key (registered with
  // it, or authorized), and when each other node's map stream first carried it since, by that
  // node's ID.
  base::Time joinedAt;
  std::map<larkcfg::NodeID, base::Time> carriedTo;
  // The check of the last map request's attestation signature (VerifyAttestation).
  std::string attestation;
  // Every route the node advertises is approved (subnet routes too, not only exit routes).
  bool approveRoutes = false;

  // The newest map request (an empty one before the first).
  const larkcfg::MapRequest& lastMap() const;
};

class Control {
 public:
  Control();
  ~Control();

  // The handler for the channel's HTTP/2 requests.
  base::http::Handler Handler();
  // Tells the handler which machine sent a request, by its remote address.
  void SetPeerOf(std::function<types::key::MachinePublic(std::string_view)> peerOf);

  // A fresh auth key that registers any node, as the user of that login name (made on first
  // use); empty names the default user, kDefaultLogin.
  std::string CreateAuthKey(std::string_view user = {});
  // Completes the login of the node waiting on url (an AuthURL the server gave out), as the user
  // of that login name (the default user when empty).
  bool ApproveURL(std::string_view url, std::string_view user = {});
  // The users known so far, by ID; the default user is always the first.
  std::vector<larkcfg::UserProfile> Users() const;
  // Sets the key expiry of the node with machine key m; streams get the change.
  bool ExpireNode(const types::key::MachinePublic& m, base::Time expiry);
  // Replaces the node capabilities of the node with machine key m; streams get the change.
  bool SetNodeCapMap(const types::key::MachinePublic& m, larkcfg::NodeCapMap caps);
  // Approves every route the node advertises, now and from then on; false for an unknown node.
  bool ApproveRoutes(const types::key::MachinePublic& m);
  // Replaces the tags of the node with machine key m (none when empty); streams get the change.
  bool SetNodeTags(const types::key::MachinePublic& m, std::vector<std::string> tags);
  // Forgets a node; the others' streams drop it.
  bool RemoveNode(const types::key::MachinePublic& m);
  // Answers register and map requests with code and "Retry-After: seconds" while code != 0.
  void SetUnavailable(int code, int retryAfterSeconds);
  // Replaces the packet filter every node gets; streams carry the change.
  void SetPacketFilter(std::vector<larkcfg::FilterRule> rules);
  // Queues a ping request, in a message of its own, like PushMessage.
  bool PushPing(const types::key::MachinePublic& m, larkcfg::PingRequest ping);
  // The login URLs handed out and not yet approved.
  std::vector<std::string> PendingURLs() const;
  // Queues a map message of the caller's (PopBrowserURL, ControlDialPlan, Debug, Health, ...)
  // for the stream of the node key the machine has registered now, sent as it is; a stream of
  // the machine's earlier node key never takes it. A relay map in msg is kept: the node's later
  // full maps carry it.
  bool PushMessage(const types::key::MachinePublic& m, larkcfg::MapResponse msg);
  // The records of all known nodes.
  std::vector<NodeRecord> Nodes() const;

  // ---- audit ----
  // The audit transactions received, and their refusal switch (audit_log.h).
  AuditLog& Audit() { return audit_; }

  // ---- c2n: control-to-node pings ----
  // Sends the node a control-to-node ping carrying request (an HTTP/1 request in wire form) and
  // waits up to timeout for its answer: the HTTP/1.1 message the node posted back. Fails for an
  // unknown node ("no such node") or when no answer came in time.
  base::Result<std::string> C2NPing(const types::key::MachinePublic& m, std::string request,
                                    base::Duration timeout);

  // ---- faults: restarts and the relay map ----
  // Everything a restarted server needs to know its nodes again (nodes, auth keys, the packet
  // filter and relay map), as JSON; Restore reads it back into a fresh server.
  std::string Snapshot() const;
  base::Error Restore(std::string_view json);
  // Grows with every change Snapshot would show.
  uint64_t SnapshotVersion() const;
  // Sets the relay map that every full map carries; open streams get it at once.
  void SetVARUMap(larkcfg::VARUMap m);

  // ---- lka: the network lock (lka.cc) ----
  // The lies the lock's requests and the maps tell from now on; streams get the change.
  void SetLKALies(LKALies lies);
  // The head's text ("" before the lock was set up), and whether the lock is on.
  std::string LKAHead() const;
  bool LKAEnabled() const;

  // The default user: ID 1, its login name and display name.
  static constexpr std::string_view kDefaultLogin = "test@example.com";
  static constexpr std::string_view kDefaultDisplayName = "Test User";
  // The mesh domain of every node's name.
  static constexpr std::string_view kDomain = "test.example";

  // Whether full maps carry the server's DNS configuration (mesh DNS on, the mesh domain as
  // search domain) to nodes that had none pushed.
  bool DefaultDNS = true;
  // challtestsrv's management URL ("http://ip:port"): set-dns requests of type TXT are published
  // there (POST /set-txt) before they are answered, so an ACME CA that asks it sees them. Empty:
  // set-dns is only recorded.
  void SetChallTestSrv(std::string url);
  // How often a streaming map session sends a keep-alive.
  base::Duration KeepAliveInterval = 60 * base::Second;
  // How long a register request with Followup waits for approval.
  base::Duration FollowupWait = 10 * base::Second;

 private:
  // Publishes a set-dns request's TXT record through challtestsrv, when one is named.
  base::Error PublishTXT(std::string_view body);
  void ServeRegister(base::http::ResponseWriter& w, base::http::Request& r,
                     const types::key::MachinePublic& m, const larkcfg::RegisterRequest& req);
  void ServeMap(base::http::ResponseWriter& w, base::http::Request& r,
                const types::key::MachinePublic& m, const larkcfg::MapRequest& req);
  NodeRecord& AddNodeLocked(const types::key::MachinePublic& m,
                            const larkcfg::RegisterRequest& req);
  // Gives the record the node of its key's ID: ID, stable ID and addresses.
  static void SetNodeIdentity(NodeRecord& rec, int64_t id);
  // Takes the node's new host info, and approves the exit-node routes (0.0.0.0/0, ::/0) it
  // advertises: its AllowedIPs become its addresses and those routes.
  static void SetHostinfo(NodeRecord& rec, const larkcfg::Hostinfo& hi);
  // Whether machine m registered node key k before, and k was authorized when m left it.
  bool LeftAuthorizedLocked(const types::key::MachinePublic& m,
                            const types::key::NodePublic& k) const;
  larkcfg::MapResponse FullMapLocked(const types::key::MachinePublic& self) const;
  // Starts a node's fan-out afresh: its peers have yet to learn of it as it is now.
  static void JoinedLocked(NodeRecord& rec);
  // Notes that the map stream of node `by` has sent these peers (as the message had them).
  void NoteCarried(larkcfg::NodeID by,
                   const std::optional<std::vector<std::optional<larkcfg::Node>>>& peers);
  // PushMessage with mu_ held.
  bool PushLocked(const types::key::MachinePublic& m, larkcfg::MapResponse msg);

  std::function<types::key::MachinePublic(std::string_view)> peerOf_;

  mutable std::mutex mu_;  // guards everything below
  std::string challTestSrv_;
  std::condition_variable changed_;  // signalled on every change of nodes_ or pending_
  uint64_t version_ = 0;             // grows with every change of nodes_
  bool closing_ = false;
  std::set<std::string, std::less<>> authKeys_;
  // ---- users ----
  // The user of a login name, made on first use (the default user at start); under mu_.
  larkcfg::UserID UserLocked(std::string_view login);
  // The user each auth key logs in as (absent: the default user).
  std::map<std::string, larkcfg::UserID, std::less<>> keyUsers_;
  std::map<larkcfg::UserID, larkcfg::UserProfile> users_;
  std::map<std::string, types::key::MachinePublic, std::less<>> pending_;  // AuthURL -> machine
  std::map<types::key::MachinePublic, NodeRecord> nodes_;
  // Every node key a machine has registered, and the node it is: each login (a profile of the
  // machine, maybe another user's) is a node with its own ID and addresses, which a rotation to
  // a new key keeps. A machine's record holds the key it registered last; the keys it left keep
  // whether they were authorized, so that switching back needs no new login.
  struct KeyIdentity {
    types::key::MachinePublic machine;
    int64_t id = 0;
    bool authorized = false;
    larkcfg::UserID user{1};
  };
  std::map<types::key::NodePublic, KeyIdentity> keys_;
  int64_t nextID_ = 1;
  std::optional<std::vector<larkcfg::FilterRule>> filter_;  // absent: allow all (none sent)
  uint64_t filterVersion_ = 0;
  // Messages waiting for a map stream, by the node key they were queued for.
  std::map<types::key::NodePublic, std::vector<larkcfg::MapResponse>> pushes_;
  int unavailableCode_ = 0, retryAfter_ = 0;

  // ---- c2n: control-to-node pings ----
  // Stores the answer the node m posted to the ping path; 404 for a path no ping gave out.
  void ServeC2NAnswer(base::http::ResponseWriter& w, const types::key::MachinePublic& m,
                      const std::string& path, std::string body);
  // The ping paths given out, by path, with the node each went to and its answer once posted.
  struct c2nWait {
    types::key::MachinePublic machine;
    std::optional<std::string> answer;
  };
  std::map<std::string, c2nWait, std::less<>> c2n_;
  uint64_t nextC2N_ = 1;

  // ---- mesh: peers' Online from the nodes' open map streams ----
  // Counts a stream of m closed; the last marks m offline and stamps LastSeen.
  void StreamClosed(const types::key::MachinePublic& m);
  // Open map streams per machine (under mu_): the first marks the node online.
  std::map<types::key::MachinePublic, int> streams_;
  // ---- faults: restarts and the relay map ----
  std::optional<larkcfg::VARUMap> varuMap_;  // sent in every full map when set
  uint64_t savedVersion_ = 0;                // grows with auth keys, filter and relay map

  // ---- audit ----
  AuditLog audit_;  // its own lock; never taken with mu_ held

  // ---- lka: the network lock (lka.cc) ----
  // Serves the eight /machine/lka/ requests: a GET carrying a JSON body.
  void ServeLKA(base::http::ResponseWriter& w, const types::key::MachinePublic& m,
                std::string_view path, const std::string& body);
  // Keeps the signature a node registered its key with.
  void NoteNodeKeySignatureLocked(const types::key::NodePublic& k,
                                  const types::lkatype::MarshaledSignature& sig);
  // Gives a map the lock's state and its nodes their signatures (as the lies have them).
  void FillLKALocked(larkcfg::MapResponse& resp) const;
  // Adds to a delta the peers that the lies send again in every delta.
  void ResendLKALocked(const types::key::MachinePublic& self, larkcfg::MapResponse& delta) const;
  LKAServerState lka_;  // under mu_
};

// Frames one map response as the stream carries it: a 4-byte little-endian length, then the
// JSON, zstd-compressed when compress is set.
std::string FrameMapResponse(const larkcfg::MapResponse& resp, bool compress);

}  // namespace testing::coordserver
