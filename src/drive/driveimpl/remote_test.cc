// The daemon's drive sides over a real file server: the remote file system's permission gate
// and per-share routing as a peer reaches it, and the local view's tree of peers in front of
// it, driven with curl and litmus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/errno.h"
#include "base/http/transport.h"
#include "base/net/net.h"
#include "drive/driveimpl/fileserver.h"
#include "drive/driveimpl/local.h"
#include "drive/driveimpl/remote.h"
#include "testing/litmus.h"
#include "testing/nettest/nettest.h"

namespace drive::driveimpl {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", so a missing file shows up as a failed comparison.
std::string Contents(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// An HTTP server on a loopback port.
struct Served {
  explicit Served(base::http::Handler h) {
    // Port 0 lets the system pick a free port. Listening happens before the thread starts, so
    // Addr() is usable as soon as the constructor returns.
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    ln = std::move(*l);
    srv.Handler = std::move(h);
    t = std::thread([this] { (void)srv.Serve(*ln); });
  }
  ~Served() {
    (void)srv.Close();
    // Serve has to be ended by the Close above first, or this join would wait forever.
    t.join();
  }
  std::string Addr() const { return ln->LocalAddr().String(); }
  std::unique_ptr<base::net::Listener> ln;
  base::http::Server srv;
  std::thread t;
};

// curl's status code, then its output (with -i the header too).
std::pair<std::string, std::string> Curl(const std::string& url, const std::string& args = "") {
  auto [rc, out] = ::testing::nettest::Shell(
      "curl -s --path-as-is --max-time 20 -w '\\n%{http_code}' " + args + " '" + url + "'");
  (void)rc;
  // The -w format puts the status on a last line of its own, so splitting at the last newline
  // keeps newlines inside the body: "alpha\n200" gives {"200", "alpha"}.
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {"none", out};
  return {out.substr(nl + 1), out.substr(0, nl)};
}

// Two shares served by a file server, and a peer's view of them through the remote file
// system, with the permissions the test sets.
class RemoteTest : public ::testing::Test {
 protected:
  // Builds the chain from back to front: folders, file server, remote file system, then the HTTP
  // server that plays the peer API. The name "my (2)" serves the same folder as "pics" and is
  // there for its space and brackets, which have to survive both URL escaping and the hex host.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("lk-driveremote-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "docs" / "sub");
    fs::create_directories(dir_ / "pics");
    std::ofstream(dir_ / "docs" / "a.txt") << "alpha";
    std::ofstream(dir_ / "pics" / "p.txt") << "picture";
    auto s = FileServer::New();
    ASSERT_TRUE(s);
    fileServer_ = std::move(*s);
    fileServer_->SetShares({{"docs", (dir_ / "docs").string()},
                            {"pics", (dir_ / "pics").string()},
                            {"my (2)", (dir_ / "pics").string()}});
    serving_ = std::thread([this] { (void)fileServer_->Serve(); });
    remote_ = std::make_shared<FileSystemForRemote>(nullptr);
    remote_->SetFileServerAddr(fileServer_->Addr());
    // These names have to match the ones given to the file server above, since the proxied path
    // carries the share name.
    std::vector<Share> shares(3);
    shares[0].Name = "docs", shares[1].Name = "my (2)", shares[2].Name = "pics";
    remote_->SetShares(shares);
    peer_ = std::make_unique<Served>([this](base::http::ResponseWriter& w, base::http::Request& r) {
      // Counts the requests that get as far as the peer, which lets the cache tests tell a cached
      // answer from a proxied one.
      ++peerRequests_;
      Permissions p;
      {
        // Grant runs on the test's thread while requests run on the server's, so the permissions
        // are copied under the lock and the request then works on its own copy.
        std::lock_guard lk(mu_);
        p = perms_;
      }
      remote_->ServeHTTPWithPerms(p, w, r);
    });
  }
  void TearDown() override {
    // The front server goes first because its handler uses remote_. The file server is closed
    // before its thread is joined, and the folder is removed once nothing serves it.
    peer_.reset();
    (void)fileServer_->Close();
    serving_.join();
    fs::remove_all(dir_);
  }
  void Grant(std::map<std::string, Permission, std::less<>> m) {
    std::lock_guard lk(mu_);
    perms_.m = std::move(m);
  }
  std::string Peer() const { return "http://" + peer_->Addr(); }

  fs::path dir_;
  std::unique_ptr<FileServer> fileServer_;
  std::thread serving_;
  std::shared_ptr<FileSystemForRemote> remote_;
  std::unique_ptr<Served> peer_;
  std::mutex mu_;
  Permissions perms_;
  std::atomic<int> peerRequests_{0};
};

// Without a grant, reads and writes both get 404 but from different places. A write is stopped at
// the gate with the body "not found\n"; a read passes it and finds no child for the share, which
// gives an empty body. With a read-only grant, a DELETE of an absent file still gets 403, since
// the gate answers before anything looks at the file.
TEST_F(RemoteTest, GrantsDecideWhatAPeerSeesReadsAndWrites) {
  struct Case {
    std::map<std::string, Permission, std::less<>> grant;
    std::string method, path, code, body;
  } cases[] = {
      {{{"*", Permission::ReadOnly}}, "GET", "/docs/a.txt", "200", "alpha"},
      {{{"*", Permission::ReadOnly}}, "PUT", "/docs/a.txt", "403", "permission denied\n"},
      {{{"*", Permission::ReadOnly}}, "DELETE", "/docs/absent", "403", "permission denied\n"},
      {{{"*", Permission::ReadOnly}}, "LOCK", "/docs/a.txt", "403", "permission denied\n"},
      {{{"*", Permission::ReadOnly}}, "UNLOCK", "/docs/a.txt", "403", "permission denied\n"},
      {{{"pics", Permission::ReadWrite}}, "GET", "/docs/a.txt", "404", ""},
      {{{"pics", Permission::ReadWrite}}, "DELETE", "/docs/a.txt", "404", "not found\n"},
      {{{"pics", Permission::ReadWrite}}, "GET", "/pics/p.txt", "200", "picture"},
      {{{"*", Permission::ReadOnly}, {"docs", Permission::ReadWrite}},
       "GET",
       "/my%20%282%29/p.txt",
       "200",
       "picture"},
      {{}, "GET", "/docs/a.txt", "404", ""},
  };
  for (const auto& c : cases) {
    Grant(c.grant);
    auto [code, body] = Curl(Peer() + c.path, "-X " + c.method);
    EXPECT_EQ(code, c.code) << c.method << " " << c.path;
    EXPECT_EQ(body, c.body) << c.method << " " << c.path;
  }
  // The refused writes must not have reached the disk.
  EXPECT_EQ(Contents(dir_ / "docs" / "a.txt"), "alpha");

  Grant({{"docs", Permission::ReadWrite}, {"pics", Permission::ReadOnly}});
  EXPECT_EQ(Curl(Peer() + "/docs/new.txt", "-X PUT --data-binary written").first, "201");
  // Read straight from the folder, to show that the body went through the proxy and was stored.
  EXPECT_EQ(Contents(dir_ / "docs" / "new.txt"), "written");
  // A listing of the root names the granted shares only, as an XML multistatus.
  Grant({{"docs", Permission::ReadOnly}});
  auto [code, body] = Curl(Peer() + "/", "-i -X PROPFIND -H 'Depth: 1'");
  EXPECT_EQ(code, "207");
  EXPECT_NE(body.find("/docs/"), std::string::npos) << body;
  EXPECT_EQ(body.find("pics"), std::string::npos) << body;
  Grant({{"docs", Permission::ReadOnly}});
  std::tie(code, body) = Curl(Peer() + "/docs/", "-i -X PROPFIND -H 'Depth: 1'");
  EXPECT_EQ(code, "207");
  EXPECT_NE(body.find("Content-Type: text/xml; charset=utf-8"), std::string::npos) << body;
  EXPECT_NE(body.find("<D:href>/docs/a.txt</D:href>"), std::string::npos) << body;
}

TEST_F(RemoteTest, LocksMovesAndAddressFailures) {
  Grant({{"*", Permission::ReadWrite}});
  // A share's root is a top-level folder: not lockable on its own.
  EXPECT_EQ(Curl(Peer() + "/docs", "-X LOCK -H 'Depth: 0' --data-binary @-").first, "405");
  EXPECT_EQ(Curl(Peer() + "/", "-X LOCK -H 'Depth: infinity'").first, "405");
  // A complete lock request body: an exclusive write lock, the kind asked for on an existing file,
  // hence 200 below rather than 201.
  const std::string lockinfo =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
      "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";
  auto [code, body] = Curl(Peer() + "/docs/a.txt", "-X LOCK --data-binary '" + lockinfo + "'");
  EXPECT_EQ(code, "200");
  // The file server is reached under a path that starts with its token, so the href has to be
  // rewritten to the path the peer asked for.
  EXPECT_NE(body.find("<D:lockroot><D:href>/docs/a.txt</D:href>"), std::string::npos) << body;

  // Source and destination name different shares, so the MOVE is refused with a message; the next
  // one stays inside docs and reaches the disk.
  EXPECT_EQ(Curl(Peer() + "/docs/sub", "-X MOVE -H 'Destination: " + Peer() + "/pics/sub'").second,
            "Destination across shares is not supported\n");
  EXPECT_EQ(Curl(Peer() + "/docs/sub", "-X MOVE -H 'Destination: " + Peer() + "/docs/moved'").first,
            "201");
  EXPECT_TRUE(fs::is_directory(dir_ / "docs" / "moved"));

  // The children are kept, yet the missing address shows at once, because the base URL is looked
  // up again for the request.
  remote_->SetFileServerAddr("");
  EXPECT_EQ(Curl(Peer() + "/docs/a.txt"),
            std::make_pair(std::string("500"),
                           std::string("unable to determine address for share docs\n")));
  // A share's own file server comes before the one for every share, and leaves with it.
  remote_->SetShareFileServerAddr({"docs"}, fileServer_->Addr());
  EXPECT_EQ(Curl(Peer() + "/docs/a.txt").second, "alpha");
  // The address set for docs alone must not help pics, which still depends on the cleared common
  // one.
  EXPECT_EQ(Curl(Peer() + "/pics/p.txt").first, "500");
  remote_->SetShareFileServerAddr({"docs"}, "");
  EXPECT_EQ(Curl(Peer() + "/docs/a.txt").first, "500");
  remote_->SetFileServerAddr("no-bar");
  EXPECT_EQ(Curl(Peer() + "/my%20%282%29/p.txt").second, "invalid address for share my (2)\n");
  // A file server that is gone: the proxy's bad gateway.
  std::string gone;
  {
    // The listener is destroyed at the end of this block, which leaves an address where nothing is
    // expected to accept.
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    gone = (*l)->LocalAddr().String();
  }
  // The line holds exactly one bar, so it parses, and the failure comes from dialling instead of
  // from the address check.
  remote_->SetFileServerAddr(std::string(64, 'a') + "|" + gone);
  // Open connections stay with the old address; new shares' transports dial afresh.
  std::vector<Share> docs(1);
  docs[0].Name = "docs";
  remote_->SetShares(docs);
  EXPECT_EQ(Curl(Peer() + "/docs/a.txt").first, "502");
  (void)remote_->Close();
  remote_->SetFileServerAddr(fileServer_->Addr());
  // Close dropped the children, so a working address alone does not bring the share back: the
  // answer is 404, not 200.
  EXPECT_EQ(Curl(Peer() + "/docs/a.txt").first, "404");
}

// The peers a local view shows: one real peer, one that is offline.
class fakeSource final : public RemoteSource {
 public:
  std::string domain;
  std::string url;
  // Atomic because the view may read it from a serving thread while the test holds the source; no
  // test here changes it.
  std::atomic<uint64_t> gen{1};
  std::string Domain() override { return domain; }
  uint64_t Generation() override { return gen; }
  // A false from visit ends the walk. Both nodes point at the same peer and differ just in name
  // and availability, so a request to "nodeoff" can succeed although it is not listed.
  void Remotes(const std::function<bool(const Remote&)>& visit) override {
    if (!visit(Remote{
            .Name = "nodea", .URL = [this] { return url; }, .Available = [] { return true; }}))
      return;
    visit(Remote{
        .Name = "nodeoff", .URL = [this] { return url; }, .Available = [] { return false; }});
  }
  std::shared_ptr<base::http::RoundTripper> Transport() override {
    return std::make_shared<base::http::Transport>();
  }
};

// The local view served on a loopback port by handing its connections over.
class LocalTest : public RemoteTest {
 protected:
  // Puts the local view in front of the peer set up by the base class. The source is prepared but
  // not given to the view, so each test decides when peers appear.
  void SetUp() override {
    RemoteTest::SetUp();
    // The ten seconds are meant to outlast the few requests between filling the cache and reading
    // it back.
    cache_ = std::make_shared<compositedav::StatCache>(10 * base::Second);
    local_ = std::make_shared<FileSystemForLocal>(nullptr, cache_);
    source_ = std::make_shared<fakeSource>();
    source_->domain = "example.mesh";
    source_->url = Peer();
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    ln_ = std::move(*l);
    accepting_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        // Read before the connection is moved: in a single call, the order in which the arguments
        // are evaluated would not be fixed.
        const base::net::Addr remote = (*c)->RemoteAddr();
        // An error means the view no longer takes connections, so the loop ends here as it does
        // when the listener is closed.
        if (local_->HandleConn(std::move(*c), remote)) return;
      }
    });
  }
  void TearDown() override {
    (void)ln_->Close();
    // Closing the listener makes Accept fail and ends the thread. It is joined before local_ is
    // reset because the thread calls into local_, and the peer behind the view is taken down last.
    accepting_.join();
    (void)local_->Close();
    local_.reset();
    RemoteTest::TearDown();
  }
  std::string View() const { return "http://" + ln_->LocalAddr().String(); }

  std::shared_ptr<compositedav::StatCache> cache_;
  std::shared_ptr<FileSystemForLocal> local_;
  std::shared_ptr<fakeSource> source_;
  std::unique_ptr<base::net::Listener> ln_;
  std::thread accepting_;
};

TEST_F(LocalTest, TheTreeOfDomainNodesAndShares) {
  Grant({{"*", Permission::ReadWrite}});
  // No source yet: the root alone, nothing below it.
  auto [code, body] = Curl(View() + "/", "-X PROPFIND -H 'Depth: 1'");
  EXPECT_EQ(code, "207");
  EXPECT_EQ(Curl(View() + "/example.mesh/nodea/docs/a.txt").first, "404");

  local_->SetRemoteSource(source_);
  std::tie(code, body) = Curl(View() + "/", "-X PROPFIND -H 'Depth: 1'");
  EXPECT_NE(body.find("/example.mesh/"), std::string::npos) << body;
  std::tie(code, body) = Curl(View() + "/example.mesh/", "-X PROPFIND -H 'Depth: 1'");
  EXPECT_NE(body.find("/example.mesh/nodea/"), std::string::npos) << body;
  // The offline node is left out of the listing of its domain.
  EXPECT_EQ(body.find("nodeoff"), std::string::npos) << body;
  // A node's folder with depth 1 comes from the node, its hrefs below the node's folder.
  std::tie(code, body) = Curl(View() + "/example.mesh/nodea/", "-X PROPFIND -H 'Depth: 1'");
  EXPECT_EQ(code, "207");
  EXPECT_NE(body.find("<D:href>/example.mesh/nodea/docs/</D:href>"), std::string::npos) << body;
  EXPECT_EQ(Curl(View() + "/example.mesh/nodea/docs/a.txt"),
            std::make_pair(std::string("200"), std::string("alpha")));
  // An unlisted node is still reached by name.
  EXPECT_EQ(Curl(View() + "/example.mesh/nodeoff/docs/a.txt").first, "200");
  EXPECT_EQ(Curl(View() + "/example.mesh", "-X LOCK").first, "405");
  // Both nodes lead to the same peer, but the paths name different ones, so the COPY is refused.
  EXPECT_EQ(Curl(View() + "/example.mesh/nodea/docs/x",
                 "-X COPY -H 'Destination: " + View() + "/example.mesh/nodeoff/docs/y'")
                .second,
            "Destination across shares is not supported\n");
}

TEST_F(LocalTest, ListingsAnswerFromTheCacheUntilAWrite) {
  Grant({{"*", Permission::ReadWrite}});
  local_->SetRemoteSource(source_);
  const std::string docs = View() + "/example.mesh/nodea/docs/";
  EXPECT_EQ(Curl(docs, "-X PROPFIND -H 'Depth: 1'").first, "207");
  // The first listing fills the cache; the count after it is the baseline for the requests below.
  const int asked = peerRequests_;
  EXPECT_EQ(Curl(docs, "-X PROPFIND -H 'Depth: 1'").first, "207");
  EXPECT_EQ(Curl(docs + "a.txt", "-X PROPFIND -H 'Depth: 0'").first, "207");
  EXPECT_EQ(Curl(docs + "absent", "-X PROPFIND -H 'Depth: 0'").first, "404");
  // None of the three requests reached the peer. The listing was repeated from the cache, and it
  // also answered for the names below it: a.txt is in it, and "absent" is known to be missing
  // because it is not.
  EXPECT_EQ(peerRequests_, asked);
  EXPECT_EQ(Curl(docs + "b.txt", "-X PUT --data-binary b").first, "201");
  auto [code, body] = Curl(docs, "-i -X PROPFIND -H 'Depth: 1'");
  EXPECT_NE(body.find("b.txt"), std::string::npos);
  EXPECT_NE(body.find("Content-Type: text/xml; charset=utf-8"), std::string::npos) << body;
  // At least two more requests reached the peer: the PUT itself and the new listing, which shows
  // that the write dropped the cached one.
  EXPECT_GT(peerRequests_, asked + 1);
}

// A deep listing goes through both composite levels (the local view and the peer's remote file
// system) as it comes, each level's hrefs rewritten, and is not kept: a second one asks again.
TEST_F(LocalTest, DeepListingsPassThroughUncached) {
  Grant({{"*", Permission::ReadWrite}});
  local_->SetRemoteSource(source_);
  constexpr int kFiles = 1500;  // a reply of several 64 KiB blocks
  for (int i = 0; i < kFiles; ++i) std::ofstream(dir_ / "docs" / "sub" / ("f" + std::to_string(i)));
  const std::string docs = View() + "/example.mesh/nodea/docs/";
  auto [code, body] = Curl(docs, "-X PROPFIND -H 'Depth: infinity'");
  EXPECT_EQ(code, "207");
  size_t hrefs = 0;
  for (size_t at = body.find("<D:href>"); at != std::string::npos;
       at = body.find("<D:href>", at + 1)) {
    ++hrefs;
    // The prefix compared is 33 characters long: 8 for the tag, 13 for "/example.mesh", 6 for
    // "/nodea" and 6 for "/docs/". An href that only one of the two levels had rewritten would
    // fail here.
    EXPECT_EQ(body.compare(at, 33, "<D:href>/example.mesh/nodea/docs/"), 0) << body.substr(at, 60);
  }
  // 1500 files and 3 more entries make 1503, so a block lost or sent twice would change the count.
  EXPECT_EQ(hrefs, size_t(kFiles + 3));  // docs/, a.txt, sub/ and its files
  EXPECT_NE(body.find("<D:href>/example.mesh/nodea/docs/sub/f1499</D:href>"), std::string::npos);
  const int asked = peerRequests_;
  EXPECT_EQ(Curl(docs, "-X PROPFIND -H 'Depth: infinity'").first, "207");
  // Exactly one more request: the second deep listing was neither answered from the cache nor
  // split into several.
  EXPECT_EQ(peerRequests_, asked + 1);
}

// After the first Close, handing over a connection and closing again both report EINVAL. The
// fixture's own Close afterwards gets an error too, which TearDown ignores.
TEST_F(LocalTest, HandOversEndWithTheListener) {
  EXPECT_FALSE(local_->Close());
  // Any open connection will do here; the peer's server is simply a convenient one to dial.
  auto c = base::net::Dial(base::Background(), "tcp", peer_->Addr());
  ASSERT_TRUE(c);
  EXPECT_EQ(base::ErrnoOf(local_->HandleConn(std::move(*c), base::net::Addr{})), EINVAL);
  EXPECT_EQ(base::ErrnoOf(local_->Close()), EINVAL);
}

// litmus's suites along the local view, the peer's remote file system and the file server.
TEST_F(LocalTest, LitmusThroughTheWholeRoad) {
  if (::access("/usr/bin/litmus", X_OK) != 0) GTEST_SKIP() << "skipped: litmus is not installed";
  Grant({{"*", Permission::ReadWrite}});
  local_->SetRemoteSource(source_);
  for (const auto& suite : ::testing::DirLitmusSuites()) {
    // Each suite gets its own run, started inside the test folder so that files litmus writes to
    // its working directory are removed with it.
    auto [rc, out] = ::testing::nettest::Shell("cd " + dir_.string() + " && TESTS=" + suite.name +
                                               " litmus " + View() + "/example.mesh/nodea/docs/");
    EXPECT_TRUE(::testing::UnexpectedLitmusFailures(suite, out).empty())
        << suite.name << ": " << out;
    // An empty list of failures could also come from a litmus that never ran, so the suite's
    // summary line has to be present as well.
    EXPECT_NE(out.find("<- summary for `" + suite.name + "'"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace drive::driveimpl
