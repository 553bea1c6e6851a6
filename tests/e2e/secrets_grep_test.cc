// Two daemons log in with an auth key, take map updates (a new packet filter, the relay map
// again), one restarts from its stored state, and both file bug reports. Then no private key
// (node, old node, machine, network-lock) and no auth key appears in any text form in anything
// a daemon wrote or answered: its log and the other files under its stand-in root, status,
// preferences, profiles and the bug report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {
namespace {

namespace nt = ::testing::nettest;

TEST(Secrets, NoSecretReachesALogStatusOrBugReport) {
  LK_MESH_REQUIRE("curl", "jq", "ping", "grep");
  Mesh m({.Tag = "ssec", .Net = "10.77.9"});
  ASSERT_TRUE(m.Setup());
  const std::string key = m.AuthKey();
  ASSERT_TRUE(key.starts_with("lkauth-")) << key;
  auto nodes = m.AddNodes(2);
  for (Node* n : nodes) {
    ASSERT_TRUE(n->Start());
    ASSERT_TRUE(n->Up(key));
    ASSERT_TRUE(m.PushRelayMap(*n));
  }
  ASSERT_TRUE(m.WaitPeers()) << m.Logs();
  ASSERT_TRUE(nodes[0]->Ping(nodes[1]->MeshIP(), 30 * base::Second)) << m.Logs();

  // Map updates, then a restart that reads the keys back from the store.
  ASSERT_TRUE(m.SetPacketFilter(
      R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":1,"Last":65535}}]}])"));
  for (Node* n : nodes) ASSERT_TRUE(m.PushRelayMap(*n));
  nodes[0]->Stop();
  ASSERT_TRUE(nodes[0]->Start());
  // The test server sends the relay map as a message of its own, which a new session lacks.
  ASSERT_TRUE(m.PushRelayMap(*nodes[0]));
  ASSERT_TRUE(nt::Eventually([&] { return nodes[0]->Status(".BackendState") == "Running"; },
                             30 * base::Second))
      << nodes[0]->Status(".BackendState") << "\n"
      << nodes[0]->Log(400);
  ASSERT_TRUE(nodes[0]->Ping(nodes[1]->MeshIP(), 30 * base::Second)) << m.Logs();

  // What each daemon answers, kept beside its log.
  for (Node* n : nodes) {
    const std::string out = n->Root() + "/answers";
    std::filesystem::create_directories(out);
    int rc = 0;
    for (auto [method, path] : {std::pair{"GET", "status"},
                                {"GET", "status?peers=true"},
                                {"GET", "prefs"},
                                {"GET", "profiles/"},
                                {"GET", "profiles/current"},
                                {"POST", "bugreport?note=secrets+check&diagnose=true"}}) {
      const std::string answer = n->API(method, path, "", &rc);
      EXPECT_EQ(rc, 0) << n->Name() << " " << path << ": " << answer;
      if (std::string_view(path).starts_with("bugreport")) {
        EXPECT_TRUE(answer.starts_with("BUG-")) << answer;
      }
      std::string file = path;
      for (char& c : file)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      std::ofstream(out + "/" + file) << answer;
    }
    // The daemon writes its log through a buffer; the report's lines come soon after.
    EXPECT_TRUE(nt::Eventually(
        [&] { return Sh("grep -ac 'user bugreport note: secrets check' " + n->LogPath()) == "1"; },
        10 * base::Second))
        << n->Name() << ": the bug report did not reach the log";
  }

  for (Node* n : nodes) {
    SCOPED_TRACE(n->Name());
    const std::string forms = n->Root() + "/secret-forms";
    int rc = 0;
    const std::string found = Sh(base::Sprintf("/usr/bin/python3 %s/secret_forms.py %s %s 2>&1 >%s",
                                               LK_TESTDATA, n->StateFile(), key, forms),
                                 &rc);
    ASSERT_EQ(rc, 0) << found;
    // The node key and the machine key at least; a check that found none would prove nothing.
    ASSERT_GE(std::atoi(found.c_str()), 2) << found << "\n" << Sh("cat " + n->StateFile());
    // Everything under the root but the state store itself (and the list just written).
    const std::string leaks = Sh(base::Sprintf(
        "cd %s && grep -rlaF -f secret-forms --exclude=secret-forms --exclude-dir=state . ; "
        "true",
        n->Root()));
    EXPECT_EQ(leaks, "") << "a secret appears in these files of " << n->Name() << ":\n"
                         << Sh(base::Sprintf("cd %s && grep -roaF -f secret-forms "
                                             "--exclude=secret-forms --exclude-dir=state . | "
                                             "cut -c1-120 | head -n 20",
                                             n->Root()));
  }
}

}  // namespace
}  // namespace e2e
