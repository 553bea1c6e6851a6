/*
 * Drives the cache through a real FileStore in a temporary directory and judges it by the files on
 * disk as much as by the maps it returns. Small helpers build nodes and maps, and a listing of
 * file names with write times shows what was written, left alone or removed. A restart is played
 * by making a second Cache over the same directory, which can know only what the files tell it.
 */
#include "vav/ipnlocal/netmapcache/netmapcache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "testing/tmpdir.h"

namespace vav::ipnlocal::netmapcache {
namespace {

namespace fs = std::filesystem;
using types::netmap::NetworkMap;

struct TempDir {
  // mkdtemp replaces the X's of the template in place and creates the directory under that unique
  // name, so tests running side by side share no files.
  TempDir() {
    ::testing::TmpName tmpl("netmapcache-XXXXXX");
    path = mkdtemp(tmpl);
  }
  // The tests declare their TempDir before their caches, so it is destroyed after them and the
  // directory outlives its stores.
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// The node key is freshly generated on each call, so two calls with the same arguments give
// different nodes. A test that needs an unchanged node has to reuse the view.
larkcfg::NodeView Node(int id, int user, const char* stable) {
  auto n = std::make_shared<larkcfg::Node>();
  n->ID = larkcfg::NodeID(id);
  n->StableID = larkcfg::StableNodeID(stable);
  n->User = larkcfg::UserID(user);
  n->Name = base::Sprintf("n%d.example.", id);
  n->Key = types::key::NewNode().Public();
  n->CapMap["cache-network-maps"] = std::nullopt;
  return larkcfg::NodeView(n);
}

// The self node belongs to user 10, whose profile is the one added here. NodeKey and AllCaps stay
// unset, so finding them after a Load shows that they were derived from the self node.
std::shared_ptr<NetworkMap> Map(std::vector<larkcfg::NodeView> peers, bool ssh = false) {
  auto nm = std::make_shared<NetworkMap>();
  nm->SelfNode = Node(1, 10, "nSELF");
  nm->Peers = std::move(peers);
  nm->Domain = "example.net";
  larkcfg::UserProfile up;
  up.ID = larkcfg::UserID(10);
  up.LoginName = "alice@example.net";
  nm->UserProfiles[up.ID] = larkcfg::UserProfileView(std::make_shared<larkcfg::UserProfile>(up));
  if (ssh) nm->SSHPolicy = std::make_shared<larkcfg::SSHPolicy>();
  return nm;
}

// Comparing two of these maps catches an added, a removed and a rewritten file alike, the last by
// its changed write time.
std::map<std::string, fs::file_time_type> Files(const std::string& dir) {
  std::map<std::string, fs::file_time_type> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename()] = e.last_write_time();
  return out;
}

TEST(NetmapCacheTest, StoreLoadRoundTripAndFileNames) {
  TempDir d;
  Cache c(std::make_shared<FileStore>(d.path));
  auto nm = Map({Node(5, 10, "nB"), Node(3, 10, "nA")}, true);
  ASSERT_FALSE(c.Store(base::Background(), nm.get()));
  auto files = Files(d.path);
  // File names are in hex; the list covers the fixed entries, both peers and the user profile.
  for (const char* f : {"73656c66", "6d736963", "646e73", "766172756d6170", "66696c746572",
                        "737368", "706565722d6e41", "706565722d6e42", "757365722d3130"}) {
    EXPECT_TRUE(files.contains(f)) << f;
  }
  struct stat st;
  ASSERT_EQ(stat((d.path + "/73656c66").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Cache c2(std::make_shared<FileStore>(d.path));
  auto got = c2.Load(base::Background());
  ASSERT_TRUE(got) << got.error().String();
  EXPECT_TRUE((*got)->Cached);
  ASSERT_EQ((*got)->Peers.size(), 2u);
  EXPECT_EQ((*got)->Peers[0]->ID, larkcfg::NodeID(3));  // by node ID, whatever the file names
  EXPECT_EQ((*got)->Domain, "example.net");
  EXPECT_EQ((*got)->NodeKey, nm->SelfNode->Key);
  EXPECT_TRUE((*got)->AllCaps.Contains("cache-network-maps"));
  EXPECT_EQ((*got)->UserProfiles.at(larkcfg::UserID(10))->LoginName, "alice@example.net");
  // A loaded map is marked Cached, and storing it does nothing.
  EXPECT_FALSE(c2.Store(base::Background(), got->get()));
}

TEST(NetmapCacheTest, UnchangedEntriesAreNotRewritten) {
  TempDir d;
  Cache c(std::make_shared<FileStore>(d.path));
  auto a = Node(3, 10, "nA");
  auto nm = Map({a, Node(4, 10, "nB")}, true);
  ASSERT_FALSE(c.Store(base::Background(), nm.get()));
  auto before = Files(d.path);
  ASSERT_FALSE(c.Store(base::Background(), nm.get()));
  EXPECT_EQ(Files(d.path), before);

  // A peer gone from the next full map loses its file; the SSH entry goes on a full Store only.
  auto nm2 = Map({a});
  // Map made a new self node with a new key; taking over the old one leaves the missing peer and
  // SSH policy as the differences.
  nm2->SelfNode = nm->SelfNode;
  ASSERT_FALSE(c.UpdateSelfOnly(base::Background(), nm2.get()));
  EXPECT_TRUE(Files(d.path).contains("737368"));
  ASSERT_FALSE(c.Store(base::Background(), nm2.get()));
  auto after = Files(d.path);
  EXPECT_FALSE(after.contains("737368"));
  EXPECT_FALSE(after.contains("706565722d6e42"));
  // The peer that stayed keeps its write time, so removing its neighbour did not rewrite it.
  EXPECT_EQ(after.at("706565722d6e41"), before.at("706565722d6e41"));

  // After a restart, Load primes the digests: the same map rewrites nothing.
  Cache c2(std::make_shared<FileStore>(d.path));
  ASSERT_TRUE(c2.Load(base::Background()));
  ASSERT_FALSE(c2.Store(base::Background(), nm2.get()));
  EXPECT_EQ(Files(d.path), after);
}

TEST(NetmapCacheTest, Errors) {
  TempDir d;
  Cache fresh(std::make_shared<FileStore>(d.path));
  // Peer updates are refused until this Cache has stored or loaded a map.
  EXPECT_EQ(fresh.UpdatePeers(base::Background(), {}, {}).String(),
            "no netmap is cached to apply an update");
  auto loaded = fresh.Load(base::Background());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), ErrNetmapCacheUnavailable);
  // A directory that does not exist gives the same error as an empty one.
  Cache missing(std::make_shared<FileStore>(d.path + "/nope"));
  EXPECT_EQ(missing.Load(base::Background()).error(), ErrNetmapCacheUnavailable);

  NetworkMap noUser;
  EXPECT_EQ(fresh.Store(base::Background(), &noUser).String(), "no user in netmap");

  // A stray file whose name is not hex: Store writes everything and reports the listing error;
  // Load fails when it lists peers.
  ASSERT_TRUE(std::ofstream(d.path + "/zz-not-hex").good());
  auto nm = Map({Node(3, 10, "nA")});
  base::Error err = fresh.Store(base::Background(), nm.get());
  EXPECT_TRUE(err);
  EXPECT_TRUE(Files(d.path).contains("706565722d6e41"));
  Cache c2(std::make_shared<FileStore>(d.path));
  EXPECT_FALSE(c2.Load(base::Background()));
}

TEST(NetmapCacheTest, UpdatePeers) {
  TempDir d;
  Cache c(std::make_shared<FileStore>(d.path));
  // The full Store comes first because UpdatePeers needs a cached map to apply to.
  ASSERT_FALSE(c.Store(base::Background(), Map({Node(3, 10, "nA")}).get()));
  // One call both adds a peer, given as a node, and removes another, given by stable ID.
  ASSERT_FALSE(
      c.UpdatePeers(base::Background(), {Node(7, 10, "nC")}, {larkcfg::StableNodeID("nA")}));
  auto files = Files(d.path);
  EXPECT_TRUE(files.contains("706565722d6e43"));
  EXPECT_FALSE(files.contains("706565722d6e41"));
}

}  // namespace
}  // namespace vav::ipnlocal::netmapcache
