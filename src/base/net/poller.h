// Readiness waits that hold no thread: a few epoll threads run a callback once a descriptor is
// ready, a deadline passes or the wait is cancelled.
//
// Where outside input decides how many things wait (connections between requests, flows between
// datagrams, handshakes in progress), each wait is a registration here rather than a blocked
// thread. Callbacks run on a polling thread and must not block: they decide, and hand longer
// work to a pool.
//
//   auto id = Poller::Shared().Wait(fd, EPOLLIN, deadline, [](Poller::Event ev) {
//     pool.Submit([=] { serveNext(ev); });
//   });
//   ...
//   if (Poller::Shared().Cancel(id)) { /* fn never runs */ }
//
// A descriptor may have one read wait and one write wait at a time. Before a descriptor with
// waits is closed its waits must be cancelled (or have fired) and Forget called, since epoll
// keeps a closed number's registration while another descriptor refers to the same file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/time.h"

namespace base::net {

class Poller {
 public:
  // Why a callback runs.
  enum class Event {
    kReady,    // the descriptor is ready (or has an error or hang-up waiting)
    kTimeout,  // the deadline passed first
  };
  using Callback = std::function<void(Event)>;
  // A wait's handle; 0 is none.
  using WaitID = uint64_t;

  // A poller of `threads` polling threads (at least 1).
  explicit Poller(int threads);
  // Drops every pending wait without running it and joins the threads.
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // The process-wide poller (a few threads); never destroyed.
  static Poller& Shared();

  // Waits for readiness of fd for reading (read true) or writing, until deadline (zero Time:
  // none). fn runs exactly once on a polling thread, unless Cancel takes the wait first. A
  // second wait in the same direction on fd replaces nothing: it is a programming error (Fatal).
  WaitID Wait(int fd, bool read, Time deadline, Callback fn);
  // Runs fn with kTimeout at deadline on a polling thread: a timer that costs no pool thread.
  WaitID After(Time deadline, Callback fn);
  // Moves a pending wait's deadline; false when the wait has fired or is gone.
  bool Reset(WaitID id, Time deadline);
  // Takes a pending wait back: true when its fn had not started and now never runs. When fn is
  // running, waits for it to return (unless called from fn itself) and returns false.
  bool Cancel(WaitID id);
  // Removes fd from the poller; its waits must be gone. Call before closing fd.
  void Forget(int fd);

  // The number of pending waits, for tests and diagnostics.
  size_t Pending() const;

  class Loop;

 private:
  Loop& loopFor(int fd);
  Loop& loopOf(WaitID id);
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace base::net
