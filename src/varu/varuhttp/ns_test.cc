// In a network namespace of the test whose nftables drop the SYNs to one port: a node that
// never answers costs 1.5 s before the region walk moves on, and Close aborts a connect in
// progress; a node without a port is reached on 443.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "testing/nettest/nettest.h"
#include "varu/varuhttp/testutil_test.h"

namespace varu::varuhttp::testing {
namespace {

using ::testing::StartsWith;
namespace nt = ::testing::nettest;

TEST(NamespaceTest, SilentNodesTimeOutAndCloseAbortsTheConnect) {
  LK_NETTEST_REQUIRE_ROOT();
  auto ns = nt::Netns::New("vhttp");
  ASSERT_TRUE(ns);
  const int silent = 4400;
  ns->MustRun(
      base::Sprintf("nft add table inet vhttp%d && "
                    "nft add chain inet vhttp%d out '{ type filter hook output priority 0; }' && "
                    "nft add rule inet vhttp%d out tcp dport %d drop",
                    getpid(), getpid(), getpid(), silent));
  Certs certs;
  ns->RunIn([&] {
    vs::Server srv(certs.ServerOptions(false));
    ASSERT_FALSE(srv.Start());

    // The silent first node takes its 1.5 s, then the second answers.
    auto c = NewTestClient(certs, Region({Node("quiet", silent), Node("up", srv.Port())}));
    base::Time start = base::Now();
    base::Error err = c->Connect(base::Background());
    base::Duration took = base::Since(start);
    EXPECT_FALSE(err) << err.String();
    EXPECT_GE(took, 1500 * base::Millisecond);
    EXPECT_LT(took, 3 * base::Second);
    EXPECT_EQ(srv.LastIdealNode(), "quiet");

    auto alone = NewTestClient(certs, Region({Node("quiet", silent)}));
    EXPECT_EQ(alone->Connect(base::Background()).String(),
              "varuhttp.Client.Connect connect to region 1 (tst): context deadline exceeded");

    // Close ends an attempt that would walk three silent nodes.
    auto slow =
        NewTestClient(certs, Region({Node("a", silent), Node("b", silent), Node("c", silent)}));
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      slow->Close();
    });
    start = base::Now();
    err = slow->Connect(base::Background());
    took = base::Since(start);
    closer.join();
    EXPECT_THAT(err.String(), StartsWith("varuhttp.Client.Connect connect to region 1 (tst): "
                                         "context canceled: "));
    EXPECT_LT(took, 1 * base::Second);
    EXPECT_EQ(slow->Connect(base::Background()), ErrClientClosed);

    // A node without a port is dialed on 443.
    vs::Options o = certs.ServerOptions(true);
    o.ListenAddr = "127.0.0.1:443";
    vs::Server https(o);
    ASSERT_FALSE(https.Start());
    auto dflt = NewTestClient(certs, Region({Node("d", 0)}));
    EXPECT_FALSE(dflt->Connect(base::Background()));
    EXPECT_EQ(dflt->ServerPublicKey(), certs.serverKey.Public());
  });
}

}  // namespace
}  // namespace varu::varuhttp::testing
