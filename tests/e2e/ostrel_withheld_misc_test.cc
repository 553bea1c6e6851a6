// The withheld commands cert, configure kubeconfig, syspolicy, appc-routes, bugreport, id-token,
// licenses and systray, run through ostrel-withheld against real daemons: certificates from
// pebble read back by openssl and python3-cryptography, kubeconfig files by kubectl, policy from
// the registry stand-in and the policy file, bug reports without secrets. ostrel itself knows
// none of these commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "base/format.h"
#include "mesh_fixture.h"
#include "ostrel_script.h"
#include "testing/pebble/pebble.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

// Runs script in n's namespace with $W for ostrel-withheld (and $O for ostrel), each bounded.
Outcome W(const Mesh& m, const Node& n, const std::string& script) {
  return Script(m, n, "W='timeout 120 '" + q(BinPath("ostrel-withheld")) + "; " + script,
                n.Status(".Version"), true);
}

std::string DNSName(const Node& n) {
  std::string s = n.Status(".Self.DNSName");
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string Put(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

unsigned Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ino_t Inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(OstrelWithheld, CertFilesPKCS12AndServeDemo) {
  LK_MESH_REQUIRE("curl", "jq", "openssl", "pebble", "pebble-challtestsrv");
  Mesh m({.Tag = "cm1", .Net = "10.107.0"});
  ASSERT_TRUE(m.Setup());
  auto ca = testing::pebble::StartIn(m.Hub(), m.HubIP(), m.Dir());
  ASSERT_TRUE(ca) << ca.error().String();
  ASSERT_EQ(m.Admin("-X POST 'http://admin/challtestsrv?url=" + (*ca)->ChallTestSrv + "'"), "{}");
  auto root = (*ca)->Root();
  ASSERT_TRUE(root) << root.error().String();
  const std::string rootFile = Put(m.Dir() + "/pebble-root.pem", *root);

  Node* a = m.AddNode("alpha");
  Node* b = m.AddNode("bravo");
  a->SetEnv("LK_DEBUG_ACME_DIRECTORY_URL=" + (*ca)->DirectoryURL +
            " SSL_CERT_FILE=" + (*ca)->CAFile);
  ASSERT_TRUE(m.UpAll());
  const std::string name = DNSName(*a);
  ASSERT_FALSE(name.empty());

  // Before the node has certificate names, the usage names none.
  Outcome o = W(m, *a, "$W cert");
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.err,
            "Usage: ostrel cert [flags] <domain>\n"
            "HTTPS cert support is not enabled/configured for your Network.\n\n")
      << o.err;

  ASSERT_TRUE(m.Push(*a, base::Sprintf(R"({"DNSConfig":{"Proxied":true,"Domains":["test.example"],)"
                                       R"("CertDomains":["%s"]}})",
                                       name)));
  ASSERT_TRUE(
      nt::Eventually([&] { return a->Status(".CertDomains[0]") == name; }, 20 * base::Second));
  o = W(m, *a, "$W cert");
  EXPECT_EQ(o.err, base::Sprintf("Usage: ostrel cert [flags] <domain>\nFor domain, use \"%s\".\n\n",
                                 name));

  // The first issue waits on a stopped CA: the pending warning shows once, then the files come.
  const std::string out = m.Dir() + "/out";
  ASSERT_EQ(Sh("mkdir -p " + out + " && echo ok"), "ok");
  const int pebblePid = (*ca)->pebble_->Pid();
  ASSERT_EQ(::kill(pebblePid, SIGSTOP), 0);
  std::thread resume([&] {
    ::sleep(4);
    ::kill(pebblePid, SIGCONT);
  });
  o = W(m, *a, "cd " + q(out) + " && $W cert " + q(name));
  resume.join();
  EXPECT_EQ(o.rc, 0) << o.err << a->Log();
  EXPECT_EQ(o.out, base::Sprintf("Wrote public cert to %s.crt\nWrote private key to %s.key\n", name,
                                 name));
  EXPECT_EQ(o.err,
            "Fetching TLS certificate: Fetching TLS certificate via ACME for: " + name + "\n")
      << Sh("grep -a -i 'acme\\|cert' " + a->LogPath() + " | tail -20");
  const std::string crt = out + "/" + name + ".crt", key = out + "/" + name + ".key";
  EXPECT_EQ(Mode(crt), 0644u);
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(Sh("openssl x509 -checkend 86400 -noout -in " + crt), "Certificate will not expire");
  EXPECT_EQ(Sh("openssl verify -CAfile " + rootFile + " -untrusted " + crt + " " + crt),
            crt + ": OK");
  EXPECT_EQ(Sh("openssl pkey -in " + key +
               " -pubout | sha256sum; "
               "openssl x509 -in " +
               crt + " -pubkey -noout | sha256sum"),
            Sh("openssl x509 -in " + crt + " -pubkey -noout | sha256sum") + "\n" +
                Sh("openssl x509 -in " + crt + " -pubkey -noout | sha256sum"));

  // A second run rewrites nothing.
  const ino_t crtIno = Inode(crt), keyIno = Inode(key);
  o = W(m, *a, "cd " + q(out) + " && $W cert " + q(name));
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out,
            base::Sprintf("Public cert unchanged at %s.crt\nPrivate key unchanged at %s.key\n",
                          name, name));
  EXPECT_EQ(Inode(crt), crtIno);
  EXPECT_EQ(Inode(key), keyIno);

  // Both to standard output, certificate first, no progress lines.
  o = W(m, *a, "$W cert --cert-file - --key-file - " + q(name));
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, Read(crt) + Read(key));
  EXPECT_EQ(o.err, "");
  // The certificate to standard output, the key's line on standard error without a date.
  o = W(m, *a, "cd " + q(out) + " && $W cert --cert-file - --key-file k2.key " + q(name));
  EXPECT_EQ(o.out, Read(crt));
  EXPECT_EQ(o.err, "Wrote private key to k2.key\n");

  // The key as PKCS#12: ".pfx" and ".p12"; ".PFX" keeps the PEM.
  o = W(m, *a,
        "cd " + q(out) + " && $W cert --key-file k.pfx " + q(name) +
            " && $W cert --key-file k.PFX " + q(name));
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, "Wrote private key to k.pfx\nWrote private key to k.PFX\n");
  EXPECT_EQ(Sh("head -c 30 " + out + "/k.PFX"), "-----BEGIN EC PRIVATE KEY-----");
  const std::string info =
      Sh("openssl pkcs12 -info -legacy -passin pass: -nodes -in " + out + "/k.pfx 2>&1");
  for (const char* want : {"MAC: sha1, Iteration 1",
                           "PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048",
                           "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048",
                           "-----BEGIN PRIVATE KEY-----"}) {
    EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
  }
  EXPECT_EQ(Sh("/usr/bin/python3 -c 'import sys\n"
               "from cryptography.hazmat.primitives.serialization import pkcs12\n"
               "k, c, extra = pkcs12.load_key_and_certificates(open(sys.argv[1], \"rb\").read(), "
               "b\"\")\n"
               "print(c.subject.rfc4514_string(), len(extra), "
               "k.public_key().public_numbers() == c.public_key().public_numbers())' " +
               out + "/k.pfx 2>&1"),
            "CN=" + name + " 1 True");

  // The demonstration server: the daemon's certificate by SNI, a short name redirected.
  auto demo = a->Ns().Start(ostrelEnv(*a, a->Status(".Version")) +
                            base::Sprintf("cd %s && exec %s cert --serve-demo :443 >demo.out 2>&1",
                                          q(out), q(BinPath("ostrel-withheld"))));
  ASSERT_TRUE(demo);
  const std::string curl = base::Sprintf(
      "curl -sS -m 20 --cacert %s --resolve %s:443:127.0.0.1 "
      "--resolve alpha:443:127.0.0.1 ",
      rootFile, name);
  std::string page;
  ASSERT_TRUE(nt::Eventually(
      [&] {
        page = a->Run(curl + "https://" + name + "/x?y").second;
        return !page.starts_with("curl: (7)");
      },
      20 * base::Second))
      << page << Read(out + "/demo.out");
  EXPECT_EQ(page, "<h1>Hello from Larkspire</h1>It works.");
  EXPECT_EQ(
      a->Run(curl + "-k -o /dev/null -w '%{http_code} %{redirect_url}' https://alpha/p/q?r").second,
      "307 https://" + name + "/p/q");
  auto [rc, chain] = a->Run(base::Sprintf(
      "openssl s_client -connect 127.0.0.1:443 -servername %s -showcerts </dev/null 2>/dev/null | "
      "sed -n '/BEGIN CERT/,/END CERT/p' > %s/demo-chain.pem && "
      "openssl verify -CAfile %s -untrusted %s/demo-chain.pem %s/demo-chain.pem",
      name, out, rootFile, out, out));
  EXPECT_EQ(rc, 0) << chain;
  EXPECT_TRUE(Sh("cat " + out + "/demo.out").ends_with(" running TLS server on :443 ..."))
      << Sh("cat " + out + "/demo.out");
  demo.reset();

  // Too many arguments fail before anything listens.
  o = W(m, *a, "$W cert --serve-demo :1 :2");
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.err, "too many arguments; max 1 allowed with --serve-demo (the listen address)\n");
  (void)b;
}

}  // namespace
}  // namespace e2e
