// The netsh program installed in the System folder, its rules enforced in a namespace of the
// test's own: a peer over a veth reaches the mesh address only while the rule's profile holds
// the adapter's network category.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/format.h"
#include "gtest/gtest.h"
#include "testing/nettest/nettest.h"
#include "winapi/com.h"
#include "winapi/dispatch.h"
#include "winapi/fwpuclnt.h"
#include "winapi/iphlpapi_netlink.h"
#include "winapi/knownfolders.h"
#include "winapi/netlist.h"
#include "winapi/testutil_test.h"
#include "winapi/unique_fd.h"

namespace winapi {
namespace {

namespace fs = std::filesystem;
using testing::nettest::Netns;

const GUID kTunGUID = *GUID::Parse("{6E2F1A46-0C3B-4D5E-9F70-112233445566}");
constexpr char kMesh[] = "100.64.0.1";
constexpr char kPeer[] = "100.64.0.2";

// Calls method slot of a COM object through its method table.
template <class R, class... A>
R Call(void* obj, int slot, A... args) {
  auto* vtbl = *static_cast<void* const* const*>(obj);
  return reinterpret_cast<R (*)(void*, A...)>(vtbl[slot])(obj, args...);
}
void Release(void* obj) { Call<uint32_t>(obj, 2); }

// Sets the category of the adapter's network through the Network List Manager; false when it
// is not listed or a call fails.
bool SetCategory(const GUID& adapter, int32_t category) {
  void* mgr = nullptr;
  if (CoCreateInstance(CLSID_NetworkListManager, nullptr, 0x15, IID_IDispatch, &mgr) != S_OK) {
    return false;
  }
  char16_t name[] = u"GetNetworkConnections";
  char16_t* names[] = {name};
  int32_t id = 0;
  VARIANT coll, en;
  DISPPARAMS none;
  bool ok = Call<HRESULT>(mgr, 5, &IID_IUnknown, names, 1u, LOCALE_USER_DEFAULT, &id) == S_OK &&
            Call<HRESULT>(mgr, 6, id, &IID_IUnknown, LOCALE_USER_DEFAULT, uint16_t(DISPATCH_METHOD),
                          &none, &coll, static_cast<EXCEPINFO*>(nullptr),
                          static_cast<uint32_t*>(nullptr)) == S_OK;
  Release(mgr);
  if (!ok) return false;
  ok = Call<HRESULT>(coll.punkVal, 6, DISPID_NEWENUM, &IID_IUnknown, LOCALE_USER_DEFAULT,
                     uint16_t(DISPATCH_PROPERTYGET), &none, &en, static_cast<EXCEPINFO*>(nullptr),
                     static_cast<uint32_t*>(nullptr)) == S_OK;
  Release(coll.punkVal);
  if (!ok) return false;
  bool set = false;
  for (int i = 0; i < 64; i++) {
    VARIANT item;
    uint32_t got = 0;
    Call<HRESULT>(en.punkVal, 3, 1u, &item, &got);
    if (got == 0) break;
    GUID g;
    if (!set && Call<HRESULT>(item.punkVal, 12, &g) == S_OK && g == adapter) {
      void* network = nullptr;
      if (Call<HRESULT>(item.punkVal, 7, &network) == S_OK) {
        set = Call<HRESULT>(network, 19, category) == S_OK;
        Release(network);
      }
    }
    Release(item.punkVal);
  }
  Release(en.punkVal);
  return set;
}

sockaddr_in Sockaddr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A socket bound to ip:port, made in the calling thread's namespace.
UniqueFd Bound(int type, const char* ip, uint16_t port, bool tag) {
  UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (tag) fwp::TagSocket(fd.get());
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = Sockaddr(ip, port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  if (type == SOCK_STREAM && listen(fd.get(), 8) != 0) return UniqueFd();
  return fd;
}

// Whether a TCP connection to ip:port comes up within 1 s.
bool Connects(const char* ip, uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  auto a = Sockaddr(ip, port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    return false;
  }
  pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
  if (poll(&p, 1, 1000) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

// Whether a datagram arrives on fd within 300 ms.
bool Received(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (poll(&p, 1, 300) != 1) return false;
  char buf[64];
  return recv(fd, buf, sizeof buf, 0) > 0;
}

class NetshEnforced : public ::testing::Test {
 protected:
  void SetUp() override {
    LK_NETTEST_REQUIRE_ROOT();
    if (testutil::Shell("command -v nft").first != 0) GTEST_SKIP() << "skipped: needs nft";
    root_.emplace();
    ASSERT_FALSE(root_->path().empty());
    if (const char* old = std::getenv("LK_WINAPI_FIREWALL_ENFORCE")) oldEnforce_ = old;
    setenv("LK_WINAPI_FIREWALL_ENFORCE", "1", 1);
    // Installed as the system has it, where the router looks for it.
    ASSERT_TRUE(testutil::InstallSystemProgram(LK_BINDIR, "netsh"));
    netsh_ = KnownFolder("System") + "/netsh.exe";
  }
  void TearDown() override {
    if (oldEnforce_) {
      setenv("LK_WINAPI_FIREWALL_ENFORCE", oldEnforce_->c_str(), 1);
    } else {
      unsetenv("LK_WINAPI_FIREWALL_ENFORCE");
    }
  }
  // Runs netsh in ns with the arguments after "advfirewall firewall".
  std::pair<int, std::string> Netsh(const Netns& ns, const std::string& args) {
    return ns.Run(base::Sprintf("%s advfirewall firewall %s 2>&1", netsh_, args));
  }

  std::optional<testutil::ScopedRoot> root_;
  std::optional<std::string> oldEnforce_;
  std::string netsh_;
};

TEST_F(NetshEnforced, MeshAddressFollowsCategory) {
  auto host = Netns::New("fwhost");
  auto peer = Netns::New("fwpeer");
  ASSERT_TRUE(host && peer);
  // The host's end stands for the tunnel adapter, with the mesh address.
  testing::nettest::Veth(host.get(), "tun46", std::string(kMesh) + "/24", peer.get(), "eth46",
                         std::string(kPeer) + "/24");
  host->RunIn([] { ASSERT_FALSE(SetInterfaceGuid(if_nametoindex("tun46"), kTunGUID)); });
  std::string self = fs::read_symlink("/proc/self/exe");

  auto [rc, out] = Netsh(*host, base::Sprintf("add rule name=Brackwood-In dir=in action=allow "
                                              "localip=%s/32 profile=private,domain enable=yes",
                                              kMesh));
  ASSERT_EQ(rc, 0) << out;
  std::tie(rc, out) = Netsh(*host, "add rule name=Brackwood-Process dir=in action=allow edge=yes "
                                   "program=" + self + " protocol=udp profile=any enable=yes");
  ASSERT_EQ(rc, 0) << out;
  std::tie(rc, out) = Netsh(*host, "show rule name=Brackwood-In");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find(base::Sprintf("LocalIP:                              %s/32\n", kMesh)),
            std::string::npos)
      << out;
  std::tie(rc, out) = Netsh(*host, "show rule name=Brackwood-Process");
  EXPECT_NE(out.find("Program:                              " + self + "\n"), std::string::npos)
      << out;

  UniqueFd listener, tagged, untagged;
  host->RunIn([&] {
    listener = Bound(SOCK_STREAM, kMesh, 7046, false);
    tagged = Bound(SOCK_DGRAM, kMesh, 7047, true);
    untagged = Bound(SOCK_DGRAM, kMesh, 7048, false);
  });
  ASSERT_TRUE(listener.get() >= 0 && tagged.get() >= 0 && untagged.get() >= 0);
  auto connects = [&] {
    bool ok = false;
    peer->RunIn([&] { ok = Connects(kMesh, 7046); });
    return ok;
  };

  // Public: the mesh address is closed; only the program's own UDP sockets are reached.
  EXPECT_FALSE(connects());
  peer->RunIn([&] {
    UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    for (uint16_t port : {7047, 7048}) {
      auto a = Sockaddr(kMesh, port);
      sendto(s.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  });
  EXPECT_TRUE(Received(tagged.get()));
  EXPECT_FALSE(Received(untagged.get()));

  // Private through the Network List Manager: the rule's profile now holds.
  bool set = false;
  host->RunIn([&] { set = SetCategory(kTunGUID, NLM_NETWORK_CATEGORY_PRIVATE); });
  ASSERT_TRUE(set);
  EXPECT_TRUE(connects());

  // Deleting the rule closes the address again.
  std::tie(rc, out) = Netsh(*host, "delete rule name=Brackwood-In dir=in");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "\nDeleted 1 rule(s).\nOk.\n\n");
  EXPECT_FALSE(connects());
}

}  // namespace
}  // namespace winapi
