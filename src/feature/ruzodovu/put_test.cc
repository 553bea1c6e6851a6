// The peer receive routes and the sending side, over a loopback HTTP server that serves
// "/v0/put/" into a real received-file store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/crypto/sha.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/net/net.h"
#include "feature/ruzodovu/localapi_send.h"
#include "feature/ruzodovu/multipart.h"
#include "feature/ruzodovu/ruzodovu.h"
#include "feature/ruzodovu/testutil_test.h"
#include "larkcfg/peercap/peercap.h"

namespace feature::ruzodovu {
namespace {

using rtest::exists;
using rtest::FakePeer;
using rtest::readFile;
using rtest::Recorder;
using rtest::TempDir;
using rtest::writeFile;
using ::testing::HasSubstr;

// The fields are public so that a test can withdraw the capability or the store between requests.
class fakeExt final : public extensionForPut {
 public:
  base::Clock& Clock() override { return clock; }
  bool hasCapFileSharing() override { return cap; }
  std::shared_ptr<feature::ruzodovu::manager> manager() override { return m; }

  base::FakeClock clock;
  bool cap = true;
  std::shared_ptr<feature::ruzodovu::manager> m;
};

// Calls the route's handler directly, without a server, against a real store in a temporary
// directory. The store runs on a fake clock that moves only when a test advances it.
class PeerPutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recv = dir.path() + "/files/u-uid-1";
    managerOptions o;
    o.Clock = &ext.clock;
    o.fileOps = *NewFileOps(recv);
    ext.m = std::make_shared<manager>(std::move(o));
    writeFile(dir.file("sentinel"), "keep");
  }
  Recorder serve(const std::string& method, const std::string& target, std::string body = "",
                 std::string range = "") {
    base::http::Request r;
    r.Method = method;
    // Parsing the target as a server would keeps its escapes for the handler to decode.
    auto u = base::http::ParseURL(target);
    // ASSERT_TRUE needs a function returning void, so a bad target is reported here and the
    // request goes on with an empty URL.
    EXPECT_TRUE(u.has_value()) << target;
    if (u) r.URL = *u;
    r.Body = base::http::BodyOf(body);
    r.ContentLength = static_cast<int64_t>(body.size());
    if (!range.empty()) r.Header.Set("Range", range);
    Recorder w;
    handlePeerPutWithBackend(peer, ext, w, r);
    return w;
  }

  TempDir dir;
  std::string recv;
  fakeExt ext;
  FakePeer peer;
};

TEST_F(PeerPutTest, PutListHash) {
  auto w = serve("PUT", "/v0/put/hello.txt", "hi there");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "{}\n");
  EXPECT_EQ(readFile(recv + "/hello.txt"), "hi there");
  ASSERT_FALSE(peer.logs->empty());
  // The clock stands still during the request, hence 0s; the 8 bytes fall into the smallest size
  // bucket.
  EXPECT_THAT(peer.logs->back(), HasSubstr("got put of <=1KB in 0s from 100.64.0.2/a"));

  // The finished hello.txt is not a partial file, and an empty listing is the JSON null, not [].
  EXPECT_EQ(serve("GET", "/v0/put/").body, "null\n");
  auto none = serve("GET", "/v0/put/x");
  EXPECT_EQ(none.status(), 200);
  EXPECT_EQ(none.body, "");
  // 70000 bytes make one full block of 65536 and a last one of 4464, so the hash answer below has
  // two lines.
  writeFile(recv + "/p.bin.nodeA.partial", std::string(70000, 'p'));
  writeFile(recv + "/q.bin.nodeB.partial", "other sender");
  // The caller is nodeA, so nodeB's partial file must not show up. The listing gives the names on
  // disk, suffix included, whereas the hash request below takes the base name.
  EXPECT_EQ(serve("GET", "/v0/put/").body, "[\"p.bin.nodeA.partial\"]\n");
  auto hashes = serve("GET", "/v0/put/p.bin").body;
  auto first = hashes.substr(0, hashes.find('\n'));
  auto b = unmarshalBlockChecksum(first);
  ASSERT_TRUE(b.has_value()) << hashes;
  EXPECT_EQ(b->Size, 65536);
  EXPECT_EQ(std::count(hashes.begin(), hashes.end(), '\n'), 2);
  EXPECT_THAT(hashes, HasSubstr("\"size\":4464"));
}

// Accepted and refused forms of the Range header, and an offset the store cannot honour.
TEST_F(PeerPutTest, RangeForms) {
  writeFile(recv + "/r.nodeA.partial", std::string(200, 'a'));
  auto ok = serve("PUT", "/v0/put/r", "BBB", "bytes=100-");
  EXPECT_EQ(ok.status(), 200) << ok.body;
  // Resuming at 100 drops the old bytes from 100 on: the 200 held bytes become 100 of them plus
  // the 3 sent.
  EXPECT_EQ(readFile(recv + "/r"), std::string(100, 'a') + "BBB");
  // In order: a closed range, a suffix range, two ranges, a start that is no number, another unit,
  // and no range at all.
  for (std::string bad :
       {"bytes=0-99", "bytes=-500", "bytes=0-,5-", "bytes=x-", "items=0-", "bytes="}) {
    auto w = serve("PUT", "/v0/put/s", "x", bad);
    EXPECT_EQ(w.status(), 400) << bad;
    EXPECT_EQ(w.body, "invalid Range header\n") << bad;
  }
  // Nothing is held for t, so offset 10 lies past its end. This is a well-formed header that the
  // store refuses, hence 500 and not 400.
  auto beyond = serve("PUT", "/v0/put/t", "x", "bytes=10-");
  EXPECT_EQ(beyond.status(), 500);
  EXPECT_EQ(beyond.body, "offset 10 out of range\n");
}

// Each case starts from a fresh peer with file sharing on, applies its setup, and sends one small
// file. The permission refusals share one status and text, so the answer does not tell which
// condition failed.
TEST_F(PeerPutTest, WhoMaySend) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    int status;
    std::string body;
  } cases[] = {
      {"same user, untagged", [] {}, 200, "{}\n"},
      {"tagged, no capability", [&] { peer.selfUntagged = false; }, 403,
       "Ruzodovu disabled; no storage directory\n"},
      {"tagged, file-send capability",
       [&] {
         peer.selfUntagged = false;
         // The capability is granted with no value; its key alone is enough.
         peer.caps[std::string(larkcfg::peercap::kFileSend)] = std::nullopt;
       },
       200, "{}\n"},
      {"unsigned peer API only, with capability",
       [&] {
         peer.setUnsigned(true);
         peer.caps[std::string(larkcfg::peercap::kFileSend)] = std::nullopt;
       },
       403, "Ruzodovu disabled; no storage directory\n"},
      {"this node lacks file sharing", [&] { ext.cap = false; }, 403,
       "Ruzodovu disabled; no storage directory\n"},
      {"no store", [&] { ext.m = nullptr; }, 500, "failed to get larkdrop manager\n"},
      // Its client ID would be "", under which every sender's partial files lie.
      {"no stable node ID", [&] { peer.setStableID(""); }, 403,
       "Ruzodovu disabled; no storage directory\n"},
  };
  int i = 0;
  for (auto& c : cases) {
    FakePeer fresh;
    peer = fresh;
    ext.cap = true;
    // The "no store" case clears ext.m, so it is saved here and put back for the cases after it.
    auto keep = ext.m;
    c.setup();
    // A name of its own for each case keeps a file stored by an earlier one from affecting the
    // result.
    auto w = serve("PUT", "/v0/put/f" + std::to_string(i++), "x");
    EXPECT_EQ(w.status(), c.status) << c.what;
    EXPECT_EQ(w.body, c.body) << c.what;
    ext.m = keep;
  }
  // Nor may it list or hash the partial files.
  writeFile(recv + "/p.nodeB.partial", "other sender");
  peer.setStableID("");
  // The empty ID is refused before the method is looked at, so the GET routes answer 403 as well.
  for (const char* path : {"/v0/put/", "/v0/put/p"}) EXPECT_EQ(serve("GET", path).status(), 403);
  peer = FakePeer();
  // The peer is allowed again here; otherwise the permission check would answer 403 before the
  // method or the prefix is examined.
  EXPECT_EQ(serve("DELETE", "/v0/put/x").status(), 405);
  EXPECT_EQ(serve("GET", "/v0/other").body, "misconfigured internals\n");
}

// Names from the wire never reach a file outside the receive directory.
TEST_F(PeerPutTest, HostileNames) {
  // Made of ordinary letters, so only its length can get it refused.
  const std::string n256(256, 'n');
  // Most of these decode without error, for example "%2e%2e" to ".." and "a%00b" to three bytes
  // with a NUL in the middle, so the refusal has to come from the rules for names and not from the
  // decoder.
  for (std::string path : {"%2e%2e", "%2e%2e%2fsentinel", "..%2Fsentinel", "a%2Fb",
                           "%5C..%5Csentinel", "%00", "a%00b", "CON", "con.txt", "nul", "%01x",
                           "x%0a", "x%7f", "x.partial", "x.deleted", "%20x", n256.c_str()}) {
    auto w = serve("PUT", "/v0/put/" + path, "evil");
    EXPECT_EQ(w.status(), 400) << path;
    EXPECT_EQ(w.body, "invalid filename\n") << path;
  }
  EXPECT_EQ(readFile(dir.file("sentinel")), "keep");
  // Not even a partial file may remain, so a name must be refused before anything is created for
  // it.
  EXPECT_TRUE(std::filesystem::is_empty(recv));
}

// A body that waits until told, so that a transfer stays in progress.
class heldBody final : public base::io::ReadCloser {
 public:
  explicit heldBody(base::Chan<bool> go) : go_(std::move(go)) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    // The first read delivers one byte, so the transfer has begun; the second blocks until the
    // test sends on the channel and then ends the body.
    if (!first_) {
      first_ = true;
      p[0] = '1';
      return {1, nullptr};
    }
    (void)go_.Recv();
    return {0, base::io::ErrEOF};
  }
  base::Error Close() override { return nullptr; }

 private:
  base::Chan<bool> go_;
  bool first_ = false;
};

TEST_F(PeerPutTest, ConflictWhileSending) {
  // Room for one value lets the Send at the end return even if the reader is not waiting yet.
  base::Chan<bool> go(1);
  std::jthread first([&] {
    base::http::Request r;
    r.Method = "PUT";
    r.URL = *base::http::ParseURL("/v0/put/busy");
    r.Body = std::make_unique<heldBody>(go);
    // The length is unknown to the receiver, so the single byte that arrives is a complete body.
    r.ContentLength = -1;
    Recorder w;
    handlePeerPutWithBackend(peer, ext, w, r);
    EXPECT_EQ(w.status(), 200);
  });
  // The second PUT must not start before the store has registered the first, or there would be
  // nothing to conflict with.
  ASSERT_TRUE(rtest::eventually([&] { return ext.m->IncomingFiles().size() == 1; }));
  auto w = serve("PUT", "/v0/put/busy", "again");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body, "file already exists\n");
  // Lets the first transfer finish. The jthread is joined at the end of the test, before go is
  // destroyed, and its own check of status 200 has run by then.
  go.Send(true);
}

// Progress reaches the user interfaces at most once a second, plus whenever a send starts or
// ends (notify).
TEST(OutgoingProgress, AtMostOncePerSecond) {
  base::FakeClock clock;
  std::vector<int64_t> batches;
  outgoingProgress prog(
      [&](const std::map<std::string, vav::OutgoingFile>& m) {
        // A single file is tracked here, so the first entry is the whole batch.
        batches.push_back(m.begin()->second.Sent);
      },
      clock);
  vav::OutgoingFile f;
  f.ID = "x";
  // All three come at the same instant: 1 goes out at once, 2 is held and then replaced by 3.
  for (int64_t sent : {1, 2, 3}) {
    f.Sent = sent;
    prog.update(f);
  }
  EXPECT_EQ(batches, (std::vector<int64_t>{1}));
  prog.notify();  // hands on the latest held one
  prog.notify();  // nothing held: nothing sent
  EXPECT_EQ(batches, (std::vector<int64_t>{1, 3}));
  clock.Advance(500 * base::Millisecond);
  f.Sent = 4;
  // Half a second after the last batch, so 4 is held. At the full second 5 goes out in its place
  // and 4 is never seen.
  prog.update(f);
  clock.Advance(500 * base::Millisecond);
  f.Sent = 5;
  prog.update(f);
  EXPECT_EQ(batches, (std::vector<int64_t>{1, 3, 5}));
}

// The upper limits belong to the smaller bucket, so 1024 is still <=1KB. The last value is
// 5242881, which shifted right by 20 gives 5.
TEST(ApproxSize, Buckets) {
  EXPECT_EQ(approxSize(500), "<=1KB");
  EXPECT_EQ(approxSize(1024), "<=1KB");
  EXPECT_EQ(approxSize(1025), "<=1MB");
  EXPECT_EQ(approxSize((5 << 20) + 1), "~5MB");
}

// Repeatable test data whose neighbouring 64 KiB blocks differ. i * 131 alone would repeat every
// 256 bytes, and 65536 is a multiple of 256; the i / 7 term breaks that, so a block matched at the
// wrong place is noticed.
std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// The algorithm keeps its default, sha256; a test that needs another one overwrites it.
blockChecksum blockOf(std::string_view s) {
  blockChecksum b;
  b.Checksum =
      base::crypto::Sha256Sum(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  b.Size = static_cast<int64_t>(s.size());
  return b;
}

// Feeds resumeReader a list of block hashes as a peer would send them and checks where it resumes.
TEST(ResumeReader, Cases) {
  const std::string file = pattern(200000);
  auto blocks = [&](std::vector<blockChecksum> bs) {
    // The position is shared because the closure may be copied into a nextBlockFn; each copy must
    // go on from the same place.
    auto i = std::make_shared<size_t>(0);
    return [bs, i]() -> base::Result<std::optional<blockChecksum>> {
      if (*i >= bs.size()) return std::nullopt;
      return std::optional<blockChecksum>(bs[(*i)++]);
    };
  };
  auto run = [&](const nextBlockFn& next, int64_t wantOffset, bool wantErr) {
    base::io::StringReader src(file);
    resumed r = resumeReader(src, next);
    EXPECT_EQ(r.offset, wantOffset);
    EXPECT_EQ(static_cast<bool>(r.err), wantErr) << r.err.String();
    // The returned reader must yield the file from the offset on, including bytes already read to
    // compare a block that then did not match. This holds in the error cases too.
    EXPECT_EQ(*base::io::ReadAll(*r.r), file.substr(static_cast<size_t>(r.offset)));
  };
  // Two matching blocks, then a partial third that no longer matches.
  run(blocks({blockOf(file.substr(0, 65536)), blockOf(file.substr(65536, 65536)),
              blockOf(std::string(1000, 'x'))}),
      131072, false);
  // The first block already differs, so everything is sent from 0. A mismatch is not an error.
  run(blocks({blockOf(std::string(65536, 'x'))}), 0, false);
  // A matching short block is sent again: a resume starts on a block boundary.
  run(blocks({blockOf(file.substr(0, 65536)), blockOf(file.substr(65536, 32768))}), 65536, false);
  // The data would match, but a hash of an unknown algorithm cannot be compared: an error, with
  // nothing skipped.
  auto md5 = blockOf(file.substr(0, 65536));
  md5.Algorithm = "md5";
  run(blocks({md5}), 0, true);
  auto big = blockOf(file.substr(0, 65536));
  // 70000 is more than the 65536 of a block. The error keeps the offset that the good block before
  // it has reached.
  big.Size = 70000;
  run(blocks({blockOf(file.substr(0, 65536)), big}), 65536, true);
  // Without a source of hashes the file is sent from the start.
  run(nullptr, 0, false);
}

// A peer API on loopback serving "/v0/put/" into its own store, or answering a fixed status.
class loopbackPeer {
 public:
  loopbackPeer() {
    managerOptions o;
    o.Clock = &ext.clock;
    o.fileOps = *NewFileOps(dir.path());
    ext.m = std::make_shared<manager>(std::move(o));
    // The handler is set before the serving thread starts, so no request can find it missing.
    srv.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) {
      {
        std::lock_guard lk(mu);
        ranges.push_back(r.Header.Get("Range"));
        hosts.push_back(r.Host);
      }
      // Only a PUT gets the forced status; a GET for block hashes is still answered by the store.
      if (forced != 0 && r.Method == "PUT") {
        base::http::Error(w, "refused", forced);
        return;
      }
      handlePeerPutWithBackend(peer, ext, w, r);
    };
    // Port 0 has the system pick a free one, and the URL is built from the address actually bound.
    ln = std::move(*base::net::Listen("tcp", "127.0.0.1:0"));
    url = *base::http::ParseURL("http://" + ln->LocalAddr().String());
    th = std::jthread([this] { (void)srv.Serve(*ln); });
  }
  // th is joined when the members are destroyed, after this body, so Serve has to be stopped first
  // or the join would wait forever.
  ~loopbackPeer() { (void)srv.Close(); }

  TempDir dir;
  fakeExt ext;
  FakePeer peer;
  base::http::Server srv;
  std::unique_ptr<base::net::Listener> ln;
  base::http::URL url;
  std::jthread th;
  int forced = 0;
  // Guards ranges and hosts, which the handler fills on the server's side while the test runs in
  // its own thread.
  std::mutex mu;
  std::vector<std::string> ranges, hosts;
};

struct sendResult {
  Recorder w;
  std::vector<vav::OutgoingFile> updates;
};

// Sends data as one file and collects both the answer given to the local client and the progress
// records. The last record shows how the transfer ended.
sendResult send(loopbackPeer& p, const std::string& name, const std::string& data) {
  sendResult res;
  base::FakeClock clock;
  outgoingProgress prog(
      [&](const std::map<std::string, vav::OutgoingFile>& m) {
        for (auto& [id, f] : m) res.updates.push_back(f);
      },
      clock);
  sendEnv env{&clock, nullptr, {}};
  vav::OutgoingFile rec;
  rec.ID = "t1";
  rec.Name = name;
  rec.DeclaredSize = static_cast<int64_t>(data.size());
  base::io::StringReader src(data);
  // True does not mean that the file arrived: the refused and unreachable cases below pass through
  // here too. The outcome is in res.w and in the last record.
  EXPECT_TRUE(singleFilePut(base::Background(), env, prog, res.w, src, p.url, rec));
  return res;
}

TEST(SingleFilePut, SendsAndResumes) {
  loopbackPeer p;
  const std::string data = pattern(200000);
  auto r = send(p, "data.bin", data);
  EXPECT_EQ(r.w.status(), 200);
  EXPECT_EQ(r.w.body, "{}\n");
  EXPECT_EQ(readFile(p.dir.file("data.bin")), data);
  ASSERT_FALSE(r.updates.empty());
  EXPECT_TRUE(r.updates.back().Finished);
  EXPECT_TRUE(r.updates.back().Succeeded);
  EXPECT_EQ(r.updates.back().Sent, 200000);
  // The request names a fixed host, not the loopback address it is sent to.
  EXPECT_EQ(p.hosts.back(), "peer");

  // The peer holds 131072 unchanged bytes and some garbage after them: the resend starts there.
  writeFile(p.dir.file("again.bin.nodeA.partial"), data.substr(0, 131072) + "garbage");
  auto again = send(p, "again.bin", data);
  EXPECT_EQ(again.w.status(), 200);
  // 131072 is two blocks of 65536. The 7 bytes of garbage form a third, short block that does not
  // match, so the resend starts at its beginning.
  EXPECT_EQ(p.ranges.back(), "bytes=131072-");
  EXPECT_EQ(readFile(p.dir.file("again.bin")), data);
  // Sent includes the part the peer already had: only 68928 bytes travel this time, yet the count
  // reaches 200000.
  EXPECT_EQ(again.updates.back().Sent, 200000);
}

// Only a 2xx answer of the peer marks the transfer succeeded.
TEST(SingleFilePut, RefusedSendIsNotSucceeded) {
  for (int status : {409, 500, 403}) {
    loopbackPeer p;
    p.forced = status;
    auto r = send(p, "x.txt", "payload");
    // The peer's own status is passed on to the local client.
    EXPECT_EQ(r.w.status(), status);
    ASSERT_FALSE(r.updates.empty());
    EXPECT_TRUE(r.updates.back().Finished) << status;
    EXPECT_FALSE(r.updates.back().Succeeded) << status;
  }
  // An unreachable peer: 502, not succeeded.
  loopbackPeer gone;
  {
    // Binding a port and closing it again at the end of the block gives an address where nothing
    // is expected to listen.
    auto closed = std::move(*base::net::Listen("tcp", "127.0.0.1:0"));
    gone.url = *base::http::ParseURL("http://" + closed->LocalAddr().String());
  }
  auto r = send(gone, "x.txt", "payload");
  EXPECT_EQ(r.w.status(), 502);
  EXPECT_FALSE(r.updates.back().Succeeded);
}

std::unique_ptr<base::io::ReadCloser> formBody(const std::string& s) {
  return base::http::BodyOf(s);
}

// Posts a form whose first part is a JSON manifest and whose other parts are the files, then three
// forms that must be refused with 400.
TEST(MultiFilePost, ManifestFirstThenFiles) {
  loopbackPeer p;
  base::FakeClock clock;
  std::vector<vav::OutgoingFile> updates;
  outgoingProgress prog(
      [&](const std::map<std::string, vav::OutgoingFile>& m) {
        for (auto& [id, f] : m) updates.push_back(f);
      },
      clock);
  sendEnv env{&clock, nullptr, {}};
  auto post = [&](const std::string& body) {
    base::http::Request r;
    r.Method = "POST";
    r.Header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
    r.Body = formBody(body);
    Recorder w;
    multiFilePost(base::Background(), env, prog, w, r, p.url, "nodeB");
    return w;
  };
  // The first filename carries a directory, but the manifest and the stored file use the bare
  // one.txt. The second file ends in a CRLF of its own: of the two before the closing boundary,
  // the first is data, which makes the 5 declared bytes, and the second belongs to the delimiter.
  const std::string form =
      "--XyZ\r\nContent-Type: application/json\r\n\r\n"
      "[{\"ID\":\"m1\",\"Name\":\"one.txt\",\"DeclaredSize\":3},"
      "{\"ID\":\"m2\",\"Name\":\"two.txt\",\"DeclaredSize\":5}]\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"dir/one.txt\"\r\n\r\n"
      "one\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"two.txt\"\r\n\r\n"
      "two\r\n\r\n"
      "--XyZ--\r\n";
  auto w = post(form);
  EXPECT_EQ(w.status(), 200) << w.body;
  // The peer's answer to each file is written one after the other into the same response.
  EXPECT_EQ(w.body, "{}\n{}\n");
  EXPECT_EQ(readFile(p.dir.file("one.txt")), "one");
  EXPECT_EQ(readFile(p.dir.file("two.txt")), "two\r\n");
  auto bad = post("--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--\r\n");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.body, "first MIME part must be a JSON map of filename -> size\n");
  auto badManifest = post("--XyZ\r\nContent-Type: application/json\r\n\r\n{nope\r\n--XyZ--\r\n");
  EXPECT_EQ(badManifest.status(), 400);
  EXPECT_THAT(badManifest.body, HasSubstr("invalid manifest: "));
  // The empty manifest is valid, but the input stops inside the next part's header block, so the
  // form reader reports an unexpected end.
  auto cut = post("--XyZ\r\nContent-Type: application/json\r\n\r\n[]\r\n--XyZ\r\nContent-Dispo");
  EXPECT_EQ(cut.status(), 400);
  EXPECT_THAT(cut.body, HasSubstr("failed to decode multipart/form-data: "));
}

}  // namespace
}  // namespace feature::ruzodovu
