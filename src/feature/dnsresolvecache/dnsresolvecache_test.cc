#include "feature/dnsresolvecache/dnsresolvecache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/net/net.h"
#include "base/tls/testutil_test.h"
#include "base/tls/tls.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "net/dnscache/dnscache.h"
#include "net/dnscache/testutil_test.h"
#include "testing/tmpdir.h"

namespace feature::dnsresolvecache {
namespace {

namespace fs = std::filesystem;
using base::netip::MustParseAddr;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<Addr> IPs(std::initializer_list<const char*> l) {
  std::vector<Addr> out;
  for (const char* s : l) out.push_back(MustParseAddr(s));
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

using base::tls::testing::ReadFile;
using net::dnscache::testing::Output;

void Write(const std::string& path, const std::string& b) { std::ofstream(path) << b; }

ino_t Inode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

mode_t Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A cache directory in a fresh temporary directory, the state forgotten as on a restart, and the
// feature's log lines.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::TmpName tmpl("dnsresolvecache-XXXXXX");
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/state/dns-cache";
    Restart();
  }
  void TearDown() override {
    ResetForTest();
    fs::remove_all(root_);
  }
  // Forgets everything in memory and sets the directory again, as the daemon's start-up does.
  void Restart() {
    ResetForTest();
    SetDir(dir_);
  }
  void SetDir(const std::string& dir) {
    (*net::dnscache::HookDNSCacheSetDir.GetOk())(
        dir, [this](std::string_view f, std::span<const types::logger::Arg> a) {
          std::string line;
          base::fmt_detail::Format(line, f, a, nullptr);
          std::lock_guard lk(logMu_);
          logs_.push_back(std::move(line));
        });
  }
  std::vector<std::string> Logs() {
    std::lock_guard lk(logMu_);
    return logs_;
  }
  std::string File(const std::string& host) { return dir_ + "/dns-" + host + ".json"; }
  static void Persist(const std::string& host, const std::string& source,
                      const std::vector<Addr>& addrs) {
    (*net::dnscache::HookDNSCachePersist.GetOk())(host, source, addrs);
  }
  static void Verified(const std::string& host, const char* ip) {
    (*net::dnscache::HookDNSCacheHostVerified.GetOk())(host, MustParseAddr(ip));
  }
  static std::pair<std::vector<Addr>, bool> Lookup(const std::string& host) {
    return (*net::dnscache::HookDNSCacheLookup.GetOk())(host);
  }

  std::string root_, dir_;
  std::mutex logMu_;
  std::vector<std::string> logs_;  // guarded by logMu_
};

TEST_F(CacheTest, HooksInstalled) {
  EXPECT_TRUE(Installed());
  EXPECT_TRUE(feature::IsRegistered("dnsresolvecache"));
  EXPECT_TRUE(net::dnscache::HookDNSCacheSetDir.IsSet());
  EXPECT_TRUE(net::dnscache::HookDNSCachePersist.IsSet());
  EXPECT_TRUE(net::dnscache::HookDNSCacheLookup.IsSet());
  EXPECT_TRUE(net::dnscache::HookDNSCacheHostVerified.IsSet());
}

// An answer reaches the disk only once one of its addresses was verified; the file is compact
// JSON with the keys in order, the addresses sorted, distinct and split by family.
TEST_F(CacheTest, WrittenOnlyWhenVerified) {
  Persist("Example.COM", "forward",
          IPs({"2001:db8::1", "1.2.3.4", "::ffff:9.9.9.9", "1.2.3.4", "1.0.0.9"}));
  EXPECT_FALSE(Exists(File("example.com")));
  EXPECT_EQ(Mode(dir_), 0700u);
  Verified("example.com", "5.6.7.8");  // not in the answer: the record stays pending
  EXPECT_FALSE(Exists(File("example.com")));
  Verified("EXAMPLE.com", "::ffff:1.2.3.4");  // mapped forms count as IPv4
  ASSERT_TRUE(Exists(File("example.com")));
  EXPECT_EQ(
      ReadFile(File("example.com")),
      R"({"Resolver":"forward","A":["1.0.0.9","1.2.3.4"],"AAAA":["::ffff:9.9.9.9","2001:db8::1"]})");
  EXPECT_EQ(Mode(File("example.com")), 0600u);
  EXPECT_EQ(Output("jq -c '[keys_unsorted, (.A|length), (.AAAA|length)]' " + File("example.com")),
            "[[\"Resolver\",\"A\",\"AAAA\"],2,2]\n");
  EXPECT_THAT(Lookup("example.com"),
              ::testing::Pair(IPs({"1.0.0.9", "1.2.3.4", "::ffff:9.9.9.9", "2001:db8::1"}), true));
  EXPECT_EQ(Output("ls -A " + dir_), "dns-example.com.json\n");  // no temporary file left

  // One family only: the other key is left out. The pending record was used up.
  Persist("v6.example", "cloud", IPs({"2001:db8::2"}));
  Verified("v6.example", "2001:db8::2");
  EXPECT_EQ(Output("jq -c . " + File("v6.example")),
            "{\"Resolver\":\"cloud\",\"AAAA\":[\"2001:db8::2\"]}\n");
  fs::remove(File("v6.example"));
  Verified("v6.example", "2001:db8::2");
  EXPECT_FALSE(Exists(File("v6.example")));
}

// A newer answer replaces the pending one.
TEST_F(CacheTest, NewerAnswerReplacesPending) {
  Persist("a.example", "forward", IPs({"192.0.2.1"}));
  Persist("a.example", "fallback", IPs({"192.0.2.2"}));
  Verified("a.example", "192.0.2.1");
  EXPECT_FALSE(Exists(File("a.example")));
  Verified("a.example", "192.0.2.2");
  EXPECT_EQ(ReadFile(File("a.example")), R"({"Resolver":"fallback","A":["192.0.2.2"]})");
}

// An identical verified answer leaves the file alone, also after a restart, where the first
// comparison reads the file; a different one replaces it.
TEST_F(CacheTest, RewrittenOnlyOnChange) {
  auto once = [&](const char* ip) {
    Persist("h.example", "forward", IPs({ip}));
    Verified("h.example", ip);
  };
  once("192.0.2.1");
  ino_t first = Inode(File("h.example"));
  ASSERT_NE(first, 0u);
  once("192.0.2.1");
  EXPECT_EQ(Inode(File("h.example")), first);
  Restart();
  once("192.0.2.1");
  EXPECT_EQ(Inode(File("h.example")), first);
  once("192.0.2.9");
  EXPECT_NE(Inode(File("h.example")), first);
  EXPECT_EQ(ReadFile(File("h.example")), R"({"Resolver":"forward","A":["192.0.2.9"]})");
}

TEST_F(CacheTest, HostNames) {
  const std::string label63(63, 'a');
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(long253.size(), 253u);
  for (const std::string& h : {std::string("x"), std::string("_srv._tcp.a-b.example"), label63,
                               std::string("UPPER.Example")}) {
    SCOPED_TRACE(h);
    EXPECT_TRUE(validHostname(Lower(h)));
    Persist(h, "forward", IPs({"192.0.2.7"}));
    Verified(h, "192.0.2.7");
    EXPECT_THAT(Lookup(h), ::testing::Pair(IPs({"192.0.2.7"}), true));
  }
  // The longest valid name makes a file name beyond the file system's limit: the write fails
  // and is logged, and the lookup finds nothing.
  EXPECT_TRUE(validHostname(long253));
  Persist(long253, "forward", IPs({"192.0.2.7"}));
  Verified(long253, "192.0.2.7");
  EXPECT_THAT(Logs(), ElementsAre(HasSubstr("dnsresolvecache: writing ")));
  EXPECT_FALSE(Lookup(long253).second);
  for (const std::string& h :
       {std::string(""), std::string("example.com."), std::string("exa mple.com"),
        std::string("a..b"), std::string(".a"), std::string("."), std::string(".."),
        std::string("../x"), std::string("a/b"), std::string("caf\xc3\xa9.example"), long253 + "b",
        label63 + "a.example"}) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(validHostname(h));
    Persist(h, "forward", IPs({"192.0.2.8"}));
    Verified(h, "192.0.2.8");
    EXPECT_FALSE(Exists(File(h)));
    Write(File(h), R"({"Resolver":"forward","A":["192.0.2.8"]})");  // where a bad name would read
    EXPECT_FALSE(Lookup(h).second);
  }
  EXPECT_FALSE(fs::exists(root_ + "/state/dns-x.json"));
}

TEST_F(CacheTest, LookupOfFiles) {
  const std::pair<const char*, std::vector<Addr>> cases[] = {
      {R"({"Resolver":"forward","A":["192.0.2.1"],"AAAA":["2001:db8::1"]})",
       IPs({"192.0.2.1", "2001:db8::1"})},
      {R"({"AAAA":["2001:db8::1"],"A":["192.0.2.1","192.0.2.2"]})",
       IPs({"192.0.2.1", "192.0.2.2", "2001:db8::1"})},
      {R"({"Resolver":"forward"})", {}},
      {R"({"Resolver":"forward","A":[],"AAAA":null})", {}},
      {R"({"Resolver":"forward","A":["192.0.2.300"]})", {}},
      {R"({"Resolver":"forward","A":[""],"AAAA":[""]})", {}},
      {R"({"Resolver":"forward","A":["","192.0.2.1"]})", IPs({"192.0.2.1"})},
      {R"({"Resolver":"forward","A":["192.0.2.1"])", {}},
      {"", {}},
      {"[]", {}},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    Write(File("f.example"), body);
    auto [got, found] = Lookup("f.example");
    EXPECT_EQ(found, !want.empty());
    EXPECT_EQ(got, want);
  }
  EXPECT_THAT(Logs(), Contains(HasSubstr("dnsresolvecache: parsing cache for \"f.example\": ")));
  EXPECT_FALSE(Lookup("missing.example").second);
}

TEST_F(CacheTest, DirectoryOnce) {
  SetDir(root_ + "/other");
  SetDir(dir_);
  EXPECT_THAT(Logs(),
              ElementsAre(base::Sprintf("dnsresolvecache: cache dir already set to %q; ignoring %q",
                                        dir_, root_ + "/other")));
  EXPECT_FALSE(fs::exists(root_ + "/other"));
  Persist("d.example", "forward", IPs({"192.0.2.1"}));
  Verified("d.example", "192.0.2.1");
  EXPECT_TRUE(Exists(File("d.example")));
}

// Without a directory nothing is kept: not even an answer verified after the directory is set.
TEST_F(CacheTest, NoDirectoryNoCache) {
  ResetForTest();
  Persist("n.example", "forward", IPs({"192.0.2.1"}));
  Verified("n.example", "192.0.2.1");
  EXPECT_FALSE(Lookup("n.example").second);
  // A directory that cannot be made leaves the cache off, and a later one may still be set.
  Write(root_ + "/plain", "x");
  SetDir(root_ + "/plain/dns-cache");
  EXPECT_THAT(Logs(), ElementsAre(HasSubstr("dnsresolvecache: mkdir")));
  Persist("n.example", "forward", IPs({"192.0.2.1"}));
  SetDir(dir_);
  Verified("n.example", "192.0.2.1");
  EXPECT_FALSE(Exists(File("n.example")));
}

// A failed write is logged and leaves the digest alone, so the next verified answer tries again.
TEST_F(CacheTest, WriteFailure) {
  fs::create_directory(File("w.example"));
  Persist("w.example", "forward", IPs({"192.0.2.1"}));
  Verified("w.example", "192.0.2.1");
  EXPECT_THAT(Logs(),
              ElementsAre(HasSubstr("dnsresolvecache: writing " + File("w.example") + ": ")));
  fs::remove(File("w.example"));
  Persist("w.example", "forward", IPs({"192.0.2.1"}));
  Verified("w.example", "192.0.2.1");
  EXPECT_EQ(ReadFile(File("w.example")), R"({"Resolver":"forward","A":["192.0.2.1"]})");
}

// A forward resolver that answers from a table, or fails every lookup once down.
class TableForward : public net::dnscache::NetResolver {
 public:
  explicit TableForward(std::map<std::string, std::vector<Addr>> t) : t_(std::move(t)) {}
  base::Result<std::vector<Addr>> LookupNetIP(const base::Context&,
                                              std::string_view host) override {
    auto it = t_.find(std::string(host));
    if (down || it == t_.end()) return base::Unexpected(base::NewError("upstream down"));
    return it->second;
  }
  bool down = false;

 private:
  std::map<std::string, std::vector<Addr>> t_;
};

// The daemon's TLS dialer writes an answer once its certificate verified the name, and after a
// restart with the upstream down the name is dialled from the file.
TEST_F(CacheTest, TLSDialThenRestartDialsFromDisk) {
  auto sh = [&](const std::string& c) {
    return std::system(("{ cd " + root_ + " && " + c + "; } >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
               "-keyout ca.key -out ca.pem -subj /CN=RC-CA -days 2 "
               "-addext basicConstraints=critical,CA:true && "
               "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout svc.key "
               "-out svc.csr -subj /CN=svc.test && "
               "printf 'subjectAltName=DNS:svc.test\\n' > svc.ext && "
               "openssl x509 -req -in svc.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
               "-extfile svc.ext -out svc.pem"),
            0);
  auto ca = base::tls::CertPool::FromPEM(ReadFile(root_ + "/ca.pem"));
  ASSERT_TRUE(ca);
  const int port = net::dnscache::testing::FreePort();
  base::tls::testing::Proc srv({"openssl", "s_server", "-accept",
                                base::Sprintf("127.0.0.1:%d", port), "-cert", root_ + "/svc.pem",
                                "-key", root_ + "/svc.key", "-www"});
  srv.WaitFor("ACCEPT");

  auto fwd = std::make_shared<TableForward>(std::map<std::string, std::vector<Addr>>{
      {"svc.test", IPs({"127.0.0.1"})}, {"other.test", IPs({"127.0.0.1"})}});
  base::tls::Config cfg;
  cfg.RootCAs = *ca;
  auto dialer = [&] {
    auto r = std::make_shared<net::dnscache::Resolver>();
    r->Forward = fwd;
    r->Logf = types::logger::Discard;
    return net::dnscache::TLSDialer([](const base::Context& c, std::string_view n,
                                       std::string_view a) { return base::net::Dial(c, n, a); },
                                    r, &cfg);
  };
  auto dial = [&](net::netx::DialFunc& d, const char* host) {
    auto c = d(base::Background(), "tcp", base::Sprintf("%s:%d", host, port));
    if (c) (*c)->Close();
    return bool(c);
  };

  net::netx::DialFunc d1 = dialer();
  // The certificate does not name other.test: its answer is never written.
  EXPECT_FALSE(dial(d1, "other.test"));
  EXPECT_FALSE(Exists(File("other.test")));
  ASSERT_TRUE(dial(d1, "svc.test"));
  ASSERT_TRUE(Exists(File("svc.test")));
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(File("svc.test")), 0600u);
  EXPECT_EQ(Output("jq -c '[.Resolver, .A, .AAAA]' " + File("svc.test")),
            "[\"forward\",[\"127.0.0.1\"],null]\n");

  Restart();
  fwd->down = true;
  net::netx::DialFunc d2 = dialer();
  EXPECT_TRUE(dial(d2, "svc.test"));
  EXPECT_FALSE(dial(d2, "other.test"));
}

TEST(CacheVetoDeathTest, VetoedFeatureLeavesHooksEmpty) {
  // The child is a fresh run of this binary, which reads the veto before the feature registers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  envknob::Setenv("LK_DISABLE_FEATURE", "dnsresolvecache");
  EXPECT_EXIT(
      {
        const bool any = Installed() || net::dnscache::HookDNSCacheSetDir.IsSet() ||
                         net::dnscache::HookDNSCachePersist.IsSet() ||
                         net::dnscache::HookDNSCacheLookup.IsSet() ||
                         net::dnscache::HookDNSCacheHostVerified.IsSet();
        std::_Exit(any ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  envknob::Setenv("LK_DISABLE_FEATURE", "");
}

}  // namespace
}  // namespace feature::dnsresolvecache
