// The client end to end over the real channel: the key fetch, the HTTP upgrade, the Noise
// handshake and HTTP/2 inside it, against the test coordination server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/net/net.h"
#include "control/controlclient/auto.h"
#include "control/controlclient/testutil_test.h"
#include "testing/coordserver/control.h"
#include "testing/coordserver/server.h"

namespace control::controlclient {
namespace {

using testutil::LogSink;

class Reports : public Observer {
 public:
  void SetControlClientStatus(Client*, const Status& s) override {
    std::lock_guard l(mu_);
    all_.push_back(s);
    cv_.notify_all();
  }
  // Waits up to 20 s for a report after the first `from` that satisfies pred.
  std::optional<Status> WaitFor(size_t from, const std::function<bool(const Status&)>& pred) {
    std::unique_lock l(mu_);
    std::optional<Status> found;
    cv_.wait_for(l, std::chrono::seconds(20), [&] {
      for (size_t i = from; i < all_.size(); i++) {
        if (pred(all_[i])) found = all_[i];
      }
      return found.has_value();
    });
    return found;
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return all_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> all_;
};

// The front door and Noise responder on a fixed loopback port, restartable; the coordination
// service (its nodes) lives on across restarts.
struct Front {
  testing::coordserver::Control& ctl;
  types::key::MachinePrivate noise = types::key::NewMachine(), legacy = types::key::NewMachine();
  std::unique_ptr<testing::coordserver::Server> srv;
  std::unique_ptr<base::net::Listener> l;
  std::thread t;
  std::string addr;

  explicit Front(testing::coordserver::Control& c) : ctl(c) { Start("127.0.0.1:0"); }
  ~Front() { Stop(); }
  void Start(const std::string& at) {
    testing::coordserver::ServerOptions o;
    o.NoiseKey = noise;
    o.LegacyKey = legacy;
    o.Inner = ctl.Handler();
    srv = std::make_unique<testing::coordserver::Server>(std::move(o));
    for (int i = 0; i < 100 && !l; i++) {
      auto r = base::net::Listen("tcp", at);
      if (r) {
        l = std::move(*r);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ASSERT_TRUE(l);
    addr = l->LocalAddr().String();
    ctl.SetPeerOf([this](std::string_view a) { return srv->PeerOf(a); });
    t = std::thread([this] { srv->Serve(*l); });
  }
  void Stop() {
    if (!srv) return;
    srv->Close();
    t.join();
    srv.reset();
    l.reset();
  }
};

TEST(EndToEndTest, AutoOverTheNoiseChannel) {
  testing::coordserver::Control ctl;
  ctl.KeepAliveInterval = 200 * base::Millisecond;
  Front front(ctl);
  LogSink log;
  Reports reports;
  auto mk = types::key::NewMachine();
  Options o;
  o.ServerURL = "http://" + front.addr;
  o.GetMachinePrivateKey = [mk]() -> base::Result<types::key::MachinePrivate> { return mk; };
  o.Dialer = &testutil::TestDialer();
  o.AuthKey = ctl.CreateAuthKey();
  larkcfg::Hostinfo hi;
  hi.Hostname = "e2e";
  hi.BackendLogID = "e2e-log-id";
  o.Hostinfo = hi;
  o.Logf = log.Logf();
  o.Observer = &reports;
  auto c = Auto::New(o);
  ASSERT_TRUE(c) << c.error().String();
  (*c)->Login(0);
  auto first = reports.WaitFor(0, [](const Status& s) { return s.NetMap != nullptr; });
  ASSERT_TRUE(first) << log.All();
  EXPECT_EQ(first->NetMap->SelfNode->Hostinfo->Hostname, "e2e");
  EXPECT_EQ(first->NetMap->MachineKey, mk.Public());

  // A second node (a plain Direct on the same channel) shows up in the first one's stream.
  LogSink log2;
  Options o2 = o;
  auto mk2 = types::key::NewMachine();
  o2.GetMachinePrivateKey = [mk2]() -> base::Result<types::key::MachinePrivate> { return mk2; };
  o2.Observer = nullptr;
  o2.Logf = log2.Logf();
  o2.Hostinfo->Hostname = "e2e-two";
  auto d2 = Direct::NewDirect(o2);
  ASSERT_TRUE(d2);
  auto url = (*d2)->TryLogin(base::Background(), 0);
  ASSERT_TRUE(url && url->empty()) << log2.All();
  EXPECT_FALSE((*d2)->sendMapRequest(base::Background(), false, nullptr)) << log2.All();
  auto withPeer =
      reports.WaitFor(0, [](const Status& s) { return s.NetMap && s.NetMap->Peers.size() == 1; });
  ASSERT_TRUE(withPeer) << log.All();

  // Paused, the client sends nothing; resumed, it streams again.
  (*c)->SetPaused(true);
  ASSERT_TRUE(reports.WaitFor(0, [](const Status&) { return true; }));
  for (int i = 0; i < 100 && !log.Has("mapRoutine: paused"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(log.Has("mapRoutine: paused")) << log.All();
  size_t mark = reports.Count();
  (*c)->SetPaused(false);
  ASSERT_TRUE(reports.WaitFor(mark, [](const Status& s) { return s.NetMap != nullptr; }))
      << log.All();

  // The server restarts on the same address: the poll fails, the client dials again and the
  // stream resumes with a full map.
  std::string at = front.addr;
  front.Stop();
  mark = reports.Count();
  auto failed = reports.WaitFor(mark, [](const Status& s) { return s.Err != nullptr; });
  ASSERT_TRUE(failed) << log.All();
  EXPECT_TRUE(failed->Err.String().starts_with("PollNetMap: ")) << failed->Err.String();
  front.Start(at);
  mark = reports.Count();
  auto again = reports.WaitFor(mark, [](const Status& s) { return s.NetMap != nullptr; });
  ASSERT_TRUE(again) << log.All();
  EXPECT_EQ(again->NetMap->Peers.size(), 1u);
  (*c)->Shutdown();
  (*d2)->Close();
  if (getenv("E2E_LOG")) {
    std::string all = log.All();
    FILE* f = fopen(getenv("E2E_LOG"), "w");
    fwrite(all.data(), 1, all.size(), f);
    fclose(f);
  }
}

}  // namespace
}  // namespace control::controlclient
