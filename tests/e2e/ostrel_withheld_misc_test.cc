// The withheld commands cert, configure kubeconfig, syspolicy, appc-routes, bugreport, id-token,
// licenses and systray, run through ostrel-withheld against real daemons: certificates from
// pebble read back by openssl and python3-cryptography, kubeconfig files by kubectl, policy from
// the registry stand-in and the policy file, bug reports without secrets. ostrel itself knows
// none of these commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "base/format.h"
#include "mesh_fixture.h"
#include "ostrel_script.h"
#include "testing/pebble/pebble.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

// $W in script stands for ostrel-withheld, $O for ostrel.
constexpr auto& W = Withheld;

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

  // Only a key file: no certificate file, no names derived from the domain.
  o = W(m, *a,
        "mkdir -p " + q(out + "/only") + " && cd " + q(out + "/only") +
            " && $W cert --key-file only.key " + q(name) + " && ls");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, "Wrote private key to only.key\nonly.key\n");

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

// Polls until path holds want (or 30 s pass); what it held last.
std::string WaitFor(const std::string& path, const std::string& want) {
  std::string got;
  nt::Eventually(
      [&] {
        got = Read(path);
        return got.find(want) != std::string::npos;
      },
      30 * base::Second);
  return got;
}

TEST(OstrelWithheld, KubeconfigPolicyAppcAndBugReport) {
  LK_MESH_REQUIRE("curl", "jq", "kubectl", "unshare", "tmux", "grep");
  Mesh m({.Tag = "cm2", .Net = "10.107.1"});
  ASSERT_TRUE(m.Setup());
  const std::string authKey = m.AuthKey();
  Node* a = m.AddNode("alpha");
  Node* b = m.AddNode("bravo");
  const std::string policy =
      Put(m.Dir() + "/syspolicy.json", R"({"ManagedByCaption": "from the file"})");
  ASSERT_TRUE(a->Start("--syspolicy-file=" + policy));
  ASSERT_TRUE(b->Start());
  for (Node* n : {a, b}) {
    ASSERT_TRUE(n->Up(authKey));
    ASSERT_TRUE(m.PushRelayMap(*n));
  }
  ASSERT_TRUE(m.WaitPeers());
  ASSERT_TRUE(
      nt::Eventually([&] { return a->Status(".BackendState") == "Running"; }, 30 * base::Second))
      << a->Status(".BackendState");
  const std::string bravo = DNSName(*b);
  ASSERT_FALSE(bravo.empty());

  // ostrel itself has none of these commands.
  for (const char* cmd : {"cert", "configure", "syspolicy", "bugreport", "id-token", "licenses",
                          "systray", "appc-routes"}) {
    SCOPED_TRACE(cmd);
    Outcome o = Script(m, *a, std::string("$O ") + cmd, a->Status(".Version"), true);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.err, std::string("ostrel: unknown subcommand: ") + cmd + "\n");
  }

  // configure kubeconfig: KUBECONFIG's first existing file, other entries kept.
  const std::string kube = m.Dir() + "/kube";
  ASSERT_EQ(Sh("mkdir -p " + kube + "/ro && echo ok"), "ok");
  Put(kube + "/config",
      "apiVersion: v1\nkind: Config\ncurrent-context: other\n"
      "clusters:\n- name: other\n  cluster:\n    server: https://other.example:6443\n"
      "users:\n- name: admin\n  user:\n    token: secret-admin-token\n"
      "contexts:\n- name: other\n  context:\n    cluster: other\n    user: admin\n");
  const std::string env = "KUBECONFIG=" + kube + "/missing:" + kube + "/config ";
  Outcome o = W(m, *a, env + "$W configure kubeconfig bravo");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, base::Sprintf("kubeconfig configured for \"%s\" at URL \"https://%s\"\n", bravo,
                                 bravo));
  const std::string view = "KUBECONFIG=" + kube +
                           "/config kubectl config view --raw -o jsonpath='{.current-context} "
                           "{range .clusters[*]}{.name}={.cluster.server},{end} "
                           "{range .users[*]}{.name}={.user.token},{end} "
                           "{range .contexts[*]}{.name}={.context.cluster}/{.context.user},{end}'";
  EXPECT_EQ(Sh(view), base::Sprintf("%s %s=https://%s,other=https://other.example:6443, "
                                    "admin=secret-admin-token,larkspire-auth=unused, "
                                    "%s=%s/larkspire-auth,other=other/admin,",
                                    bravo, bravo, bravo, bravo, bravo));
  // A URL with the http scheme: plain HTTP, the same entries replaced.
  o = W(m, *a, env + "$W configure kubeconfig http://bravo");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_NE(Sh(view).find(bravo + "=http://" + bravo + ",other="), std::string::npos) << Sh(view);
  EXPECT_EQ(Sh("grep -c 'name: " + bravo + "' " + kube + "/config"), "2");  // cluster, context

  // An https URL keeps HTTPS even with --http.
  o = W(m, *a, env + "$W configure kubeconfig --http https://bravo");
  EXPECT_EQ(o.out,
            base::Sprintf("kubeconfig configured for \"%s\" at URL \"https://%s\"\n", bravo, bravo))
      << o.err;

  // A file that is no kubeconfig stays as it was.
  const std::string pod = Put(kube + "/pod", "apiVersion: v1\nkind: Pod\n");
  o = W(m, *a, "KUBECONFIG=" + pod + " $W configure kubeconfig bravo");
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.err, "invalid kubeconfig\n");
  EXPECT_EQ(Read(pod), "apiVersion: v1\nkind: Pod\n");
  // A read-only directory is refused before anything is written.
  o = W(m, *a,
        base::Sprintf("unshare -m sh -c \"mount --bind %s/ro %s/ro && mount -o remount,bind,ro "
                      "%s/ro && KUBECONFIG=%s/ro/config $W configure kubeconfig bravo\"",
                      kube, kube, kube, kube));
  EXPECT_EQ(o.rc, 1);
  EXPECT_TRUE(
      o.err.starts_with(base::Sprintf("cannot write kubeconfig at \"%s/ro/config\": ", kube)))
      << o.err;
  EXPECT_EQ(Sh("ls -A " + kube + "/ro"), "");
  o = W(m, *a, env + "$W configure kubeconfig nobody");
  EXPECT_EQ(o.err, "no peer found for \"nobody\"\n");

  // syspolicy: the policy file at start, a registry value after a reload.
  o = W(m, *a, "$W syspolicy list");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out,
            "Name              Origin             Value          Error\n"
            "----              ------             -----          -----\n"
            "ManagedByCaption  JSONFile (Device)  from the file  \n\n");
  const std::string regKey = a->Root() + "/Registry/HKLM/SOFTWARE/Policies/Brackwood";
  ASSERT_EQ(Sh("mkdir -p " + regKey + " && echo ok"), "ok");
  Put(regKey + "/.values",
      "\"ManagedByOrganizationName\"=sz:\"Example Org\"\n\"KeyExpirationNotice\"=sz:\"soon\"\n");
  o = W(m, *a, "$W syspolicy reload");
  EXPECT_EQ(o.rc, 0) << o.err;
  // Sorted by key; an item with an error has no value and its error in braces.
  for (const char* want : {"\nKeyExpirationNotice        Platform (Device)                 {",
                           "\nManagedByCaption           JSONFile (Device)  from the file  \n",
                           "\nManagedByOrganizationName  Platform (Device)  Example Org    \n"}) {
    EXPECT_NE(o.out.find(want), std::string::npos) << want << "\n" << o.out;
  }
  EXPECT_LT(o.out.find("KeyExpirationNotice"), o.out.find("ManagedByCaption"));
  EXPECT_LT(o.out.find("ManagedByCaption"), o.out.find("ManagedByOrganizationName"));
  // The scratch files stay in the test's own directory.
  const Outcome js = W(m, *a,
                       "cd " + q(m.Dir()) +
                           " && $W syspolicy list --json | jq -S . > list.json && "
                           "$W syspolicy reload --json | jq -S . > reload.json && "
                           "cmp list.json reload.json && "
                           "jq -r '.Settings.ManagedByOrganizationName.Value' list.json");
  EXPECT_EQ(js.rc, 0) << js.err;
  EXPECT_EQ(js.out, "Example Org\n");

  // appc-routes: not a connector, then one with two advertised routes.
  o = W(m, *a, "$W appc-routes");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, "not a connector\n");
  int rc = 0;
  a->API("PATCH", "prefs",
         R"({"AppConnector":{"Advertise":true},"AppConnectorSet":true,)"
         R"("AdvertiseRoutes":["10.9.0.0/24","10.9.1.0/24"],"AdvertiseRoutesSet":true})",
         &rc);
  ASSERT_EQ(rc, 0);
  o = W(m, *a, "$W appc-routes -n --map; $W appc-routes --map; $W appc-routes --all");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out,
            "2\nnull\nLearned Routes\n==============\nnull\n\nRoutes from Policy\n"
            "==================\nnull\n\n");

  // bugreport: one marker; two arguments refused.
  o = W(m, *a, "$W bugreport 'cm2 note'");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("BUG-") && o.out.ends_with("\n") &&
              o.out.find('\n') == o.out.size() - 1)
      << o.out;
  o = W(m, *a, "$W bugreport a b");
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.err, "unknown arguments\n");

  // --record in a terminal: Enter ends the recording, the second marker follows.
  const std::string rec = m.Dir() + "/rec";
  Put(rec + ".sh", ostrelEnv(*a, a->Status(".Version")) + "W=" + q(BinPath("ostrel-withheld")) +
                       "; $W bugreport --record recording >" + rec + ".out 2>&1; echo $? >" + rec +
                       ".rc\n");
  const std::string tmux = "tmux -S " + q(rec + ".sock") + " ";
  ASSERT_EQ(a->Run(tmux + "new-session -d -s rec -x 200 -y 20 'sh " + rec + ".sh'").first, 0);
  const std::string prompt =
      "Recording started; please reproduce your issue and then press Enter...\n";
  EXPECT_EQ(WaitFor(rec + ".out", prompt), prompt);
  EXPECT_EQ(Read(rec + ".rc"), "") << "ended before Enter";
  a->Run(tmux + "send-keys -t rec Enter");
  EXPECT_EQ(WaitFor(rec + ".rc", "\n"), "0\n");
  const std::string recOut = Read(rec + ".out");
  EXPECT_TRUE(recOut.starts_with(prompt + "BUG-")) << recOut;
  EXPECT_TRUE(recOut.ends_with(
      "\nPlease provide both bugreport markers above to the support team or GitHub issue.\n"))
      << recOut;
  a->Run(tmux + "kill-server");

  // --diagnose: no secret in any text form in its output or in the daemon's log.
  o = W(m, *a, "$W bugreport --diagnose 'secrets check' >" + m.Dir() + "/diag.out 2>&1");
  EXPECT_EQ(o.rc, 0) << Read(m.Dir() + "/diag.out");
  EXPECT_TRUE(nt::Eventually(
      [&] { return Sh("grep -ac 'user bugreport note: secrets check' " + a->LogPath()) == "1"; },
      10 * base::Second));
  const std::string forms = m.Dir() + "/secret-forms";
  const std::string found = Sh(base::Sprintf("/usr/bin/python3 %s/secret_forms.py %s %s 2>&1 >%s",
                                             LK_TESTDATA, a->StateFile(), authKey, forms),
                               &rc);
  ASSERT_EQ(rc, 0) << found;
  ASSERT_GE(std::atoi(found.c_str()), 3) << found;  // node, machine, auth key at least
  Sh("printf 'nlpriv:\\n' >> " + forms);
  EXPECT_EQ(Sh("grep -aoF -f " + forms + " " + m.Dir() + "/diag.out " + a->LogPath() +
               " | cut -c1-100 | head -5"),
            "");

  // id-token waits for the works-in-progress knob.
  o = W(m, *a, "$W id-token aud");
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.err, "ostrel id-token: works-in-progress require OSTREL_USE_WIP_CODE=1 envvar\n");
  o = W(m, *a, "$W id-token");
  EXPECT_EQ(o.err, "ostrel id-token: works-in-progress require OSTREL_USE_WIP_CODE=1 envvar\n");
  o = W(m, *a, "LARKSPIRE_USE_WIP_CODE=1 $W id-token");
  EXPECT_EQ(o.err, "usage: ostrel id-token <aud>\n");
  // Past the knob, the coordination server's token for the audience.
  o = W(
      m, *a,
      "cd " + q(m.Dir()) +
          " && LARKSPIRE_USE_WIP_CODE=1 $W id-token https://aud.example >tok && cut -d. -f2 tok | "
          "/usr/bin/python3 -c 'import base64, sys; t = sys.stdin.read().strip(); "
          "print(base64.urlsafe_b64decode(t + \"=\" * (-len(t) % 4)).decode())' | jq -r '.aud, "
          ".sub'");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, "https://aud.example\n" + a->Status(".Self.DNSName") + "\n");

  // licenses and systray.
  o = W(m, *a, "$W licenses; $W systray");
  EXPECT_EQ(o.rc, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("\nOstrel wouldn't be possible")) << o.out;
  EXPECT_NE(o.out.find("The Larkspire systray app is not included in this client build.\n"
                       "To run it manually, see "),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("HIDDEN"), std::string::npos);
}

// ssh (on ostrel's own command line) to a real sshd in bravo's namespace: ssh trusts only the
// host key the coordination server advertises for bravo, and peers whose names are no host
// names add no known-hosts line and run nothing.
TEST(OstrelSSH, RealSSHDWithTheAdvertisedHostKey) {
  LK_MESH_REQUIRE("curl", "jq", "ssh", "sshd", "ssh-keygen", "ssh-agent");
  Mesh m({.Tag = "cm3", .Net = "10.107.2"});
  ASSERT_TRUE(m.Setup());
  Node* a = m.AddNode("alpha");
  Node* b = m.AddNode("bravo");
  ASSERT_TRUE(m.UpAll());
  const std::string d = m.Dir() + "/ssh";
  ASSERT_EQ(Sh("mkdir -p " + d + " && cd " + d +
               " && ssh-keygen -q -t ed25519 -N '' -f hk && ssh-keygen -q -t ed25519 -N '' -f hk2"
               " && ssh-keygen -q -t ed25519 -N '' -f ck && cp ck.pub authorized_keys && echo ok"),
            "ok");
  // sshd's privilege-separation directory; made here only when missing, and removed after.
  const bool madeRunSSHD =
      Sh("test -d /run/sshd || { mkdir -m 0755 /run/sshd && echo made; }") == "made";
  struct cleanup {
    bool on;
    ~cleanup() {
      if (on) Sh("rmdir /run/sshd");
    }
  } rmRunSSHD{madeRunSSHD};
  auto sshd = [&](const std::string& hostKey) {
    Put(d + "/sshd_config",
        base::Sprintf("Port 22\nListenAddress 0.0.0.0\nHostKey %s/%s\nAuthorizedKeysFile %s/"
                      "authorized_keys\nPermitRootLogin yes\nStrictModes no\nUsePAM no\n"
                      "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                      "PidFile %s/sshd.pid\n",
                      d, hostKey, d, d));
    return b->Ns().Start("exec /usr/sbin/sshd -D -e -f " + d + "/sshd_config 2>" + d + "/sshd.log");
  };
  auto daemon = sshd("hk");
  ASSERT_TRUE(daemon);

  // bravo's own record with its host key, and three peers whose names would match other hosts
  // or run a command if they stood in a known-hosts line or a shell command.
  const std::string hostKey = Read(d + "/hk.pub");
  const std::string bravoNode = m.Admin(
      "-sS http://admin/nodes | jq -c --arg k " + q(hostKey.substr(0, hostKey.size() - 1)) +
      " '.[] | select(.Node.Name | startswith(\"bravo.\")) | .Node | .Hostinfo.sshHostKeys = "
      "[$k]'");
  ASSERT_NE(bravoNode.find("ssh-ed25519"), std::string::npos) << bravoNode;
  std::string peers = "[" + bravoNode;
  int i = 1;
  for (const char* name : {"*", "a,b.", "$(touch x)."}) {
    const std::string ip = base::Sprintf("100.90.0.%d", i);
    peers += base::Sprintf(
        R"(,{"ID":%d,"StableID":"nssh%d","Name":%s,"User":1,"Key":"nodekey:%064x",)"
        R"("Addresses":["%s/32"],"AllowedIPs":["%s/32"],"Online":true,"MachineAuthorized":true,)"
        R"("Hostinfo":{"Hostname":"odd%d","OS":"linux","sshHostKeys":["ssh-ed25519 AAAAodd%d"]}})",
        9100 + i, i, Sh("printf %s " + q(name) + " | jq -Rs ."), 0x100 + i, ip, ip, i, i);
    ++i;
  }
  ASSERT_TRUE(m.Push(*a, R"({"PeersChanged":)" + peers + "]}"));
  ASSERT_TRUE(nt::Eventually(
      [&] { return a->Status("[.Peer[] | select(.sshHostKeys != null)] | length") == "4"; },
      20 * base::Second))
      << a->Status(".Peer");
  const std::string agent = "eval $(ssh-agent -a " + d + "/agent.sock) >/dev/null && ssh-add -q " +
                            d + "/ck 2>/dev/null; ";
  const std::string stopAgent = "; rc=$?; kill $SSH_AGENT_PID; exit $rc";
  Outcome o = Script(
      m, *a, agent + "cd " + q(d) + " && timeout 60 $O ssh root@bravo echo logged-in" + stopAgent,
      a->Status(".Version"));
  EXPECT_EQ(o.rc, 0) << o.err << Read(d + "/sshd.log");
  EXPECT_EQ(o.out, "logged-in\n") << o.err;

  // The known-hosts file: bravo's key under its name and addresses, which ssh-keygen -F finds;
  // no line for the odd names.
  const std::string kh = a->Root() + "/Users/root/AppData/Roaming/larkspire/ssh_known_hosts";
  const std::string lines = Read(kh);
  // Names stand as the peers' full DNS names, final dot included (what ssh is given).
  const std::string bravoFQDN = b->Status(".Self.DNSName");
  EXPECT_NE(lines.find(bravoFQDN + " " + hostKey.substr(0, hostKey.size() - 1) + "\n"),
            std::string::npos)
      << lines;
  for (const std::string& host : {bravoFQDN, b->MeshIP()}) {
    int rc = 0;
    Sh("ssh-keygen -F " + q(host) + " -f " + q(kh), &rc);
    EXPECT_EQ(rc, 0) << host << "\n" << lines;
  }
  for (const char* odd : {"*", "a,b", "$(touch"}) {
    EXPECT_EQ(lines.find(std::string("\n") + odd), std::string::npos) << odd << "\n" << lines;
    EXPECT_FALSE(lines.starts_with(odd)) << lines;
  }
  o = Script(m, *a, "cd " + q(d) + " && timeout 20 $O ssh 'root@$(touch x)' true",
             a->Status(".Version"));
  EXPECT_NE(o.rc, 0);
  EXPECT_EQ(Sh("ls " + d + "/x 2>/dev/null"), "") << "a peer's name ran as a command";

  // Another host key on bravo: ssh refuses to log in.
  daemon.reset();
  daemon = sshd("hk2");
  ASSERT_TRUE(daemon);
  o = Script(m, *a,
             agent + "cd " + q(d) + " && timeout 60 $O ssh root@bravo echo logged-in" + stopAgent,
             a->Status(".Version"));
  EXPECT_NE(o.rc, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("Host key verification failed."), std::string::npos) << o.err;
  daemon.reset();
}

}  // namespace
}  // namespace e2e
