// The serve configuration: validation of updates, setting with entity tags, the state-store
// value, the daemon-socket refusal, foreground sessions and the Hostinfo fields.
#include "vav/ipnlocal/serve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/crypto/sha.h"
#include "base/encoding.h"
#include "vav/conffile/conffile.h"
#include "vav/ipnlocal/cert_hooks.h"
#include "vav/ipnlocal/serve_fixture_test.h"

namespace ipnlocal {
namespace {

using servetest::Parse;
using servetest::ServeFixture;

std::string Sha256Hex(std::string_view s) {
  auto d = base::crypto::Sha256Sum(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  return base::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

TEST(ValidateServeConfigUpdate, Messages) {
  const std::string https443 = R"({"TCP":{"443":{"HTTPS":true}}})";
  struct Case {
    std::string name, cur, next, want;
  } cases[] = {
      {"no new config", https443, "", ""},
      {"tun with tcp", "", R"({"Services":{"svc:a":{"Tun":true,"TCP":{"80":{"HTTP":true}}}}})",
       "cannot configure TUN mode in combination with TCP or web handlers for svc:a"},
      {"tun with web, no current", "",
       R"({"Services":{"svc:a":{"Tun":true,"Web":{"a:80":{}}}}})",
       "cannot configure TUN mode in combination with TCP or web handlers for svc:a"},
      {"first config", "", https443, ""},
      {"new foreground on a background port", https443,
       R"({"Foreground":{"s1":{"TCP":{"443":{"HTTPS":true}}}}})",
       "listener already exists for port 443"},
      {"new foreground on another foreground's port",
       R"({"Foreground":{"s1":{"TCP":{"8080":{"HTTP":true}}}}})",
       R"({"Foreground":{"s1":{"TCP":{"8080":{"HTTP":true}}},"s2":{"TCP":{"8080":{"HTTP":true}}}}})",
       "listener already exists for port 8080"},
      {"known foreground keeps its port", R"({"Foreground":{"s1":{"TCP":{"8080":{"HTTP":true}}}}})",
       R"({"Foreground":{"s1":{"TCP":{"8080":{"HTTP":true}}}}})", ""},
      {"background on a foreground port", R"({"Foreground":{"s1":{"TCP":{"8080":{"HTTP":true}}}}})",
       R"({"TCP":{"8080":{"HTTP":true}}})", "foreground listener already exists for port 8080"},
      {"https to tcp in one step", https443, R"({"TCP":{"443":{"TCPForward":"127.0.0.1:22"}}})",
       "want to serve \"tcp\", but port 443 is already serving \"https\""},
      {"http and https count as http", R"({"TCP":{"80":{"HTTP":true,"HTTPS":true}}})",
       R"({"TCP":{"80":{"HTTPS":true}}})",
       "want to serve \"https\", but port 80 is already serving \"http\""},
      {"terminated tls", R"({"TCP":{"5000":{"TCPForward":"x:1","TerminateTLS":"a.example"}}})",
       R"({"TCP":{"5000":{"TCPForward":"x:1"}}})",
       "want to serve \"tcp\", but port 5000 is already serving \"tls-terminated-tcp\""},
      {"empty handler", https443, R"({"TCP":{"443":{}}})",
       "want to serve \"unknownServeType\", but port 443 is already serving \"https\""},
      {"removed port, then added", R"({"TCP":{}})", R"({"TCP":{"443":{"TCPForward":"x:1"}}})", ""},
      {"same type", https443, https443, ""},
      {"service port type", R"({"Services":{"svc:a":{"TCP":{"80":{"HTTP":true}}}}})",
       R"({"Services":{"svc:a":{"TCP":{"80":{"TCPForward":"x:1"}}}}})",
       "want to serve \"tcp\", but port 80 is already serving \"http\" for svc:a"},
      {"service turns on tun", R"({"Services":{"svc:a":{"TCP":{"80":{"HTTP":true}}}}})",
       R"({"Services":{"svc:a":{"Tun":true}}})",
       "cannot turn on TUN mode with existing TCP or web handlers for svc:a"},
      {"service adds tcp to tun", R"({"Services":{"svc:a":{"Tun":true}}})",
       R"({"Services":{"svc:a":{"TCP":{"80":{"HTTP":true}}}}})",
       "cannot add TCP or web handlers as TUN mode is enabled for svc:a"},
      {"other service untouched", R"({"Services":{"svc:a":{"Tun":true}}})",
       R"({"Services":{"svc:b":{"TCP":{"80":{"HTTP":true}}}}})", ""},
      {"null entries", R"({"TCP":{"443":null},"Services":{"svc:a":null}})",
       R"({"TCP":{"443":null},"Services":{"svc:a":null},"Foreground":{"x":null}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vav::ServeConfigView cur = c.cur.empty() ? vav::ServeConfigView() : Parse(c.cur)->View();
    vav::ServeConfigView next = c.next.empty() ? vav::ServeConfigView() : Parse(c.next)->View();
    base::Error err = validateServeConfigUpdate(cur, next);
    EXPECT_EQ(err ? err.String() : "", c.want);
  }
}

TEST_F(ServeFixture, ETagsAndTheStoredValue) {
  // Nothing in force: the tag of "null", which lets the first writer use a tag too.
  auto got = n.b->ServeConfigETag();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->first.Valid());
  EXPECT_EQ(got->second, Sha256Hex("null"));
  EXPECT_TRUE(base::Is(Set(R"({"TCP":{"80":{"HTTP":true}}})", Sha256Hex("other")),
                       ErrServeETagMismatch));
  ASSERT_EQ(Set(R"({"TCP":{"80":{"HTTP":true}}})", got->second), nullptr);

  auto second = n.b->ServeConfigETag();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->first.Valid());
  const std::string stored = R"({"TCP":{"80":{"HTTP":true}}})";
  EXPECT_EQ(second->second, Sha256Hex(stored));
  auto key = vav::ServeConfigKey(ServeTestPeer::ProfileID(*n.b));
  EXPECT_TRUE(key.String().starts_with("_serve/"));
  auto bytes = n.store->ReadState(key);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, stored);

  // Another client's write makes the first tag stale; no tag always writes.
  ASSERT_EQ(Set(R"({"TCP":{"81":{"HTTP":true}}})"), nullptr);
  base::Error stale = Set(R"({"TCP":{"82":{"HTTP":true}}})", second->second);
  ASSERT_TRUE(base::Is(stale, ErrServeETagMismatch));
  EXPECT_EQ(stale.String(), "etag mismatch");
  EXPECT_EQ(*n.store->ReadState(key), R"({"TCP":{"81":{"HTTP":true}}})");
  EXPECT_EQ(n.b->ServeConfig()->TCP.begin()->first, 81);
}

TEST_F(ServeFixture, RefusalsLeaveTheConfigurationAlone) {
  ASSERT_EQ(Set(R"({"TCP":{"443":{"HTTPS":true}}})"), nullptr);
  // The daemon's own IPC socket, named directly or through a link.
  const auto dir = std::filesystem::temp_directory_path() / ("lk-serve-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string sock = (dir / "daemon.sock").string();
  int fd = servetest::BindUnix(sock);
  ASSERT_GE(fd, 0);
  std::filesystem::create_symlink(sock, dir / "link.sock");
  n.sys->SocketPath = sock;
  const std::string link = (dir / "link.sock").string();

  const std::string prohibited = "serving to the larkspired socket is prohibited for security reasons";
  struct Case {
    std::string config, want;
  } cases[] = {
      {R"({"TCP":{"443":{"HTTPS":true}},"Web":{"n1.net.example:443":{"Handlers":{"/":{"Proxy":"unix:)" +
           sock + R"("}}}}})",
       prohibited},
      {R"({"TCP":{"443":{"HTTPS":true}},"Foreground":{"f":{"Web":{"a:1":{"Handlers":{"/":{"Proxy":"unix:)" +
           link + R"("}}}}}}})",
       prohibited},
      {R"({"TCP":{"443":{"HTTPS":true},"22":{"TCPForward":"unix:)" + link + R"("}}})", prohibited},
      {R"({"TCP":{"443":{"HTTPS":true}},"Services":{"svc:a":{"TCP":{"1":{"TCPForward":"unix:)" + sock +
           R"("}}}}})",
       prohibited},
      {R"({"TCP":{"443":{"HTTPS":true}},"Services":{"svc:a":{"Web":{"a:1":{"Handlers":{"/":{"Proxy":"unix:)" +
           link + R"("}}}}}}})",
       prohibited},
      {R"({"TCP":{"443":{"TCPForward":"x:1"}}})",
       "want to serve \"tcp\", but port 443 is already serving \"https\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    base::Error err = Set(c.config);
    EXPECT_EQ(err ? err.String() : "", c.want);
  }
  // Another socket is fine.
  EXPECT_EQ(Set(R"({"TCP":{"443":{"HTTPS":true},"22":{"TCPForward":"unix:)" + (dir / "other.sock").string() +
                R"("}}})"),
            nullptr);
  ::close(fd);
  std::filesystem::remove_all(dir);

  // Rurazo under shields-up, a locked configuration file, and no network map.
  auto p = CoreTestPeer::RawPrefs(*n.b).AsStruct();
  p->ShieldsUp = true;
  ASSERT_EQ(ServeTestPeer::SavePrefs(*n.b, p->View(), servetest::TestNetwork()), nullptr);
  base::Error err = Set(R"({"AllowFunnel":{"n1.net.example:443":true}})");
  EXPECT_EQ(err ? err.String() : "", "Unable to turn on Rurazo while shields-up is enabled");
  EXPECT_EQ(Set(R"({"AllowFunnel":{"n1.net.example:443":false}})"), nullptr);
  auto conf = std::make_shared<vav::conffile::Config>();
  CoreTestPeer::SetConf(*n.b, conf);
  err = Set("{}");
  EXPECT_EQ(err ? err.String() : "",
            "can't reconfigure larkspired when using a config file; config file is locked");
  conf = std::make_shared<vav::conffile::Config>();
  conf->Parsed.Locked.Set(false);
  CoreTestPeer::SetConf(*n.b, conf);
  EXPECT_EQ(Set("{}"), nullptr);
  n.b->SetNetMap(nullptr);
  err = Set("{}");
  EXPECT_EQ(err ? err.String() : "", "netMap is nil");
}

TEST_F(ServeFixture, ForegroundSessionsLiveWithTheirWatch) {
  auto w = std::make_unique<coretest::Watcher>(*n.b, vav::NotifyInitialState);
  auto first = w->At(0);
  ASSERT_TRUE(first && !first->SessionID.empty());
  const std::string id = first->SessionID;
  ASSERT_EQ(Set(R"({"TCP":{"80":{"HTTP":true}},"Foreground":{")" + id +
                R"(":{"TCP":{"8080":{"HTTP":true}}},"gone":{"TCP":{"9090":{"HTTP":true}}}}})"),
            nullptr);
  // The session without a watch is not in force; the watched one is.
  auto sc = n.b->ServeConfig();
  ASSERT_TRUE(sc.Valid());
  EXPECT_TRUE(sc->Foreground.contains(id));
  EXPECT_FALSE(sc->Foreground.contains("gone"));
  auto ports = ServeTestPeer::Reintercept(*n.b);
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<uint16_t>{80, 8080}));

  // The watch ends: its session leaves the store.
  w.reset();
  auto key = vav::ServeConfigKey(ServeTestPeer::ProfileID(*n.b));
  ASSERT_TRUE(coretest::WaitFor([&] {
    auto b = n.store->ReadState(key);
    return b && b->find(id) == std::string::npos;
  })) << *n.store->ReadState(key);
  EXPECT_FALSE(n.b->ServeConfig()->Foreground.contains(id));

  // A write that drops a watched session ends that watch.
  coretest::Watcher w2(*n.b, vav::NotifyInitialState);
  auto m = w2.At(0);
  ASSERT_TRUE(m);
  ASSERT_EQ(Set(R"({"Foreground":{")" + m->SessionID + R"(":{"TCP":{"8081":{"HTTP":true}}}}})"),
            nullptr);
  ASSERT_EQ(Set("{}"), nullptr);
  EXPECT_TRUE(coretest::WaitFor([&] { return w2.Ended(); }));
}

TEST_F(ServeFixture, HostinfoFields) {
  struct Case {
    std::string config;
    bool ingress, wire;
  } cases[] = {
      {R"({"AllowFunnel":{"n1.net.example:443":true}})", true, false},
      {R"({"AllowFunnel":{"n1.net.example:443":false}})", false, true},
      {R"({"Foreground":{"x":{"AllowFunnel":{"a:1":false}}}})", false, false},
      {"{}", false, false},
  };
  larkcfg::Hostinfo hi;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    ASSERT_EQ(Set(c.config), nullptr);
    ServeTestPeer::FunnelHostinfo(*n.b, hi);
    EXPECT_EQ(hi.IngressEnabled, c.ingress);
    EXPECT_EQ(hi.WireIngress, c.wire);
    EXPECT_FALSE(ServeTestPeer::FunnelHostinfo(*n.b, hi)) << "a second run changes nothing";
  }
  EXPECT_TRUE(n.logs.Has("Hostinfo.IngressEnabled changed to true"));
  EXPECT_TRUE(n.logs.Has("Hostinfo.WireIngress changed to true"));

  // The services hash: empty without services, the hash of the list's JSON and a newline.
  EXPECT_FALSE(ServeTestPeer::HashHostinfo(*n.b, hi));
  EXPECT_EQ(hi.ServicesHash, "");
  ASSERT_EQ(Set(R"({"Services":{"svc:web":{"TCP":{"443":{"HTTPS":true}}}}})"), nullptr);
  EXPECT_TRUE(ServeTestPeer::HashHostinfo(*n.b, hi));
  EXPECT_EQ(hi.ServicesHash,
            Sha256Hex(R"([{"Name":"svc:web","Ports":["tcp:443"],"Active":false}])"
                      "\n"));
}

TEST_F(ServeFixture, UndecodableStoredValueIsLoggedOnce) {
  auto key = vav::ServeConfigKey(ServeTestPeer::ProfileID(*n.b));
  ASSERT_EQ(n.store->WriteState(key, std::string_view("{not json")), nullptr);
  ServeTestPeer::Reintercept(*n.b);
  EXPECT_FALSE(n.b->ServeConfig().Valid());
  ServeTestPeer::Reintercept(*n.b);
  int logged = 0;
  {
    std::lock_guard lk(n.logs.mu);
    for (const auto& l : n.logs.lines) logged += l.find("invalid ServeConfig") != std::string::npos;
  }
  EXPECT_EQ(logged, 1) << n.logs.All();
}

TEST_F(ServeFixture, HTTPSCertificateChoice) {
  const auto dir = std::filesystem::temp_directory_path() / ("lk-servecert-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto [rc, out] = testing::nettest::Shell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "
      "/CN=n1.net.example -days 1 -keyout " + (dir / "k.pem").string() + " -out " +
      (dir / "c.pem").string() + " 2>&1");
  ASSERT_EQ(rc, 0) << out;
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream f(p);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  };
  TLSCertKeyPair pair;
  pair.CertPEM = slurp(dir / "c.pem");
  pair.KeyPEM = slurp(dir / "k.pem");
  std::filesystem::remove_all(dir);
  ASSERT_EQ(Set(R"({"TCP":{"443":{"HTTPS":true}},"Web":{"n1.net.example:443":{"Handlers":{"/":{"Text":"t"}}}}})"),
            nullptr);
  const auto saved = HookGetCertPEM;
  HookGetCertPEM.Set([&](const base::Context& ctx, LocalBackend&, const std::string& domain,
                         base::Duration) -> base::Result<TLSCertKeyPair> {
    if (!ctx.Deadline()) return std::unexpected(base::NewError("no deadline"));
    if (domain == "n1.net.example") return pair;
    return std::unexpected(base::NewError("unexpected domain " + domain));
  });
  auto cert = ServeTestPeer::CertFor(*n.b, 443, "");
  struct Case {
    std::string sni, want;
  } cases[] = {
      {"", "no SNI ServerName"},
      {"other.example", "no webserver configured for name/port"},
      {"n1.net.example", ""},
  };
  for (const auto& c : cases) {
    auto got = cert(base::tls::ClientHelloInfo{.ServerName = c.sni, .SupportedProtos = {}});
    EXPECT_EQ(got ? "" : got.error().String(), c.want) << c.sni;
    if (got) {
      EXPECT_NE(*got, nullptr);
    }
  }
  EXPECT_EQ(ServeTestPeer::CertFor(*n.b, 8443, "")(
                base::tls::ClientHelloInfo{.ServerName = "n1.net.example", .SupportedProtos = {}})
                .error()
                .String(),
            "no webserver configured for name/port");
  HookGetCertPEM = saved;
}

}  // namespace
}  // namespace ipnlocal
