// The backend's network-drive glue over the unit-test drive server: share edits and their
// notifications, the remotes offered to the local view and when they are available, the peer
// API's "/v0/drive" refusals and access lines, and the client transport's access lines against
// a real HTTP server.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/errno.h"
#include "base/http/server.h"
#include "drive/drive.h"
#include "larkcfg/peercap/peercap.h"
#include "tempfork/httprec/httprec.h"
#include "vav/ipnlocal/bus_watcher_test.h"
#include "vav/ipnlocal/drive.h"
#include "vav/ipnlocal/drive_server_test.h"
#include "vav/ipnlocal/node_backend.h"
#include "vav/ipnlocal/peer_caps_test_util.h"
#include "vav/ipnlocal/peerapi.h"
#include "vav/ipnlocal/serve_fixture_test.h"

namespace ipnlocal {

// Runs a real LocalBackend inside DriveNode, which registers the test file systems, builds the
// backend, saves signed-in preferences and then feeds it network maps with capabilities, peers and
// grants. The tests act through share edits, the remote source, the peer API handler or the client
// transport. They check what comes out in the state the test server recorded, in the messages a
// BusWatcher collected and in the log lines. SetMap has to come before the calls that depend on
// capabilities, and a watcher is opened only after the set-up whose messages must not be counted.
// DriveTestPeer reaches the backend's private members, so that one test can stall a notification.
struct DriveTestPeer {
  // Returns the mutex itself, not a guard, so the caller chooses how long notifications stay
  // blocked.
  static base::Mutex& NotifyMu(LocalBackend& b) { return b.lastNotifiedDriveSharesMu_; }
  // Takes mu_ for the call, as the Locked callee expects. One test calls this while its own thread
  // holds NotifyMu, so the callee must leave the sending to another thread; waiting for that mutex
  // here would deadlock.
  static void AfterNetMap(LocalBackend& b) {
    std::lock_guard lk(b.mu_);
    b.driveNotifyCurrentSharesLocked();
  }
};

namespace {

using testutil::MakeNode;

// Flattens each share to "name=path" so that whole lists compare in one expectation with readable
// failures. As and BookmarkData are left out, so a test that cares about them has to check them
// itself.
std::vector<std::string> Names(const std::vector<vav::Share>& ss) {
  std::vector<std::string> out;
  for (const auto& s : ss) out.push_back(s.Name + "=" + s.Path);
  return out;
}

// Copies the node out of MakeNode because the fields have to be changed before the view is made.
// The name follows the id, so id 2 gives "peer2", which the remotes test uses to get the id back.
// With peerAPI false no service is set here, which is how a peer becomes "PeerAPI unreachable".
larkcfg::NodeView Peer(int id, bool online, bool peerAPI) {
  auto n = std::make_shared<larkcfg::Node>(*MakeNode({.id = id}).get());
  n->ComputedName = "peer" + std::to_string(id);
  n->Online = online;
  if (peerAPI) {
    larkcfg::Hostinfo hi;
    hi.Services = std::vector<larkcfg::Service>{{"peerapi4", 40000, ""}};
    n->Hostinfo = larkcfg::HostinfoView(std::make_shared<larkcfg::Hostinfo>(hi));
  }
  return larkcfg::NodeView(n);
}

// A logged-in backend, with the test drive server and local view when asked for.
struct DriveNode {
  coretest::Node n;
  // Created even when withDrive is false, so Served can still be called; the list is then empty
  // because the backend never got this server.
  std::shared_ptr<testutil::TestDriveServer> server = std::make_shared<testutil::TestDriveServer>();
  std::shared_ptr<testutil::TestLocalDrive> local = std::make_shared<testutil::TestLocalDrive>();

  // The file systems have to be in n.sys before Build, since the backend installs itself as the
  // local view's remote source while it is being built.
  explicit DriveNode(bool withDrive = true) {
    if (withDrive) {
      n.sys->Set(server);
      n.sys->Set(local);
    }
    // EXPECT rather than ASSERT: a fatal assertion returns from the function and cannot be used in
    // a constructor.
    EXPECT_EQ(n.Build(), nullptr) << n.logs.All();
    auto persist = std::make_shared<types::persist::Persist>();
    persist->PrivateNodeKey = types::key::NewNode();
    persist->NodeID = larkcfg::StableNodeID("stable1");
    persist->UserProfile.ID = larkcfg::UserID(7);
    auto p = vav::NewPrefs();
    p->Persist = persist;
    ServeTestPeer::SavePrefs(*n.b, p->View(), servetest::TestNetwork());
  }
  // A map whose self node holds caps; peers as given; grants[peer id] = (capability, values).
  void SetMap(std::vector<std::string> caps, std::vector<larkcfg::NodeView> peers,
              std::map<int, std::pair<std::string, std::vector<std::string>>> grants = {}) {
    // The self node has id 1, so peers in these tests start at 2.
    auto self = std::make_shared<larkcfg::Node>(*MakeNode({.id = 1}).get());
    // Each capability is present with no values; presence alone is what the backend is asked about
    // here.
    for (const auto& c : caps) self->CapMap.emplace(c, std::nullopt);
    auto nm = testutil::Map(larkcfg::NodeView(self), peers);
    nm->Domain = "net.example";
    n.b->SetNetMap(nm);
    std::vector<testutil::PeerCapGrant> gs;
    // A grant is tied to a source address, not to a node id: the /32 covers exactly one address,
    // so a grant for peer 2 says nothing about peer 3.
    for (const auto& [id, g] : grants)
      gs.push_back({testutil::Addr4(id) + "/32", g.first, g.second});
    // A failure here leaves only SetMap; the calling test is marked failed but runs on.
    ASSERT_TRUE(testutil::GrantPeerCaps(*n.b, gs));
  }
  // Reads under the server's mutex and returns a copy. Tests call it right after an edit without
  // waiting, so they rely on the edit having handed the list to the server before it returns.
  std::vector<std::string> Served() {
    std::lock_guard lk(server->mu);
    return Names(server->shares);
  }
};

vav::Share S(std::string name, std::string path) {
  return vav::Share{.Name = std::move(name), .Path = std::move(path), .As = "", .BookmarkData = {}};
}

TEST(DriveShares, EditsKeepTheListSortedAndReachServerPrefsAndClients) {
  DriveNode d;
  d.SetMap({"drive:share"}, {});
  // The network map's announcement of the empty list, made here at once so that it stays out
  // of the watcher's messages.
  d.n.b->driveNotifyShares({});
  testutil::BusWatcher watch(*d.n.b);
  // Keeps only messages that carry a share list. An absent list means the message is about
  // something else, while a present but empty one says there are no shares, so the two must not be
  // confused.
  auto sent = [&] {
    std::vector<std::vector<std::string>> out;
    for (const auto& m : watch.Got()) {
      if (m.DriveShares) out.push_back(Names(*m.DriveShares));
    }
    return out;
  };

  ASSERT_EQ(d.n.b->DriveSetShare(S("  Docs ", "/d")), nullptr);
  ASSERT_EQ(d.n.b->DriveSetShare(S("b", "/b")), nullptr);
  ASSERT_EQ(d.n.b->DriveSetShare(S("a", "/a")), nullptr);
  // A name that exists is replaced in its place.
  ASSERT_EQ(d.n.b->DriveSetShare(S("B", "/b2")), nullptr);
  // Four edits leave three entries: "  Docs " is trimmed and lowercased to "docs", and "B" becomes
  // "b", so its path "/b2" takes the place of "/b". The order is by name, although docs was added
  // first.
  const std::vector<std::string> want = {"a=/a", "b=/b2", "docs=/d"};
  EXPECT_EQ(Names(d.n.b->DriveGetShares()), want);
  EXPECT_EQ(d.Served(), want);
  // Saved in the profile's preferences in the store.
  auto p = d.n.b->Prefs();
  ASSERT_TRUE(p.Valid() && p.get()->DriveShares);
  EXPECT_EQ(p.get()->DriveShares->size(), 3u);

  struct Case {
    std::string what;
    std::function<base::Error()> edit;
    int errnoWant;  // 0: the invalid-name error
    std::string text;
  } failures[] = {
      {"bad name", [&] { return d.n.b->DriveSetShare(S("a/b", "/x")); }, 0, ""},
      {"rename to bad name", [&] { return d.n.b->DriveRenameShare("a", "x.y"); }, 0, ""},
      {"rename to own name", [&] { return d.n.b->DriveRenameShare("a", "a"); }, EEXIST,
       "file already exists"},
      {"rename onto another", [&] { return d.n.b->DriveRenameShare("a", "b"); }, EEXIST,
       "file already exists"},
      {"rename absent", [&] { return d.n.b->DriveRenameShare("zz", "c"); }, ENOENT,
       "file does not exist"},
      {"remove absent", [&] { return d.n.b->DriveRemoveShare("zz"); }, ENOENT,
       "file does not exist"},
  };
  // Each failing edit runs against the same three shares, and the server's list is compared
  // afterwards, so an edit that changes something before it reports its error is caught at the
  // case that did it.
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    base::Error err = c.edit();
    ASSERT_TRUE(err);
    if (c.errnoWant == 0) {
      EXPECT_TRUE(base::Is(err, ErrInvalidShareName)) << err.String();
    } else {
      EXPECT_EQ(base::ErrnoOf(err), c.errnoWant);
      EXPECT_EQ(err.String(), c.text);
    }
    EXPECT_EQ(d.Served(), want);
  }

  // Only the new name is normalised; the list is sorted again.
  ASSERT_EQ(d.n.b->DriveRenameShare("docs", " AA"), nullptr);
  // The path moves with the renamed share: "docs=/d" becomes "aa=/d" and lands between "a" and
  // "b".
  EXPECT_EQ(d.Served(), (std::vector<std::string>{"a=/a", "aa=/d", "b=/b2"}));
  ASSERT_EQ(d.n.b->DriveRemoveShare("a"), nullptr);
  ASSERT_EQ(d.n.b->DriveRemoveShare("aa"), nullptr);
  ASSERT_EQ(d.n.b->DriveRemoveShare("b"), nullptr);
  // Messages reach the watcher asynchronously. The empty list belongs to the last edit, so once it
  // has arrived the earlier ones are there too and sent() can be compared as a whole.
  EXPECT_TRUE(
      watch.WaitFor([](const vav::Notify& m) { return m.DriveShares && m.DriveShares->empty(); }));
  // Each successful edit sent its list once, the last one as an empty list; failures nothing.
  EXPECT_EQ(sent(), (std::vector<std::vector<std::string>>{{"docs=/d"},
                                                           {"b=/b", "docs=/d"},
                                                           {"a=/a", "b=/b", "docs=/d"},
                                                           want,
                                                           {"a=/a", "aa=/d", "b=/b2"},
                                                           {"aa=/d", "b=/b2"},
                                                           {"b=/b2"},
                                                           {}}));
}

TEST(DriveShares, WithoutADriveServerEveryEditFailsAfterTheNameCheck) {
  DriveNode d(/*withDrive=*/false);
  d.SetMap({"drive:share"}, {});
  EXPECT_TRUE(base::Is(d.n.b->DriveSetShare(S("a/b", "/x")), ErrInvalidShareName));
  // The names are valid, so these calls get past the name check. No share "a" exists either, yet
  // the error is the missing server's and not ENOENT, so the server is checked before the list is
  // searched.
  for (base::Error err : {d.n.b->DriveSetShare(S("a", "/a")), d.n.b->DriveRenameShare("a", "b"),
                          d.n.b->DriveRemoveShare("a"), d.n.b->DriveSetServerAddr("x")}) {
    EXPECT_EQ(err.String(), "Zurovuvaz not enabled");
  }
  EXPECT_TRUE(d.n.b->DriveGetShares().empty());
}

// Shares change only through the share edits, which check the folder and record its user: a
// prefs edit naming them is refused whole, and a start's preferences keep the stored ones.
TEST(DriveShares, NeitherAPrefsEditNorAStartChangesThem) {
  DriveNode d;
  d.SetMap({"drive:share"}, {});
  vav::Share mine = S("docs", "/d");
  // A non-empty user, so that the check after Start shows the whole stored share was kept and not
  // just its name and path.
  mine.As = "alice";
  ASSERT_EQ(d.n.b->DriveSetShare(mine), nullptr);
  vav::MaskedPrefs mp;
  mp.DriveSharesSet = true;
  // Builds a list of one element holding this share; the 1 is the vector's length, not an index.
  mp.DriveShares.emplace(1, S("root", "/"));
  // A harmless change in the same edit: if it took effect, the refusal would have been partial.
  mp.HostnameSet = true;
  mp.Hostname = "edited";
  auto r = d.n.b->EditPrefsAs(mp, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().String().find("use the drive/shares route"), std::string::npos)
      << r.error().String();
  EXPECT_NE(d.n.b->Prefs()->Hostname, "edited");
  // Without the shares the same edit goes through.
  mp.DriveSharesSet = false;
  ASSERT_TRUE(d.n.b->EditPrefsAs(mp, nullptr));
  EXPECT_EQ(d.n.b->Prefs()->Hostname, "edited");

  vav::Options o;
  o.UpdatePrefs = vav::NewPrefs();
  // These start preferences name a different share from the stored one, so a start that adopted
  // them would show up as "root=/" in both the backend's list and the server's.
  o.UpdatePrefs->DriveShares.emplace(1, S("root", "/"));
  ASSERT_EQ(d.n.b->Start(o), nullptr);
  auto kept = d.n.b->DriveGetShares();
  ASSERT_EQ(Names(kept), std::vector<std::string>{"docs=/d"});
  EXPECT_EQ(kept[0].As, "alice");
  EXPECT_EQ(d.Served(), std::vector<std::string>{"docs=/d"});
}

TEST(DriveShares, NotificationsSkipRepeatsAndFollowTheShareCapability) {
  DriveNode d;
  d.SetMap({"drive:share"}, {});
  ASSERT_EQ(d.n.b->DriveSetServerAddr("token@127.0.0.1:9"), nullptr);
  EXPECT_EQ(d.server->addr, "token@127.0.0.1:9");
  ASSERT_EQ(d.n.b->DriveSetShare(S("a", "/a")), nullptr);
  // Opened after the edit, so the list "a=/a" already counts as the one sent last but is not among
  // this watcher's messages.
  testutil::BusWatcher watch(*d.n.b);
  auto count = [&] {
    return watch.Count([](const vav::Notify& m) { return m.DriveShares.has_value(); });
  };
  // The list sent last is not sent again, neither directly nor after a network map.
  d.n.b->driveNotifyShares({S("a", "/a")});
  d.SetMap({"drive:share"}, {});
  // There is no event to wait for when nothing should be sent, so an unwanted message gets a fixed
  // time to arrive before the count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count(), 0);
  // Losing the capability tells the clients once that no shares exist.
  d.SetMap({}, {});
  ASSERT_TRUE(
      watch.WaitFor([](const vav::Notify& m) { return m.DriveShares && m.DriveShares->empty(); }));
  // A second map without the capability must not announce the empty list again, so the count below
  // stays at one.
  d.SetMap({}, {});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(d.n.b->DriveSharingEnabled());
}

TEST(DriveShares, TheNotificationAfterANetworkMapCarriesTheListOfItsSendingTime) {
  DriveNode d;
  d.SetMap({"drive:share"}, {});
  ASSERT_EQ(d.n.b->DriveSetShare(S("a", "/a")), nullptr);
  // Leaves the stored list empty and an empty list as the last one sent. A notification that took
  // its list when it was queued would then be a repeat and would be skipped, so the wait below
  // would fail.
  ASSERT_EQ(d.n.b->DriveRemoveShare("a"), nullptr);
  testutil::BusWatcher watch(*d.n.b);
  {
    // The network map's notification waits for the lock while the stored list changes.
    std::unique_lock lk(DriveTestPeer::NotifyMu(*d.n.b));
    // Queues the notification while this thread holds the lock, so it cannot be sent before the
    // block ends.
    DriveTestPeer::AfterNetMap(*d.n.b);
    auto p = d.n.b->Prefs().AsStruct();
    p->DriveShares = std::vector<std::optional<vav::Share>>{S("b", "/b")};
    // Stores "b=/b" with the lock still held. When the block ends, the waiting notification has to
    // read the list again to carry it.
    ServeTestPeer::SavePrefs(*d.n.b, p->View(), servetest::TestNetwork());
  }
  ASSERT_TRUE(watch.WaitFor([](const vav::Notify& m) { return m.DriveShares.has_value(); }));
  // Leaves time for a second message, which would break the comparison with exactly one list.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::vector<std::string>> sent;
  for (const auto& m : watch.Got()) {
    if (m.DriveShares) sent.push_back(Names(*m.DriveShares));
  }
  EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{{"b=/b"}}));
}

TEST(DriveRemotes, EveryPeerIsOfferedAndAvailabilityIsAskedAfresh) {
  DriveNode d;
  ASSERT_TRUE(d.local->source) << "the backend installs itself as the remote source";
  auto& src = *d.local->source;
  const std::string sharer(larkcfg::peercap::kDriveSharer);
  // Collects the offered remotes by name; returning true asks for the next one. The copies outlive
  // the walk, so a test can question a remote after the map has changed.
  auto remotes = [&] {
    std::map<std::string, drive::Remote> out;
    src.Remotes([&](const drive::Remote& r) {
      out[r.Name] = r;
      return true;
    });
    return out;
  };
  // The peer meets every condition for sharing, so the empty result comes from this node's missing
  // drive:access alone.
  d.SetMap({"drive:share"}, {Peer(2, true, true)}, {{2, {sharer, {}}}});
  EXPECT_TRUE(remotes().empty()) << "no drive:access";

  const uint64_t gen = src.Generation();
  // Peers 3, 4 and 5 each miss one condition: 3 is offline, 4 has no peer API service and 5 has no
  // sharer grant. Peer 2 meets them all, and so does 6, which leaves the map later.
  d.SetMap({"drive:access"},
           {Peer(2, true, true), Peer(3, false, true), Peer(4, true, false), Peer(5, true, true),
            Peer(6, true, true)},
           {{2, {sharer, {}}}, {3, {sharer, {}}}, {4, {sharer, {}}}, {6, {sharer, {}}}});
  EXPECT_GT(src.Generation(), gen);
  EXPECT_EQ(src.Domain(), "net.example");
  auto rs = remotes();
  // All five are listed, although three cannot be used: the list does not filter, and availability
  // is decided when a remote is asked.
  ASSERT_EQ(rs.size(), 5u);
  // The port is that of the "peerapi4" service which Peer put into the host info.
  EXPECT_EQ(rs["peer2"].URL(), "http://100.64.0.2:40000/v0/drive");
  EXPECT_TRUE(d.n.logs.Has("[v1] larkdrive: building drive remotes from 5 peers"));
  struct Case {
    std::string name;
    bool want;
    std::string log;
  } cases[] = {
      {"peer2", true, "available"},
      {"peer3", false, "offline"},
      {"peer4", false, "PeerAPI unreachable"},
      {"peer5", false, "not allowed to share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asking is also what writes the reason to the log, so this call has to come before the log
    // check.
    EXPECT_EQ(rs[c.name].Available(), c.want);
    // Takes the id from the last character, "peer3" giving 3, so this works for ids of one digit
    // only.
    const int id = c.name.back() - '0';
    EXPECT_TRUE(
        d.n.logs.Has(base::Sprintf("[v2] larkdrive: peer %s (%s, id=nodeid:%d) %s",
                                   MakeNode({.id = id})->Key.ShortString(), c.name, id, c.log)))
        << d.n.logs.All();
  }
  // A peer that leaves the map is no longer available through the remote handed out before.
  d.SetMap({"drive:access"}, {Peer(2, true, true)}, {{2, {sharer, {}}}});
  // Asks the remote collected before the new map, without listing again, so the answer has to come
  // from the current map and not from what was true when it was handed out.
  EXPECT_FALSE(rs["peer6"].Available());
  EXPECT_TRUE(d.n.logs.Has("(peer6, id=nodeid:6) not found"));
}

// "/v0/drive" requests from peer 2 through the peer API dispatch.
struct Served {
  int code;
  std::string body;
};
Served ServeDrive(DriveNode& d, const std::string& method, const std::string& path, int peer = 2,
                  const std::string& depth = "") {
  // Each call makes its own server and handler. The bound on deep listings is tested across
  // several calls, so its count has to live beyond these two objects.
  auto ps = std::make_shared<peerAPIServer>(*d.n.b);
  auto nm = d.n.b->NetMapNoPeers();
  // The source address carries the peer's id, which is how the request meets the grants that
  // SetMap tied to that address.
  peerAPIHandler h(ps.get(),
                   *base::netip::ParseAddrPort("100.64.0." + std::to_string(peer) + ":5000"), true,
                   nm->SelfNode, MakeNode({.id = peer}), {});
  // The body is five bytes long, which the access line reports as rx=5.
  auto req = base::http::NewRequest(base::Background(), method, "http://peer" + path,
                                    base::http::BodyOf("12345"));
  EXPECT_TRUE(req);
  req->Host = "peer";
  // An empty depth leaves the header out altogether, which for a PROPFIND means infinity and not
  // zero.
  if (!depth.empty()) req->Header.Set("Depth", depth);
  auto rec = tempfork::httprec::NewRecorder();
  h.ServeHTTP(rec, *req);
  // A code of zero means the handler never set a status, which HTTP treats as 200.
  return {rec.Code ? rec.Code : 200, rec.Body.value_or("")};
}

TEST(DriveServe, RefusalsThenServingWithTheGrantedPermissions) {
  const std::string cap(larkcfg::nodecap::kCapDrive);
  const std::string rw = R"({"shares":["docs"],"access":"rw"})";
  struct Case {
    std::string what;
    bool withDrive;
    std::vector<std::string> selfCaps;
    std::map<int, std::pair<std::string, std::vector<std::string>>> grants;
    int code;
    std::string body, log;
  } cases[] = {
      {"node lacks drive:share",
       true,
       {},
       {{2, {cap, {rw}}}},
       404,
       "zurovuvaz not enabled\n",
       "peerapi: zurovuvaz: not enabled"},
      {"peer lacks the grant",
       true,
       {"drive:share"},
       {},
       403,
       "zurovuvaz not permitted\n",
       "peerapi: zurovuvaz: not permitted"},
      {"undecodable grant",
       true,
       {"drive:share"},
       {{2, {cap, {"[1]"}}}},
       500,
       "unmarshal raw grants [1]: ",
       "peerapi: zurovuvaz: error parsing permissions: unmarshal raw grants [1]: "},
      {"no drive server",
       false,
       {"drive:share"},
       {{2, {cap, {rw}}}},
       404,
       "zurovuvaz not supported on platform\n",
       "peerapi: zurovuvaz: not supported on platform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh node for each case, so the log checks cannot match a line written by an earlier one.
    DriveNode d(c.withDrive);
    d.SetMap(c.selfCaps, {MakeNode({.id = 2})}, c.grants);
    Served s = ServeDrive(d, "GET", "/v0/drive/docs/a.txt");
    EXPECT_EQ(s.code, c.code);
    // Compares only the beginning, because the undecodable grant's answer goes on with the
    // decoder's own message.
    EXPECT_TRUE(s.body.starts_with(c.body)) << s.body;
    EXPECT_TRUE(d.n.logs.Has(c.log)) << d.n.logs.All();
    // A refused request leaves its refusal line but no access line.
    EXPECT_FALSE(d.n.logs.Has("zurovuvaz: share:"));
  }

  DriveNode d;
  d.SetMap({"drive:share"}, {MakeNode({.id = 2})},
           {{2, {cap, {rw, R"({"shares":["*"],"access":"ro"})"}}}});
  const std::string peerKey = MakeNode({.id = 2})->Key.ShortString();
  const std::string selfKey = MakeNode({.id = 1})->Key.ShortString();
  // 27 body bytes written, logged rounded as 30.
  Served s = ServeDrive(d, "PUT", "/v0/drive/docs/my file.tar.gz");
  EXPECT_EQ(s.code, 200);
  // The "/v0/drive" prefix is gone before the drive server sees the path. "served " is 7
  // characters and the path 20, which makes the 27 bytes.
  EXPECT_EQ(s.body, "served /docs/my file.tar.gz");
  EXPECT_EQ(d.server->path, "/docs/my file.tar.gz");
  // Both grants apply to "docs", and the wider access wins: "rw" by name over "ro" by "*". Any
  // other share is matched by "*" alone and stays read-only.
  EXPECT_EQ(d.server->perms.For("docs"), drive::Permission::ReadWrite);
  EXPECT_EQ(d.server->perms.For("other"), drive::Permission::ReadOnly);
  EXPECT_TRUE(d.n.logs.Has("[v1] peerapi: zurovuvaz: got PUT request from " + peerKey));
  EXPECT_TRUE(d.n.logs.Has(
      base::Sprintf("peerapi: zurovuvaz: share: PUT from %s to %s: status-code=200 ext=\".gz\" "
                    "content-type=\"text/plain\" tx=30 rx=5",
                    peerKey, selfKey)))
      << d.n.logs.All();
  // Methods other than GET and PUT log their line as verbose.
  (void)ServeDrive(d, "PROPFIND", "/v0/drive/docs");
  EXPECT_TRUE(d.n.logs.Has(base::Sprintf(
      "[v1] peerapi: zurovuvaz: share: PROPFIND from %s to %s: status-code=207 ext=\"unknown\"",
      peerKey, selfKey)))
      << d.n.logs.All();
}

using namespace std::chrono_literals;

// Each peer walks only a few whole trees at once: beyond them its deep listings answer 503 at
// once, while its shallow ones and other peers' deep ones are served.
TEST(DriveServe, DeepListingsAreBoundedPerPeer) {
  const std::string cap(larkcfg::nodecap::kCapDrive);
  const std::string ro = R"({"shares":["*"],"access":"ro"})";
  DriveNode d;
  d.SetMap({"drive:share"}, {MakeNode({.id = 2}), MakeNode({.id = 3})},
           {{2, {cap, {ro}}}, {3, {cap, {ro}}}});
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool release = false;
  // Holds only the "/held" requests, so the later ones for "/docs" are answered while the four are
  // still open. It is set before the threads start, because the server reads this field without a
  // lock.
  d.server->onServe = [&](base::http::Request& r) {
    if (r.Method != "PROPFIND" || r.URL.Path != "/held") return;
    std::unique_lock l(mu);
    ++held;
    cv.notify_all();
    // The time limit ends the hold even if release is never set, so a failing test does not block
    // for good.
    cv.wait_for(l, 10s, [&] { return release; });
  };
  std::vector<std::thread> walks;
  // Sized in advance, so each thread writes its own element and the vector needs no lock.
  std::vector<int> codes(4);
  for (int i = 0; i < 4; ++i) {
    // No Depth header: a PROPFIND's depth is then infinite.
    walks.emplace_back([&, i] { codes[i] = ServeDrive(d, "PROPFIND", "/v0/drive/held").code; });
  }
  {
    std::unique_lock l(mu);
    // Waits until all four requests are inside the drive server; otherwise the next request could
    // come before the places are taken and be served.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return held == 4; }));
  }
  // Four walks are open for peer 2, so a fifth is one too many. The next two requests change one
  // thing each, the depth and then the peer, and both pass.
  EXPECT_EQ(ServeDrive(d, "PROPFIND", "/v0/drive/docs", 2, "infinity").code, 503);
  EXPECT_EQ(ServeDrive(d, "PROPFIND", "/v0/drive/docs", 2, "1").code, 207);
  EXPECT_EQ(ServeDrive(d, "PROPFIND", "/v0/drive/docs", 3, "infinity").code, 207);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  // The codes may be read only after the joins, when no thread writes them any more.
  for (auto& t : walks) t.join();
  EXPECT_EQ(codes, std::vector<int>(4, 207));
  // The same request that got 503 now succeeds, so finished walks give their places back.
  EXPECT_EQ(ServeDrive(d, "PROPFIND", "/v0/drive/docs", 2, "infinity").code, 207);
}

TEST(DriveTransport, DropsBrowserHeadersAndLogsAccessesWithABody) {
  DriveNode d;
  d.SetMap({"drive:access"}, {});
  // A peer's drive endpoint: echoes the Origin and Referer it got; "/nolen" streams a body of
  // unannounced length.
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  // Port 0 lets the system pick a free port; the base address below is read from the listener for
  // that reason.
  ASSERT_TRUE(l);
  base::http::Server srv;
  srv.Handler = [](base::http::ResponseWriter& w, base::http::Request& r) {
    (void)base::io::ReadAll(*r.Body, 1 << 20);
    if (r.URL.Path == "/nolen") {
      // Written and flushed before the handler returns, so the headers leave before the length is
      // known and the client gets no Content-Length.
      w.WriteString("x");
      (void)w.Flush();
      return;
    }
    if (r.URL.Path == "/missing") {
      w.WriteHeader(404);
      return;
    }
    const std::string body =
        "origin=" + r.Header.Get("Origin") + " referer=" + r.Header.Get("Referer");
    // Announces the length explicitly, since the client's access line depends on it.
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteString(body);
  };
  // Serve blocks until the server is closed, so it needs its own thread, which is joined at the
  // end.
  std::thread serving([&] { (void)srv.Serve(**l); });
  const std::string base = "http://" + (*l)->LocalAddr().String();
  auto tr = d.local->source->Transport();
  auto roundTrip = [&](const std::string& method, const std::string& path) {
    // The request body is the three bytes "abc", logged as tx=3.
    auto req =
        base::http::NewRequest(base::Background(), method, base + path, base::http::BodyOf("abc"));
    EXPECT_TRUE(req);
    req->Header.Set("Origin", "http://evil.example");
    req->Header.Set("Referer", "http://evil.example/");
    auto resp = tr->RoundTrip(*req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().String());
    std::string body;
    // Reads the body to its end and closes it before any log check, because the access line for a
    // body reports the bytes received, which are known only by then.
    if (resp && resp->Body) {
      body = base::io::ReadAll(*resp->Body, 1 << 20).value_or("");
      (void)resp->Body->Close();
    }
    return body;
  };
  // The map has no peers, so the test server's address belongs to none and the lines below name
  // the destination "unknown".
  const std::string self = d.n.b->NodeKey().ShortString();
  // 16 bytes, logged rounded as 20.
  EXPECT_EQ(roundTrip("GET", "/docs/a.txt"), "origin= referer=");
  EXPECT_TRUE(d.n.logs.Has(
      base::Sprintf("larkdrive: access: GET from %s to unknown: status-code=200 ext=\".txt\" "
                    "content-type=\"unknown\" content-length=20 tx=3 rx=20 err=\"\"",
                    self)))
      << d.n.logs.All();
  // No length announced: a GET writes no line, a PROPFIND always one.
  EXPECT_EQ(roundTrip("GET", "/nolen"), "x");
  // The extension tells this request from the earlier GET, whose line says ".txt" and would
  // otherwise match.
  EXPECT_FALSE(d.n.logs.Has("larkdrive: access: GET from " + self +
                            " to unknown: status-code=200 ext=\"unknown\""));
  EXPECT_EQ(roundTrip("PROPFIND", "/nolen"), "x");
  EXPECT_TRUE(d.n.logs.Has("[v1] larkdrive: access: PROPFIND from " + self +
                           " to unknown: status-code=200 ext=\"unknown\""))
      << d.n.logs.All();
  // An error status is logged at once.
  (void)roundTrip("PROPFIND", "/missing");
  EXPECT_TRUE(d.n.logs.Has("[v1] larkdrive: access: PROPFIND from " + self +
                           " to unknown: status-code=404"));
  (void)srv.Close();
  // Has to follow Close, which makes Serve return; joining first would wait for ever.
  serving.join();
}

TEST(DriveLog, FileExtensions) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/docs/a.tar.gz", ".gz"},  {"/docs.d/readme", "unknown"}, {"/docs/x. t x t", ".txt"},
      {"C:\\dir\\f.doc", ".doc"}, {"/d/a.\"b", "removed"},       {"", "unknown"},
      {"/d/.hidden", ".hidden"},
  };
  // A dot in a folder name does not count, so "/docs.d/readme" is "unknown". Blanks inside the
  // extension go, so ". t x t" becomes ".txt". A quote in it gives "removed", as the access lines
  // print the extension between quotes. A leading dot counts like any other, so ".hidden" is its
  // own extension.
  for (const auto& c : cases) EXPECT_EQ(parseDriveFileExtensionForLog(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace ipnlocal
