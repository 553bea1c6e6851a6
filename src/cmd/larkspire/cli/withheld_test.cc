// The withheld commands' file formats: PKCS#12 read back by openssl and python3-cryptography,
// files left alone when unchanged, kubeconfig edits read back by kubectl, and the app
// connector's route texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "cmd/larkspire/cli/cert.h"
#include "cmd/larkspire/cli/configure.h"
#include "cmd/larkspire/cli/misc.h"

namespace cmd::larkspire::cli {
namespace {

namespace fs = std::filesystem;

// A scratch directory removed at the end of the test.
class Scratch {
 public:
  Scratch() {
    std::string t = fs::path(::testing::TempDir()) / "withheldXXXXXX";
    dir_ = ::mkdtemp(t.data());
  }
  ~Scratch() { fs::remove_all(dir_); }
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

std::string run(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (rc) *rc = WEXITSTATUS(st);
  return out;
}

std::string slurp(const std::string& path) {
  auto b = base::ReadWholeFile(path);
  return b ? *b : "";
}

void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// An EC leaf signed by an intermediate signed by a root, as PEM files in s.
void makeChain(const Scratch& s) {
  const std::string d = s.dir();
  int rc = 0;
  std::string out = run(
      "cd " + d +
          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
          "root.key -out root.crt -subj /CN=root -days 2 -addext basicConstraints=critical,CA:TRUE"
          " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout mid.key "
          "-out mid.csr -subj /CN=mid"
          " && printf 'basicConstraints=critical,CA:TRUE\\n' > ca.ext"
          " && openssl x509 -req -in mid.csr -CA root.crt -CAkey root.key -CAcreateserial -out "
          "mid.crt -days 2 -extfile ca.ext"
          " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leafpk8.key"
          " && openssl ec -in leafpk8.key -out leaf.key"
          " && openssl req -new -key leaf.key -out leaf.csr -subj /CN=alpha.mesh.example"
          " && openssl x509 -req -in leaf.csr -CA mid.crt -CAkey mid.key -CAcreateserial -out "
          "leaf.crt -days 2"
          " && cat leaf.crt mid.crt > chain.crt",
      &rc);
  ASSERT_EQ(rc, 0) << out;
}

TEST(Cert, PKCS12OpensWithOpenSSLAndPython) {
  Scratch s;
  ASSERT_NO_FATAL_FAILURE(makeChain(s));
  const std::string chain = slurp(s / "chain.crt"), key = slurp(s / "leaf.key");
  ASSERT_NE(key.find("EC PRIVATE KEY"), std::string::npos);
  auto p12 = convertToPKCS12(chain, key);
  ASSERT_TRUE(p12) << p12.error().String();
  put(s / "out.p12", *p12);

  int rc = 0;
  const std::string info =
      run("openssl pkcs12 -info -legacy -passin pass: -nodes -in " + (s / "out.p12"), &rc);
  ASSERT_EQ(rc, 0) << info;
  EXPECT_NE(info.find("MAC: sha1, Iteration 1"), std::string::npos) << info;
  EXPECT_NE(info.find("PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048"),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"),
            std::string::npos)
      << info;
  EXPECT_NE(info.find("subject=CN = alpha.mesh.example"), std::string::npos) << info;
  EXPECT_NE(info.find("subject=CN = mid"), std::string::npos) << info;

  // The 8-byte salts are random: two encodings differ.
  auto again = convertToPKCS12(chain, key);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *p12);

  const std::string py = run(
      "/usr/bin/python3 -c 'import sys\n"
      "from cryptography.hazmat.primitives.serialization import pkcs12\n"
      "k, c, extra = pkcs12.load_key_and_certificates(open(sys.argv[1], \"rb\").read(), b\"\")\n"
      "print(c.subject.rfc4514_string(), [e.subject.rfc4514_string() for e in extra], "
      "k.public_key().public_numbers() == c.public_key().public_numbers())' " +
          (s / "out.p12"),
      &rc);
  EXPECT_EQ(rc, 0) << py;
  EXPECT_EQ(py, "CN=alpha.mesh.example ['CN=mid'] True\n");
}

TEST(Cert, PKCS12RefusesBadPairs) {
  Scratch s;
  ASSERT_NO_FATAL_FAILURE(makeChain(s));
  const std::string chain = slurp(s / "chain.crt"), key = slurp(s / "leaf.key");
  struct {
    const char* name;
    std::string cert, key;
  } cases[] = {
      {"key of another certificate", chain, slurp(s / "mid.key")},
      {"no certificate", "", key},
      {"garbage key", chain,
       "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n"},
      {"truncated certificate", chain.substr(0, chain.size() / 2), key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(convertToPKCS12(c.cert, c.key));
  }
}

TEST(Cert, WriteIfChangedLeavesEqualFilesAlone) {
  Scratch s;
  const std::string path = s / "a.key";
  auto w = writeIfChanged(path, "one", 0600);
  ASSERT_TRUE(w && *w);
  struct stat st1;
  ASSERT_EQ(::stat(path.c_str(), &st1), 0);
  EXPECT_EQ(st1.st_mode & 0777, 0600u);
  w = writeIfChanged(path, "one", 0600);
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  struct stat st2;
  ASSERT_EQ(::stat(path.c_str(), &st2), 0);
  EXPECT_EQ(st1.st_ino, st2.st_ino);  // not replaced
  w = writeIfChanged(path, "two", 0600);
  ASSERT_TRUE(w && *w);
  EXPECT_EQ(slurp(path), "two");
  // A directory in the way is a failure.
  ASSERT_TRUE(fs::create_directory(s / "d"));
  EXPECT_FALSE(writeIfChanged(s / "d", "x", 0644));
}

// kubectl's view of a kubeconfig file.
std::string kubectlView(const std::string& path) {
  return run("KUBECONFIG=" + path +
             " kubectl config view --raw -o jsonpath='{.current-context} "
             "{range .clusters[*]}{.name}={.cluster.server},{end} "
             "{range .users[*]}{.name}={.user.token},{end} "
             "{range .contexts[*]}{.name}={.context.cluster}/{.context.user},{end}'");
}

TEST(Kubeconfig, UpdateKeepsOtherEntriesAndReplacesItsOwn) {
  const std::string existing =
      "apiVersion: v1\nkind: Config\npreferences: {}\ncurrent-context: other\n"
      "clusters:\n- name: other\n  cluster:\n    server: https://other.example:6443\n"
      "    tls-server-name: \"123\"\n"
      "- name: alpha.mesh.example\n  cluster:\n    server: http://stale\n"
      "users:\n- name: admin\n  user:\n    token: \"true\"\n"
      "contexts:\n- name: other\n  context:\n    cluster: other\n    user: admin\n";
  auto out = updateKubeconfig(existing, "https://", "alpha.mesh.example");
  ASSERT_TRUE(out) << out.error().String();
  // Run twice: still one entry of each for the peer.
  out = updateKubeconfig(*out, "https://", "alpha.mesh.example");
  ASSERT_TRUE(out);
  // Keys in ascending order.
  EXPECT_LT(out->find("apiVersion"), out->find("clusters"));
  EXPECT_LT(out->find("clusters"), out->find("contexts"));
  EXPECT_LT(out->find("current-context"), out->find("kind"));
  EXPECT_LT(out->find("kind"), out->find("preferences"));
  EXPECT_LT(out->find("preferences"), out->find("users"));
  // Quoted scalars stay strings.
  EXPECT_NE(out->find("\"123\""), std::string::npos) << *out;
  EXPECT_NE(out->find("\"true\""), std::string::npos) << *out;

  Scratch s;
  put(s / "config", *out);
  // kubectl lists entries by name.
  EXPECT_EQ(kubectlView(s / "config"),
            "alpha.mesh.example "
            "alpha.mesh.example=https://alpha.mesh.example,other=https://other.example:6443, "
            "admin=true,larkspire-auth=unused, "
            "alpha.mesh.example=alpha.mesh.example/larkspire-auth,other=other/admin,");
  // The stale entry was replaced where it stood.
  EXPECT_LT(out->find("name: other"), out->find("name: alpha.mesh.example")) << *out;
  EXPECT_EQ(out->find("http://stale"), std::string::npos);
}

TEST(Kubeconfig, NewAndOddFiles) {
  struct {
    const char* name;
    std::string in;
    bool ok;
  } cases[] = {
      {"empty", "", true},
      {"comment only", "# nothing\n", true},
      {"null document", "~\n", true},
      {"clusters not a list", "apiVersion: v1\nkind: Config\nclusters: {a: 1}\n", true},
      {"wrong kind", "apiVersion: v1\nkind: Pod\n", false},
      {"quoted kind", "apiVersion: \"v1\"\nkind: 'Config'\n", true},
      {"no apiVersion", "kind: Config\n", false},
      {"a list", "- a\n- b\n", false},
      {"a scalar", "hello\n", false},
      {"bad yaml", "apiVersion: v1\nkind: [Config\n", false},
      {"kind a map", "apiVersion: v1\nkind: {a: Config}\n", false},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = updateKubeconfig(c.in, "http://", "beta.mesh.example");
    ASSERT_EQ(bool(out), c.ok) << (out ? *out : out.error().String());
    if (!out) {
      EXPECT_EQ(out.error().String(), "invalid kubeconfig");
      continue;
    }
    put(s / "k", *out);
    EXPECT_EQ(kubectlView(s / "k"),
              "beta.mesh.example beta.mesh.example=http://beta.mesh.example, "
              "larkspire-auth=unused, beta.mesh.example=beta.mesh.example/larkspire-auth,");
  }
}

TEST(Kubeconfig, HostileYAMLIsBounded) {
  // Aliases that double nine times per level: expanded, far more nodes than allowed.
  std::string bomb = "apiVersion: v1\nkind: Config\na0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 12; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  std::string deep =
      "apiVersion: v1\nkind: Config\nx: " + std::string(500, '[') + std::string(500, ']') + "\n";
  for (const std::string* in : {&bomb, &deep}) {
    auto out = updateKubeconfig(*in, "https://", "a.b");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().String(), "invalid kubeconfig");
  }
  // A few aliases are written out where they are used.
  auto out =
      updateKubeconfig("apiVersion: v1\nkind: Config\nx: &x {k: v}\ny: *x\n", "https://", "a.b");
  ASSERT_TRUE(out) << out.error().String();
  EXPECT_NE(out->find("y:\n  k: v"), std::string::npos) << *out;
}

TEST(Kubeconfig, PathListAndWrites) {
  Scratch s;
  put(s / "second", "apiVersion: v1\nkind: Config\n");
  ASSERT_TRUE(fs::create_directory(s / "dir"));
  const char* old = std::getenv("KUBECONFIG");
  const std::string saved = old ? old : "";
  ::setenv("KUBECONFIG", (s / "missing" + ":" + s / "dir" + ":" + s / "second").c_str(), 1);
  EXPECT_EQ(kubeconfigPath(), s / "second");
  ::setenv("KUBECONFIG", (s / "missing" + ":" + s / "last").c_str(), 1);
  EXPECT_EQ(kubeconfigPath(), s / "last");
  if (old) {
    ::setenv("KUBECONFIG", saved.c_str(), 1);
  } else {
    ::unsetenv("KUBECONFIG");
  }

  // Through a symlink: the target is rewritten with its mode, the link stays a link.
  put(s / "real", "apiVersion: v1\nkind: Config\nfoo: bar\n");
  ASSERT_EQ(::chmod((s / "real").c_str(), 0640), 0);
  fs::create_symlink(s / "real", s / "link");
  ASSERT_FALSE(setKubeconfigForPeer("https://", "a.mesh.example", s / "link"));
  EXPECT_TRUE(fs::is_symlink(s / "link"));
  struct stat st;
  ASSERT_EQ(::stat((s / "real").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(slurp(s / "real").find("current-context: a.mesh.example"), std::string::npos);
  EXPECT_NE(slurp(s / "real").find("foo: bar"), std::string::npos);

  // A new file in new directories: 0600.
  const std::string fresh = s / "x/y/config";
  EXPECT_FALSE(checkKubeconfigWritable(fresh));
  ASSERT_FALSE(setKubeconfigForPeer("http://", "b.mesh.example", fresh));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An invalid file is left as it was.
  put(s / "pod", "apiVersion: v1\nkind: Pod\n");
  auto err = setKubeconfigForPeer("https://", "a.mesh.example", s / "pod");
  EXPECT_EQ(err.String(), "invalid kubeconfig");
  EXPECT_EQ(slurp(s / "pod"), "apiVersion: v1\nkind: Pod\n");
}

TEST(Kubeconfig, Resolution) {
  vav::ipnstate::Status st;
  st.Peer.emplace();
  auto peer = [&](uint8_t k, std::string dns, std::string ip, std::vector<std::string> allowed) {
    auto p = std::make_shared<vav::ipnstate::PeerStatus>();
    p->DNSName = std::move(dns);
    p->LarkspireIPs.emplace();
    p->LarkspireIPs->push_back(*base::netip::ParseAddr(ip));
    auto a = std::make_shared<std::vector<base::netip::Prefix>>();
    for (const auto& s : allowed) a->push_back(*base::netip::ParsePrefix(s));
    p->AllowedIPs = a;
    std::array<uint8_t, 32> raw{};
    raw[0] = k;
    (*st.Peer)[types::key::NodePublicFromRaw32(raw)] = p;
  };
  peer(1, "proxy.mesh.example.", "100.64.0.2", {"100.64.0.2/32", "100.100.5.0/24"});
  peer(2, "router.mesh.example.", "100.64.0.3", {"100.64.0.3/32", "100.100.9.9/32"});
  larkcfg::DNSConfig nm;
  nm.ExtraRecords = std::vector<larkcfg::DNSRecord>{
      {.Name = "svc.mesh.example.", .Type = "", .Value = "100.100.9.9"},
      {.Name = "far.mesh.example.", .Type = "", .Value = "100.100.5.7"},
      {.Name = "bad.mesh.example.", .Type = "", .Value = "nope"},
  };
  struct {
    const char* arg;
    std::string want;  // "!" + the error text for failures
  } cases[] = {
      {"proxy", "proxy.mesh.example."},
      {"PROXY.mesh.example", "proxy.mesh.example."},
      {"100.64.0.3", "router.mesh.example."},
      {"svc", "svc.mesh.example."},
      {"svc.mesh.example", "svc.mesh.example."},
      {"100.100.9.9", "svc.mesh.example."},
      {"far", "!\"far\" is in RurerUZO, but is not currently reachable on any known peer"},
      {"bad", "!error parsing ExtraRecord IP address \"nope\": "},
      {"nobody", "!no peer found for \"nobody\""},
      {"a b", "!no peer found for \"a b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto got = nodeOrServiceDNSNameFromArg(st, nm, c.arg);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(got.error().String().starts_with(c.want.substr(1))) << got.error().String();
    } else {
      ASSERT_TRUE(got) << got.error().String();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(AppcRoutes, Texts) {
  appc::RouteInfo ri;
  auto addrs = [](int n) {
    std::vector<base::netip::Addr> v;
    for (int i = 0; i < n; ++i)
      v.push_back(*base::netip::ParseAddr("192.0.2." + std::to_string(i + 1)));
    return v;
  };
  ri.Domains["b.example"] = addrs(3);
  ri.Domains["long.example.com"] = addrs(5);
  ri.Domains["a.example"] = addrs(3);
  EXPECT_EQ(getSummarizeLearnedOutput(ri),
            "long.example.com 5\na.example        3\nb.example        3\n");
  EXPECT_EQ(getSummarizeLearnedOutput(appc::RouteInfo{}), "");

  appc::RouteInfo small;
  small.Domains["x.example"] = addrs(1);
  small.Control = {*base::netip::ParsePrefix("10.1.0.0/16")};
  EXPECT_EQ(getAllOutput(small),
            "Learned Routes\n==============\n{\n   \"x.example\": [\n     \"192.0.2.1\"\n   ]\n }"
            "\n\nRoutes from Policy\n==================\n[\n   \"10.1.0.0/16\"\n ]\n");
  EXPECT_EQ(getAllOutput(appc::RouteInfo{}),
            "Learned Routes\n==============\nnull\n\nRoutes from Policy\n==================\n"
            "null\n");
}

}  // namespace
}  // namespace cmd::larkspire::cli
