// One VAV-bus notification to 64 watchers against 64 bare channel pushes of the same shared
// record, measured in the same run. Only the sending is timed: before each timed burst every
// reader holds one message and waits at a gate, so no send wakes a reader on either side; after
// the burst the gate opens and the readers drain their queues untimed. The record carries
// preferences and changed peers; half the watchers want peers (they share the record),
// half get a trimmed copy. The send to all watchers must cost at most twice the bare pushes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "bench.h"
#include "types/persist/persist.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/notify.h"

namespace {

constexpr int kWatchers = 64;
constexpr int kBurst = 100;  // sends per timed burst; below the queue's 128
constexpr int kRounds = 200;

vav::Notify Sample() {
  vav::Notify n;
  n.Version = "1.0.0-bench";
  n.State = vav::State::Running;
  auto p = vav::NewPrefs();
  p->Persist = std::make_shared<types::persist::Persist>();
  p->Persist->UserProfile.LoginName = "bench@example.com";
  n.Prefs = p->View();
  auto& peers = n.PeersChanged.emplace();
  for (int i = 0; i < 16; i++) {
    auto node = std::make_shared<larkcfg::Node>();
    node->ID = larkcfg::NodeID(i + 1);
    node->Name = "peer" + std::to_string(i) + ".example.";
    peers.push_back(node);
  }
  return n;
}

// Holds the readers while closed and counts what they took. Readers and the driver wait on
// separate conditions, so that no reader is woken while the gate stays closed.
class Gate {
 public:
  // Called by a reader for each message it takes.
  void Took() {
    std::unique_lock lk(mu_);
    if (++taken_ >= want_) tookCv_.notify_one();
    openCv_.wait(lk, [&] { return open_; });
  }
  void Close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    openCv_.notify_all();
  }
  // Waits until the readers took n messages in all.
  void WaitTaken(int64_t n) {
    std::unique_lock lk(mu_);
    want_ = n;
    tookCv_.wait(lk, [&] { return taken_ >= n; });
  }

 private:
  std::mutex mu_;  // guards open_, taken_ and want_
  std::condition_variable openCv_, tookCv_;
  bool open_ = true;
  int64_t taken_ = 0;
  int64_t want_ = 0;
};

// The median ns of one send to all readers over kRounds bursts. send() sends one message to
// every reader.
double Measure(Gate& g, const std::function<void()>& send) {
  int64_t sent = 0;  // messages per reader so far
  std::vector<double> per;
  for (int r = 0; r < kRounds; r++) {
    g.Close();
    send();  // each reader takes this one and waits at the gate with an empty queue
    sent++;
    g.WaitTaken(sent * kWatchers);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; i++) send();
    per.push_back(
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        kBurst);
    sent += kBurst;
    g.Open();
    g.WaitTaken(sent * kWatchers);
  }
  std::sort(per.begin(), per.end());
  return per[per.size() / 2];
}

double Baseline() {
  Gate g;
  std::vector<base::Chan<std::shared_ptr<const vav::Notify>>> chans;
  for (int i = 0; i < kWatchers; i++) chans.emplace_back(128);
  std::vector<std::thread> readers;
  for (auto& ch : chans) {
    readers.emplace_back([ch, &g] {
      while (auto n = ch.Recv()) {
        bench::DoNotOptimize(n->get());
        g.Took();
      }
    });
  }
  const auto msg = std::make_shared<const vav::Notify>(Sample());
  double ns = Measure(g, [&] {
    for (auto& ch : chans) ch.Send(msg);
  });
  for (auto& ch : chans) ch.Close();
  for (auto& t : readers) t.join();
  return ns;
}

double Candidate() {
  Gate g;
  ipnlocal::LocalBackend b({});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> added{0};
  std::vector<std::thread> watchers;
  for (int i = 0; i < kWatchers; i++) {
    watchers.emplace_back([&, i, ctx = ctx] {
      b.WatchNotifications(
          ctx, i % 2 ? vav::NotifyWatchOpt{} : vav::NotifyPeerChanges, [&] { added.fetch_add(1); },
          [&](const vav::Notify& n) {
            bench::DoNotOptimize(&n);
            g.Took();
            return true;
          });
    });
  }
  while (added.load() < kWatchers) std::this_thread::yield();
  const vav::Notify msg = Sample();
  double ns = Measure(g, [&] { b.SendNotify(msg); });
  cancel();
  for (auto& t : watchers) t.join();
  return ns;
}

}  // namespace

int main() {
  Baseline();  // warm up
  double base = Baseline();
  double cand = Candidate();
  std::printf("%d bare channel pushes: %.0f ns\n", kWatchers, base);
  std::printf("one Notify to %d watchers: %.0f ns\n", kWatchers, cand);
  return bench::Report("Notify to 64 watchers vs 64 chan pushes", "ns", cand, base, cand / base,
                       true, 2)
             ? 0
             : 1;
}
