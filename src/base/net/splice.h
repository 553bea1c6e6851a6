// Readiness-based splicing of TCP connections: a few epoll threads move the bytes of every flow
// with splice(2) through a pipe per direction, so a flow holds no thread while it waits for data
// and its bytes never pass through our memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/time.h"

namespace base::net {

class Conn;

// A duplicate (close-on-exec) of the socket beneath c, for moving its bytes in the kernel; it
// stays valid whoever closes c. -1 when c offers no socket (SysConn) or is closed.
int DupSocket(Conn& c);

class Splicer {
 public:
  // How a flow's directions ended: the error of each (null at a clean end) and of the shutdown
  // of its destination's writing side.
  struct Result {
    Error up, down;
    Error upClose, downClose;
  };
  // Called once the flow ended. Runs on a splicing thread (or on the caller of Add once closed)
  // and must not block.
  using Done = std::function<void(const Result&)>;
  struct Options {
    // Once the client's direction ended cleanly, a backend that sends nothing for this long
    // ends the flow (its direction fails with a timeout). Zero: no bound.
    Duration IdleAfterClientEnd;
    // The flow ends as soon as the backend's direction ends or the client's fails, rather than
    // when both directions ended.
    bool EndWithBackend = false;
  };

  explicit Splicer(int threads);
  // Ends every flow (as CloseAll does) and joins the threads.
  ~Splicer();
  Splicer(const Splicer&) = delete;
  Splicer& operator=(const Splicer&) = delete;

  // A process-wide splicer of a few threads, made on first use; never destroyed.
  static Splicer& Shared();

  // Moves bytes client -> backend ("up") and backend -> client ("down") until each direction
  // ends; at the end of a direction (clean or not) the socket it wrote to is shut down for
  // writing, so the other direction keeps flowing. Both descriptors stay owned by the caller
  // and must stay open until done has run.
  void Add(int client, int backend, Done done, Options opts);
  void Add(int client, int backend, Done done);
  // Ends every flow and each one added later with the closed-connection error.
  void CloseAll();

 private:
  class Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace base::net
