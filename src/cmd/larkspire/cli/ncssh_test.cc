/*
 * Checks the parts of ssh and nc that can be tested without a daemon or a running ssh: peer
 * lookup, known-hosts text, the destination and argument list, the mesh-client check, the program
 * search and port parsing. One fixed status with five peers, some with hostile names or keys,
 * feeds the first three tests, so a change to it shows in all of them. The remaining tests work on
 * process-wide state, the client hook, PATH and the current folder, and put it back at the end, or
 * on plain strings.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "cmd/larkspire/cli/diag.h"

namespace cmd::larkspire::cli {
namespace {

using vav::ipnstate::PeerStatus;
using vav::ipnstate::Status;

// Only the first byte varies, so different numbers give different map keys, and the same number
// finds the same peer again.
types::key::NodePublic nodeKey(uint8_t b) {
  std::array<uint8_t, 32> raw{};
  raw[0] = b;
  return types::key::NodePublicFromRaw32(raw);
}

// Addresses have to be valid, because the parse result is used unchecked. With no keys given,
// SSH_HostKeys stays unset, as for a peer that advertises none.
std::shared_ptr<PeerStatus> sshPeer(std::string dns, std::vector<std::string> ips,
                                    std::vector<std::string> keys = {}) {
  auto p = std::make_shared<PeerStatus>();
  p->DNSName = std::move(dns);
  p->LarkspireIPs.emplace();
  for (const auto& ip : ips) p->LarkspireIPs->push_back(*base::netip::ParseAddr(ip));
  if (!keys.empty()) p->SSH_HostKeys = std::move(keys);
  return p;
}

// Peer 1 is the ordinary one, with blanks around its key that have to be trimmed. Peer 2 has IPv6
// only, and a key with a line break inside. Peer 5 has no key, so it matters for destinations
// alone.
Status sshStatus() {
  Status st;
  st.Peer.emplace();
  (*st.Peer)[nodeKey(1)] =
      sshPeer("peer1.mesh.example.", {"100.64.0.2", "fd7a::2"}, {"  ssh-ed25519 AAAAkey1 \n"});
  (*st.Peer)[nodeKey(2)] = sshPeer("v6only.mesh.example.", {"fd7a::3"}, {"ssh-rsa AAA\nBBB"});
  // Names no host name may have: never a known-hosts name or an ssh destination.
  (*st.Peer)[nodeKey(3)] = sshPeer("*", {"100.64.0.4"}, {"ssh-ed25519 AAAAstar"});
  (*st.Peer)[nodeKey(4)] = sshPeer("a,b.mesh.example.", {"100.64.0.5"}, {"ssh-ed25519 AAAAab"});
  (*st.Peer)[nodeKey(5)] = sshPeer("$(touch x).", {"100.64.0.6"});
  return st;
}

// An empty want stands for no match, which has to show in the flag as well as in the name.
TEST(SSH, PeerMatching) {
  const Status st = sshStatus();
  const struct {
    std::string arg, want;  // the matched peer's DNS name, "" for none
  } cases[] = {
      {"PEER1", "peer1.mesh.example."},  // the first label, ignoring case
      {"peer1.MESH.example", "peer1.mesh.example."},
      {"peer1.mesh.example.", "peer1.mesh.example."},
      {"PEER1.", ""},  // with a final dot only the whole name matches
      {"100.64.0.2", "peer1.mesh.example."},
      {"fd7a::3", "v6only.mesh.example."},
      {"100.64.9.9", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto [name, found] = nodeDNSNameFromArg(st, c.arg);
    EXPECT_EQ(found, !c.want.empty()) << c.arg;
    EXPECT_EQ(name, c.want) << c.arg;
  }
  // Peer 1 lists both families and gives its IPv4 address; peer 2 has only IPv6 to give. A peer
  // without any address reports false.
  EXPECT_EQ(ipFromPeerStatus(*(*st.Peer).at(nodeKey(1))).first, "100.64.0.2");
  EXPECT_EQ(ipFromPeerStatus(*(*st.Peer).at(nodeKey(2))).first, "fd7a::3");
  EXPECT_FALSE(ipFromPeerStatus(PeerStatus()).second);
}

// The whole text is compared, so the order counts too: peers by key number, and for each the name
// before its addresses.
TEST(SSH, KnownHostsLines) {
  // One key and two addresses: three lines; a key with a line break inside: none; invalid names
  // get no line of their own, their addresses still do.
  EXPECT_EQ(genKnownHosts(sshStatus()),
            "peer1.mesh.example. ssh-ed25519 AAAAkey1\n"
            "100.64.0.2 ssh-ed25519 AAAAkey1\n"
            "fd7a::2 ssh-ed25519 AAAAkey1\n"
            "100.64.0.4 ssh-ed25519 AAAAstar\n"
            "100.64.0.5 ssh-ed25519 AAAAab\n");
}

TEST(SSH, DestinationAndArguments) {
  const Status st = sshStatus();
  EXPECT_EQ(sshDestination(st, "peer1", true), "peer1.mesh.example.");
  // With corpDNS off the address replaces even a valid name.
  EXPECT_EQ(sshDestination(st, "peer1", false), "100.64.0.2");
  EXPECT_EQ(sshDestination(st, "100.64.9.9", true), "100.64.9.9");        // no peer: as typed
  EXPECT_EQ(sshDestination(st, "100.64.0.6", true), "100.64.0.6");        // "$(touch x)." never
  EXPECT_EQ(sshDestination(st, "A,B.mesh.example", true), "100.64.0.5");  // nor "a,b..."

  sshPlan p;
  p.ssh = "/usr/bin/ssh";
  p.knownHosts = "/home/u/.config/larkspire/ssh_known_hosts";
  // The quote inside the path would open a string in the shell and has to arrive as \'. The socket
  // further down has a blank instead and is put in single quotes.
  p.self = "/opt/o's/ostrel";
  p.dest = "peer1.mesh.example.";
  p.rest = {"uptime"};
  // The part that all plans with these paths share, up to the -o before the proxy command; each
  // check appends its own ending.
  const std::vector<std::string> head = {"/usr/bin/ssh",
                                         "-o",
                                         "UserKnownHostsFile "
                                         "\"/home/u/.config/larkspire/ssh_known_hosts\"",
                                         "-o",
                                         "UpdateHostKeys no",
                                         "-o",
                                         "StrictHostKeyChecking yes",
                                         "-o",
                                         "CanonicalizeHostname no",
                                         "-o"};
  // The default pipe: no socket argument, two blanks before nc; the path quoted for /bin/sh.
  auto want = head;
  want.insert(want.end(),
              {"ProxyCommand /opt/o\\'s/ostrel  nc %h %p", "peer1.mesh.example.", "uptime"});
  EXPECT_EQ(sshArgv(p), want);
  p.user = "root";
  p.socket = "/run/x y/pipe";
  p.verbose = true;
  want = head;
  // The verbose flag stands directly after the program, ahead of the options.
  want.insert(want.begin() + 1, "-vvv");
  want.insert(want.end(), {"ProxyCommand /opt/o\\'s/ostrel --socket='/run/x y/pipe' nc %h %p",
                           "root@peer1.mesh.example.", "uptime"});
  EXPECT_EQ(sshArgv(p), want);
  // ssh expands %-tokens in both path options: a pipe's socket file holds a % of its own.
  p.verbose = false;
  p.socket = "/run/lk/pipe-protected/brackwood%5Cbrackwoodd";
  p.knownHosts = "/home/100%/ssh_known_hosts";
  p.self = "/opt/a%b/ostrel";
  const auto got = sshArgv(p);
  ASSERT_GE(got.size(), 10u);
  EXPECT_EQ(got[2], "UserKnownHostsFile \"/home/100%%/ssh_known_hosts\"");
  // The %5C of the socket's name becomes %%5C, so ssh hands on the same file name, while %h and %p
  // stay single for ssh to fill in.
  EXPECT_EQ(got[10],
            "ProxyCommand /opt/a%%b/ostrel --socket=/run/lk/pipe-protected/brackwood%%5Cbrackwoodd "
            "nc %h %p");
}

TEST(SSH, OverTheMeshOnlyFromAMeshClient) {
  auto old = HookSSHClient;
  const struct {
    std::string v;
    bool want;
  } cases[] = {{"", false},
               {"100.64.0.2", false},
               {"100.64.0.2 51234 22", true},
               {"192.0.2.1 51234 22", false},
               {"nope 1 2", false}};
  for (const auto& c : cases) {
    // The hook refers to the loop's c, so it must not outlive the table; the old one is put back
    // below. The check in the loop is an EXPECT, which never skips that step.
    HookSSHClient = [&] { return c.v; };
    EXPECT_EQ(isSSHOverLarkspire(), c.want) << c.v;
  }
  HookSSHClient = old;
}

// An empty PATH entry, or no PATH at all, never finds the current folder's program.
TEST(SSH, LookPathSkipsEmptyEntries) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/lookpathXXXXXX";
  // mkdtemp replaces the X's in tmpl itself, so the paths are built only afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl, cwd = dir + "/cwd", bin = dir + "/bin";
  ASSERT_EQ(::mkdir(cwd.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  // Both folders hold an executable ssh. If an empty entry stood for the current folder, "::"
  // followed by bin would find the copy in cwd first, and ":" would find one at all.
  for (const std::string& d : {cwd, bin}) {
    std::ofstream(d + "/ssh") << "#!/bin/sh\n";
    ASSERT_EQ(::chmod((d + "/ssh").c_str(), 0755), 0);
  }
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  const char* oldPath = std::getenv("PATH");
  // Copied, because the loop changes PATH and the pointer from getenv need not stay valid. No
  // value means PATH was unset and has to be unset again.
  const std::optional<std::string> savedPath =
      oldPath ? std::optional<std::string>(oldPath) : std::nullopt;
  const struct {
    std::optional<std::string> path;
    std::string want;  // "" when nothing is found
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {":", ""},
      {"/nonexistent:", ""},
      {"::" + bin, bin + "/ssh"},
      {bin + ":", bin + "/ssh"},
      {".", "./ssh"},  // "." named outright is the user's choice
  };
  for (const auto& c : cases) {
    if (c.path) {
      ::setenv("PATH", c.path->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    auto got = lookPath("ssh");
    if (c.want.empty()) {
      // The message is evaluated only when the check fails, that is when got holds a path, so
      // reading *got there is valid.
      EXPECT_FALSE(got) << c.path.value_or("(unset)") << " found " << *got;
      if (!got) {
        EXPECT_EQ(got.error().String(), "exec: \"ssh\": executable file not found in $PATH");
      }
    } else {
      EXPECT_EQ(got.value_or(""), c.want) << c.path.value_or("(unset)");
    }
  }
  if (savedPath) {
    ::setenv("PATH", savedPath->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  // Leaves the folder before it is deleted, so that the process does not stay in one that no
  // longer exists.
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(NC, Port) {
  // Each text fails for its own reason: "65536" is out of range, "-1" and "http" hold characters
  // that are no digits, "" is empty and "123456" is longer than five characters. The message
  // quotes the text as given in all cases.
  for (const char* bad : {"65536", "-1", "http", "", "123456"}) {
    auto p = parseNCPort(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().String(), base::Sprintf("invalid port number %q", bad));
  }
  EXPECT_EQ(*parseNCPort("65535"), 65535);
  EXPECT_EQ(*parseNCPort("22"), 22);
}

}  // namespace
}  // namespace cmd::larkspire::cli
