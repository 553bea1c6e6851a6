/*
 * Exercises the handler tables of the C2N and peer APIs, the CanDebug rule, and LocalBackend's
 * extension, network map and prefs accessors. Handlers made by Tag and PTag answer nothing; they
 * only store their tag in the shared string served, which the table-driven tests clear before each
 * dispatch and compare afterwards, so an empty string means no handler ran. Registrations outlive
 * the test that makes them and a repeated one aborts the process, so each test registers paths of
 * its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "types/logger/capture_test.h"
#include "vav/ipnlocal/c2n.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/peerapi.h"

namespace ipnlocal {
namespace {

// A writer that discards the response.
struct NullWriter final : base::http::ResponseWriter {
  base::http::Header h;
  base::http::Header& Header() override { return h; }
  int code = 0;
  void WriteHeader(int c) override {
    // Keeps only the first status, as an HTTP response has one. A code of 0 means the handler
    // never set a status.
    if (code == 0) code = c;
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), nullptr}; }
  base::Error Flush() override { return nullptr; }
};

// Handlers that record which registration served.
std::string served;
C2NHandler Tag(std::string tag) {
  // The tag is captured by value, because the handler stays registered after Tag has returned.
  return [tag](LocalBackend&, base::http::ResponseWriter&, base::http::Request&) { served = tag; };
}
PeerAPIHandlerFunc PTag(std::string tag) {
  return
      [tag](PeerAPIHandler&, base::http::ResponseWriter&, base::http::Request&) { served = tag; };
}

TEST(C2N, ExactMethodFirstThenAnyMethod) {
  // The same path is registered with and without a method: GET must reach the first, while POST
  // has no exact entry and falls back to the second.
  RegisterC2N("GET /t/echo", Tag("get-echo"));
  RegisterC2N("/t/echo", Tag("any-echo"));
  RegisterC2N("POST /t/only-post", Tag("post"));
  struct Case {
    std::string method, path, want;  // "" = no handler
  } cases[] = {
      {"GET", "/t/echo", "get-echo"},   {"POST", "/t/echo", "any-echo"},
      {"POST", "/t/only-post", "post"}, {"GET", "/t/only-post", ""},
      {"GET", "/t/echo/", ""},          {"GET", "/t", ""},
  };
  LocalBackend b({});
  for (const auto& c : cases) {
    // The lookup gives null when neither "METHOD path" nor the bare path is registered. GET
    // /t/only-post is such a case, since the entry for POST does not serve other methods.
    const C2NHandler* h = LookupC2N(c.method, c.path);
    served.clear();
    if (h != nullptr) {
      base::http::Request r;
      NullWriter w;
      (*h)(b, w, r);
    }
    EXPECT_EQ(served, c.want) << c.method << " " << c.path;
  }
}

TEST(C2NDeathTest, Duplicate) {
  RegisterC2N("GET /t/dup", Tag("x"));
  // EXPECT_DEATH runs the statement in a child process, so the abort does not end the test
  // program.
  EXPECT_DEATH(RegisterC2N("GET /t/dup", Tag("y")), "c2n: duplicate handler for \"GET /t/dup\"");
}

TEST(PeerAPI, PrefixesFirstThenExactPathsElse404) {
  RegisterPeerAPIHandler("/t/exact", PTag("exact"));
  RegisterPeerAPIHandler("/t/dir/", PTag("dir"));
  // Registered after /t/dir/, yet /t/dir/sub/y must reach "sub": the more specific prefix wins
  // over the one registered earlier. /t/dir/sub without the final slash is outside this prefix and
  // goes to "dir".
  RegisterPeerAPIHandler("/t/dir/sub/", PTag("sub"));
  registerPeerAPIPrefix("/t/drive", PTag("drive"));
  // A path ending in "/" is in both tables; a prefix put in directly is in the prefix table only.
  EXPECT_NE(peerAPIHandlerFor("/t/dir/"), nullptr);
  EXPECT_NE(peerAPIHandlerPrefixFor("/t/dir/"), nullptr);
  EXPECT_EQ(peerAPIHandlerFor("/t/drive"), nullptr);
  struct Case {
    std::string path, want;  // "" = 404
  } cases[] = {
      {"/t/exact", "exact"}, {"/t/exact/more", ""},   {"/t/dir/", "dir"},
      {"/t/dir/x", "dir"},   {"/t/dir/sub/y", "sub"}, {"/t/dir", ""},
      {"/t/dir/sub", "dir"}, {"/t/drive", "drive"},   {"/t/drive/a/b", "drive"},
      {"/t/drivers", ""},  // a prefix matches whole path segments
  };
  LocalBackend b({});
  // The handler gets a raw pointer to the server, so b and ps are declared before ph and are
  // destroyed after it.
  auto ps = std::make_shared<peerAPIServer>(b);
  peerAPIHandler ph(ps.get(), {}, false, {}, {}, {});
  for (const auto& c : cases) {
    served.clear();
    base::http::Request r;
    r.URL.Path = c.path;
    r.Host = "peer";
    NullWriter w;
    ph.ServeHTTP(w, r);
    EXPECT_EQ(served, c.want) << c.path;
    // The tagged handlers write no status, so a served path leaves the code at 0; 404 can only
    // come from ServeHTTP finding no handler.
    EXPECT_EQ(w.code, c.want.empty() ? 404 : 0) << c.path;
  }
}

TEST(PeerAPIDeathTest, Duplicate) {
  RegisterPeerAPIHandler("/t/pdup", PTag("x"));
  EXPECT_DEATH(RegisterPeerAPIHandler("/t/pdup", PTag("y")),
               "duplicate PeerAPI handler \"/t/pdup\"");
}

TEST(PeerAPI, CanDebug) {
  struct Case {
    bool selfDebug, peerDebugPeer, unsignedOnly, isSelf, want;
  } cases[] = {
      {true, true, false, false, true},   {true, false, false, true, true},
      {true, false, false, false, false}, {false, true, false, true, false},
      {true, true, true, false, false},   {true, false, true, true, false},
  };
  // The node must hold kCapDebug itself, and the caller must be the same user's node or hold
  // kDebugPeer. UnsignedPeerAPIOnly overrides both: the last two rows would pass without it.
  for (const auto& c : cases) {
    PeerAPICaller caller;
    if (c.selfDebug) caller.SelfCaps.emplace(larkcfg::nodecap::kCapDebug, std::nullopt);
    // The peer's grant is a peer capability; the same name in the node's own map grants nothing.
    caller.SelfCaps.emplace(larkcfg::peercap::kDebugPeer, std::nullopt);
    if (c.peerDebugPeer) caller.PeerCaps.emplace(larkcfg::peercap::kDebugPeer, std::nullopt);
    caller.UnsignedPeerAPIOnly = c.unsignedOnly;
    caller.IsSelf = c.isSelf;
    EXPECT_EQ(CanDebug(caller), c.want)
        << c.selfDebug << c.peerDebugPeer << c.unsignedOnly << c.isSelf;
  }
}

struct ExtA : ipnext::Extension {
  explicit ExtA(std::string n) : name(std::move(n)) {}
  base::Error Init(ipnext::Host&) override { return nullptr; }
  std::string Name() const override { return name; }
  base::Error Shutdown() override { return nullptr; }
  std::string name;
};
// Derives from ExtA, so a lookup for ExtA also matches an ExtB. The lookups below therefore depend
// on the order in which the extensions are added.
struct ExtB : ExtA {
  using ExtA::ExtA;
};

TEST(LocalBackend, ExtensionsByType) {
  LocalBackend b({});
  EXPECT_EQ(b.GetExt<ExtA>(), nullptr);
  auto b1 = std::make_shared<ExtB>("b1");
  auto b2 = std::make_shared<ExtB>("b2");
  b.AddActiveExtension(std::make_shared<ExtA>("a"));
  b.AddActiveExtension(b1);
  b.AddActiveExtension(b2);
  EXPECT_EQ(b.GetExt<ExtB>(), b1);  // the first active one of the type
  // All three extensions are an ExtA; "a" is returned because it was added first.
  EXPECT_EQ(b.GetExt<ExtA>()->Name(), "a");
  EXPECT_EQ(b.Extensions().FindExtensionByName("b2"), b2);
  EXPECT_EQ(b.Extensions().FindExtensionByName("c"), nullptr);
  std::shared_ptr<ExtB> t;
  // A null first argument is an ordinary "not found", whereas a null target is a programming error
  // and aborts.
  EXPECT_FALSE(FindMatchingExtension<ExtB>(nullptr, &t));
  EXPECT_DEATH(b.FindMatchingExtension<ExtB>(nullptr), "ipnext: target cannot be nil");
}

TEST(LocalBackend, NetMapWithoutPeers) {
  base::FakeClock clock;
  LocalBackend b({.Clock = &clock});
  EXPECT_EQ(&b.Clock(), &clock);
  EXPECT_EQ(b.NetMapNoPeers(), nullptr);
  // Options left out of the constructor argument have different defaults: no health tracker at
  // all, but the process-wide policy client.
  EXPECT_EQ(b.HealthTracker(), nullptr);
  EXPECT_EQ(&b.PolicyClient(), &util::syspolicy::policyclient::Get());
  auto nm = std::make_shared<types::netmap::NetworkMap>();
  nm->Domain = "example.com";
  nm->Peers.resize(2);
  b.SetNetMap(nm);
  auto got = b.NetMapNoPeers();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Domain, "example.com");
  EXPECT_TRUE(got->Peers.empty());
  // The peers are dropped from the returned map only; the map handed to SetNetMap keeps its two.
  EXPECT_EQ(nm->Peers.size(), 2u);
  b.SetNetMap(nullptr);
  EXPECT_EQ(b.NetMapNoPeers(), nullptr);
}

TEST(LocalBackend, PrefsDefaultUntilSet) {
  LocalBackend b({});
  ASSERT_TRUE(b.Prefs().Valid());
  EXPECT_FALSE(b.Prefs().PostureChecking());
  auto p = vav::NewPrefs();
  p->PostureChecking = true;
  p->ShieldsUp = true;
  b.SetPrefs(p->View());
  EXPECT_TRUE(b.Prefs().PostureChecking());
  EXPECT_TRUE(b.Prefs().ShieldsUp());
  // An invalid view resets the backend to the default prefs, so callers of Prefs() still get a
  // valid view and ShieldsUp is false again.
  b.SetPrefs({});
  ASSERT_TRUE(b.Prefs().Valid());
  EXPECT_FALSE(b.Prefs().ShieldsUp());
}

}  // namespace
}  // namespace ipnlocal
