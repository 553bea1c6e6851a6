/*
 * Tests the version and key parsers on their own, then feed checking, fetching and downloading
 * against a test server that signs what it publishes. The FeedTest cases share one server for the
 * suite, while each test gets its own client and key object. Failure tables pin the exact error
 * text and, where there is one, the sentinel, so rewording a message in the implementation means
 * changing it here too. The last test starts the server as a separate process and reads it with
 * curl as well as with the code under test.
 */
#include "windows/internal/update/feed.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/defer.h"
#include "base/encoding.h"
#include "base/http/client.h"
#include "base/http/transport.h"
#include "base/tls/tls.h"
#include "testing/tmpdir.h"
#include "testing/updateserver/updateserver.h"
#include "winapi/process.h"
#include "windows/internal/update/testutil_test.h"

namespace windows::internal::update {
namespace {

using testing::updateserver::Route;
using testing::updateserver::Server;

TEST(Version, ParseCompareDisplay) {
  auto ok = ParseVersion("1.2.3-4");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::array<int64_t, 4>{1, 2, 3, 4}));
  // The build here is INT64_MAX, the largest field accepted; the table below refuses the number
  // one above it.
  EXPECT_TRUE(ParseVersion("0.0.0-9223372036854775807"));

  // Two kinds of message appear: a wrong count of fields or a missing dash quotes the expected
  // shape, while a field that is not canonical decimal is quoted itself.
  struct Bad {
    const char* text;
    const char* err;
  } bad[] = {
      {"1.2.3", R"(version "1.2.3": want <major>.<minor>.<patch>-<build>)"},
      {"1.2-4", R"(version "1.2-4": want <major>.<minor>.<patch>-<build>)"},
      {"1.2.3.4-5", R"(version "1.2.3.4-5": want <major>.<minor>.<patch>-<build>)"},
      {"1.2.3-04", R"(version "1.2.3-04": "04" is not a number)"},
      {"1.2.3-+4", R"(version "1.2.3-+4": "+4" is not a number)"},
      {"1.2.3-4-5", R"(version "1.2.3-4-5": "4-5" is not a number)"},
      {"1..3-4", R"(version "1..3-4": "" is not a number)"},
      {" 1.2.3-4", R"(version " 1.2.3-4": " 1" is not a number)"},
      {"1.2.3-9223372036854775808",
       R"(version "1.2.3-9223372036854775808": "9223372036854775808" is not a number)"},
      {"1.2.3-99999999999999999999",
       R"(version "1.2.3-99999999999999999999": "99999999999999999999" is not a number)"},
  };
  for (const Bad& b : bad) {
    auto v = ParseVersion(b.text);
    ASSERT_FALSE(v) << b.text;
    EXPECT_EQ(v.error().String(), b.err);
  }

  // Fields compare as numbers, not as text: 1.10.0 is above 1.9.0 although '1' sorts before '9',
  // and build 10 is above build 9. "dev" and "x" are both invalid, hence equal.
  struct Cmp {
    const char *a, *b;
    int want;
  } cmps[] = {
      {"1.10.0-1", "1.9.0-9", 1},
      {"1.9.0-9", "1.10.0-1", -1},
      {"1.2.3-4", "1.2.3-4", 0},
      {"1.2.3-10", "1.2.3-9", 1},
      {"dev", "1.0.0-1", -1},
      {"1.0.0-1", "dev", 1},
      {"dev", "x", 0},
  };
  for (const Cmp& c : cmps) EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " " << c.b;

  EXPECT_EQ(Display("1.2.3-45"), "1.2.3 (45)");
  EXPECT_EQ(Display("dev"), "dev");
}

TEST(Key, DecodesOnly32Bytes) {
  std::string k32 = base::Base64::Std.Encode(std::string(32, 'k'));
  ASSERT_TRUE(Key(k32));
  EXPECT_EQ(Key(k32)->Bytes()[0], 'k');
  // The 31-byte and 33-byte values are good base64, so only the length check can refuse them.
  for (std::string bad :
       {base::Base64::Std.Encode(std::string(31, 'k')),
        base::Base64::Std.Encode(std::string(33, 'k')), std::string("!!!!"), std::string()}) {
    auto k = Key(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().String(), "update key: not a base64 Ed25519 public key");
  }
}

// A test update server in the test's own temporary directory.
class FeedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created once for the suite. srv_ is obtained from sd_ and is not deleted separately in the
    // teardown.
    sd_ = new testutil::ServerDir("update-feed");
    srv_ = sd_->Get();
    ASSERT_TRUE(srv_) << sd_->Error();
  }
  static void TearDownTestSuite() { delete sd_; }
  void SetUp() override {
    // Going through Key means the fixture also depends on the server's text form of its public key
    // being accepted.
    auto k = Key(srv_->PublicKey());
    ASSERT_TRUE(k);
    key_ = *k;
    client_.Transport = srv_->ClientTransport();
  }
  // A release text with one package for amd64 given as JSON.
  static std::string Rel(const std::string& pkg, const std::string& version = "1.2.0-1") {
    return Server::Release(version, {"Fixes."}, {{"amd64", pkg}});
  }
  std::string GoodPkg() const {
    // Well formed but not genuine: the digest is 64 hex digits and the signature 64 bytes, which
    // is enough for check(). ParseFeed never sees installer bytes, so it cannot tell the
    // difference; a download with these values would fail.
    return Server::PackageJSON("https://dl.test/p.msi", 10, std::string(64, 'a'), Sig64());
  }
  static std::string Sig64() { return base::Base64::Std.Encode(std::string(64, 's')); }

  static inline testutil::ServerDir* sd_;
  static inline Server* srv_;
  PublicKey key_;
  base::http::Client client_;
};

// Each case breaks one thing and leaves the rest good, so the error shows which check fired. Cases
// about the release itself are signed properly with Feed; otherwise they would stop at
// errFeedSignature.
TEST_F(FeedTest, ParseFeedChecksSignatureThenRelease) {
  std::string good = Rel(GoodPkg());
  auto rel = ParseFeed(srv_->Feed(good), key_);
  ASSERT_TRUE(rel) << rel.error().String();
  EXPECT_EQ(rel->Version, "1.2.0-1");
  EXPECT_EQ(rel->Notes, std::vector<std::string>{"Fixes."});
  EXPECT_EQ(rel->Packages.at("amd64").Size, 10);

  std::string changed = good;
  // Changing the case of one letter leaves valid JSON and a valid release, so only the signature
  // can reject the text.
  changed[changed.find("Fixes")] = 'f';
  std::string sig = srv_->Sign(good);
  auto raw = base::Base64::Std.Decode(sig).value();
  // Both neighbours of the 64-byte length are built from a real signature: its first 63 bytes,
  // then all 64 with a zero added. The short one must be encoded before push_back changes raw.
  std::string s63 = base::Base64::Std.Encode(std::span(raw).first(63));
  raw.push_back(0);
  std::string s65 = base::Base64::Std.Encode(raw);
  auto pkg = [](const char* url, long long size, std::string sha, std::string sig) {
    return Rel(Server::PackageJSON(url, size, sha, sig));
  };
  // Upper-case digits, so the accepted feed at the end of this test also shows that the digest may
  // be in either case.
  std::string sha = std::string(64, 'A');

  // The sentinel in "is" is matched through base::Is, so it is found both bare and wrapped in a
  // longer message.
  struct Case {
    const char* name;
    std::string feed;
    base::Error is;
    std::string text;  // empty: the sentinel's own text
  } cases[] = {
      {"not json", "{", errFeedInvalid, ""},
      {"no release", R"({"signature":")" + sig + "\"}", errFeedInvalid, ""},
      {"empty release", Server::FeedWithSignature("", srv_->Sign("")), errFeedInvalid, ""},
      {"63-byte signature", Server::FeedWithSignature(good, s63), errFeedSignature, ""},
      {"65-byte signature", Server::FeedWithSignature(good, s65), errFeedSignature, ""},
      {"foreign signature", Server::FeedWithSignature(good, srv_->Sign(good, true)),
       errFeedSignature, ""},
      {"one changed byte", Server::FeedWithSignature(changed, sig), errFeedSignature, ""},
      {"not base64", Server::FeedWithSignature(good, "%%%"), errFeedSignature, ""},
      {"release not an object", srv_->Feed("[1]"), errFeedInvalid,
       "the update feed is not valid: json: cannot unmarshal array into value of type Release at "
       "offset 0"},
      {"bad version", srv_->Feed(Rel(GoodPkg(), "1.2.0")), errFeedInvalid,
       R"(the update feed is not valid: version "1.2.0": want <major>.<minor>.<patch>-<build>)"},
      {"no packages", srv_->Feed(Server::Release("1.2.0-1", {}, {})), errFeedInvalid,
       "the update feed is not valid: no packages"},
      {"http package", srv_->Feed(pkg("http://dl.test/p.msi", 1, sha, Sig64())), errFeedInvalid,
       R"(the update feed is not valid: amd64: url "http://dl.test/p.msi" is not https)"},
      {"no host", srv_->Feed(pkg("https:///p.msi", 1, sha, Sig64())), errFeedInvalid,
       R"(the update feed is not valid: amd64: url "https:///p.msi" is not https)"},
      {"size 0", srv_->Feed(pkg("https://dl.test/p.msi", 0, sha, Sig64())), errFeedInvalid,
       "the update feed is not valid: amd64: size 0"},
      {"size 512 MiB + 1", srv_->Feed(pkg("https://dl.test/p.msi", 536870913, sha, Sig64())),
       errFeedInvalid, "the update feed is not valid: amd64: size 536870913"},
      {"short sha256", srv_->Feed(pkg("https://dl.test/p.msi", 1, "abcd", Sig64())), errFeedInvalid,
       R"(the update feed is not valid: amd64: sha256 "abcd")"},
      {"short package signature",
       srv_->Feed(pkg("https://dl.test/p.msi", 1, sha, base::Base64::Std.Encode("x"))),
       errFeedInvalid, "the update feed is not valid: amd64: signature"},
  };
  for (const Case& c : cases) {
    auto r = ParseFeed(c.feed, key_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), c.is)) << c.name << ": " << r.error().String();
    // An empty text asserts that the sentinel came back with nothing added, as it does for
    // signature failures and for an unreadable envelope.
    EXPECT_EQ(r.error().String(), c.text.empty() ? c.is.String() : c.text) << c.name;
  }

  // Upper-case scheme and the largest size pass the checks.
  EXPECT_TRUE(ParseFeed(srv_->Feed(pkg("HTTPS://dl.test/p.msi", 536870912, sha, Sig64())), key_));
}

TEST_F(FeedTest, FetchFeedOverHTTPS) {
  std::string feed = srv_->Feed(Rel(GoodPkg()));
  std::string url = srv_->Publish("/updates/windows/feed.json", feed);
  auto rel = fetchFeed(base::Background(), client_, url, key_);
  ASSERT_TRUE(rel) << rel.error().String();
  EXPECT_EQ(rel->Version, "1.2.0-1");
  // Looks at the request the server recorded last, so it must run before another fetch is made.
  EXPECT_EQ(srv_->Requests().back().cacheControl, "no-cache");

  // A missing feed is reported by its HTTP status and does not become errFeedInvalid.
  auto missing = fetchFeed(base::Background(), client_, srv_->URL() + "/none.json", key_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().String(), "update feed: 404 Not Found");

  // Padding with JSON whitespace: exactly 1 MiB is read, one byte more is refused.
  std::string max = feed + std::string(kMaxFeedSize - feed.size(), ' ');
  // The padding lies outside the signed release string, so the signature still holds and only the
  // size of the body differs between the two fetches.
  EXPECT_TRUE(fetchFeed(base::Background(), client_, srv_->Publish("/max.json", max), key_));
  auto big = fetchFeed(base::Background(), client_, srv_->Publish("/big.json", max + " "), key_);
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), errFeedInvalid));
  EXPECT_EQ(big.error().String(), "the update feed is not valid: larger than 1048576 bytes");
}

TEST_F(FeedTest, DownloadVerifiesSizeHashAndSignature) {
  // 716800 bytes, more than two 256 KiB chunks, so download needs at least three reads and the
  // progress calls can be compared with each other.
  std::string bytes(700 << 10, 'm');
  // Neighbouring bytes differ, so a chunk stored one byte off would not compare equal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  std::string url = srv_->Publish("/pkg/good.msi", bytes);
  // Builds a Package directly instead of through a feed, which lets the cases below reach download
  // with values that ParseFeed would have refused.
  auto pkgOf = [&](const std::string& u, std::string sha, std::string sig) {
    Package p;
    p.URL = u;
    p.Size = int64_t(bytes.size());
    p.SHA256 = std::move(sha);
    p.Signature = std::move(sig);
    return p;
  };
  std::string sha = srv_->Sha256(bytes), sig = srv_->Sign(bytes);

  std::vector<std::pair<int64_t, int64_t>> calls;
  auto got = download(
      base::Background(), client_, key_,
      [&](int64_t done, int64_t size) { calls.emplace_back(done, size); }, pkgOf(url, sha, sig));
  ASSERT_TRUE(got) << got.error().String();
  EXPECT_EQ(std::string(got->begin(), got->end()), bytes);
  ASSERT_FALSE(calls.empty());
  // The last report must be the full size on both sides, here 716800 of 716800.
  EXPECT_EQ(calls.back(), std::make_pair(int64_t(bytes.size()), int64_t(bytes.size())));
  // Strictly greater, because a read that brings no bytes must not be reported.
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);

  // A body one byte off in either direction, 716799 or 716801 bytes against a declared 716800, has
  // to end in errDownloadSize and not in a hash error.
  Route shortR = Route::Short(bytes, 1), longR = Route::Long(bytes, "x");
  std::string shortURL = srv_->Publish("/pkg/short.msi", shortR);
  std::string longURL = srv_->Publish("/pkg/long.msi", longR);
  std::string other = std::string(64, '0');
  struct Case {
    const char* name;
    Package pkg;
    // Null where the failure has no sentinel, as for the 404; then only the text is compared.
    base::Error is;
    std::string text;
  } cases[] = {
      {"one byte short", pkgOf(shortURL, sha, sig), errDownloadSize, ""},
      {"one byte long", pkgOf(longURL, sha, sig), errDownloadSize, ""},
      {"wrong hash", pkgOf(url, other, sig), errDownloadHash, ""},
      {"foreign signature", pkgOf(url, sha, srv_->Sign(bytes, true)), errDownloadSignature, ""},
      {"http address", pkgOf("http" + url.substr(5), sha, sig), errFeedInvalid,
       "the update feed is not valid: url \"http" + url.substr(5) + "\" is not https"},
      {"404", pkgOf(srv_->URL() + "/pkg/none.msi", sha, sig), nullptr, "download: 404 Not Found"},
  };
  for (const Case& c : cases) {
    // Passing nullptr also covers a download without a progress callback.
    auto r = download(base::Background(), client_, key_, nullptr, c.pkg);
    ASSERT_FALSE(r) << c.name;
    if (c.is) {
      EXPECT_TRUE(base::Is(r.error(), c.is)) << c.name << ": " << r.error().String();
    }
    EXPECT_EQ(r.error().String(), c.text.empty() ? c.is.String() : c.text) << c.name;
  }

  // Verify alone, on the same bytes.
  auto data = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // The digest is compared as decoded bytes, so its upper-case spelling must verify too.
  std::string upper = sha;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // A null error converts to false, so this line expects success.
  EXPECT_FALSE(Verify(data, key_, pkgOf(url, upper, sig)));
  // These bytes would fail the hash and the signature as well; getting errDownloadSize proves that
  // the size is tested first.
  EXPECT_EQ(Verify(data.first(data.size() - 1), key_, pkgOf(url, sha, sig)), errDownloadSize);
  // "zz" is not hexadecimal. Verify does not call check(), so it has to turn an undecodable digest
  // into a hash mismatch by itself.
  EXPECT_EQ(Verify(data, key_, pkgOf(url, "zz", sig)), errDownloadHash);
}

// Shows that cancelling the context releases a download waiting for bytes that do not come. The
// digest and signature only need the right form, since the transfer never gets as far as Verify.
TEST_F(FeedTest, StalledDownloadEndsWithTheContext) {
  std::string bytes(1 << 20, 'q');
  Route stall = Route::Stalled(bytes, 4096);
  Package p;
  p.URL = srv_->Publish("/pkg/stall.msi", stall);
  p.Size = int64_t(bytes.size());
  p.SHA256 = std::string(64, '0');
  p.Signature = Sig64();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Written by the progress callback on this thread and read by the canceller thread, hence
  // atomic.
  std::atomic<int64_t> seen = 0;
  std::thread canceller([&] {
    // Cancels only after the first bytes have arrived, so the download is interrupted in the
    // middle of the body. The wait is capped at 500 rounds of 10 ms, about five seconds, after
    // which it cancels anyway and the test cannot hang.
    for (int i = 0; i < 500 && seen.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  auto r = download(
      ctx, client_, key_, [&](int64_t done, int64_t) { seen = done; }, p);
  // Must come before the assertions: a failed ASSERT returns at once, and destroying a thread that
  // is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled)) << r.error().String();
  EXPECT_GT(seen.load(), 0);
  // No more than the 4096 bytes given to the stalled route may be counted, although 1 MiB is
  // declared.
  EXPECT_LE(seen.load(), 4096);
}

// The test update server as a program of its own, read by curl and by fetchFeed and download.
TEST(TestUpdateProgram, ServesASignedFeedAndItsPackage) {
  testing::TmpName tmpl("update-prog-XXXXXX");
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
  // Set up right after the directory exists, so that it is removed even when an ASSERT leaves the
  // test early.
  base::Defer cleanup([&] { std::filesystem::remove_all(dir); });
  std::string pkgFile = dir + "/a.msi", bytes(300000, 'p');
  testutil::WriteFile(pkgFile, bytes);
  winapi::Command cmd;
  cmd.path = std::string(LK_BINDIR) + "/ostrel-testupdate";
  cmd.args = {"--dir",     dir,
              "--file",    "/pkg/a.msi=" + pkgFile,
              "--feed",    "/feed.json=1.2.0-1",
              "--package", "amd64=/pkg/a.msi"};
  // Keeps diagnostics out of stdout, which is parsed below for name=value lines.
  cmd.stderr_to_stdout = false;
  auto p = winapi::Process::Start(cmd);
  ASSERT_TRUE(p) << p.error().String();
  std::string out;
  char buf[512];
  // One read may end in the middle of a line, so the loop goes on until "ca=" has been seen and
  // the text ends with a newline. The find comes first, which guarantees that out is not empty
  // when back() is called.
  while (out.find("ca=") == std::string::npos || out.back() != '\n') {
    auto n = (*p)->ReadStdout(std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    // End of output or a read error fails the test here; otherwise the loop would spin if the
    // program exited early.
    ASSERT_TRUE(n && *n > 0) << out;
    out.append(buf, *n);
  }
  auto field = [&](const std::string& name) {
    // Skips the name and the equals sign, then takes the rest of the line: in "ca=/d/ca.pem\n" the
    // value starts at 3 and runs 9 characters to the newline.
    size_t at = out.find(name + "=") + name.size() + 1;
    return out.substr(at, out.find('\n', at) - at);
  };
  std::string url = field("url"), ca = field("ca");
  auto key = Key(field("key"));
  ASSERT_TRUE(key);

  std::string got = dir + "/got.msi";
  // curl gives a reading independent of this project's own HTTP client. With -f an HTTP error
  // status makes the command fail instead of saving the error page.
  EXPECT_TRUE(
      testutil::Sh("curl -sf --cacert '" + ca + "' -o '" + got + "' '" + url + "/pkg/a.msi'"));
  EXPECT_EQ(testutil::ReadFile(got), bytes);

  base::http::Client client;
  auto t = std::make_shared<base::http::Transport>();
  // The server's certificate is checked against the CA file it announced, so verification stays on
  // in this client as well.
  t->TLSClientConfig.RootCAs = base::tls::CertPool::FromPEM(testutil::ReadFile(ca)).value();
  client.Transport = t;
  auto rel = fetchFeed(base::Background(), client, url + "/feed.json", *key);
  ASSERT_TRUE(rel) << rel.error().String();
  EXPECT_EQ(rel->Version, "1.2.0-1");
  // Takes the package from the fetched feed, so the address, size, digest and signature written by
  // the program are all put to use.
  auto dl = download(base::Background(), client, *key, nullptr, rel->Packages.at("amd64"));
  ASSERT_TRUE(dl) << dl.error().String();
  EXPECT_EQ(dl->size(), bytes.size());

  (*p)->CloseStdin();
  // Wait comes after stdin has been closed, and a null error is the expected end of the program.
  EXPECT_FALSE((*p)->Wait());
}

}  // namespace
}  // namespace windows::internal::update
