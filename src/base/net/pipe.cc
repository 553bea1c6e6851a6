/*
 * Connects two ends through one shared, mutex-guarded state, without an intermediate buffer. A
 * Write publishes a pointer to its caller's bytes and sleeps; Reads on the other end copy straight
 * from that memory and advance it until nothing is left. Every state change notifies the one
 * condition variable, and each sleeper then rechecks its own conditions in a loop.
 */
#include "base/net/pipe.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace base::net {

namespace {

// State shared by both ends. Direction d carries bytes written by end d to end 1-d.
struct PipeState {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  struct Dir {
    // Borrowed from the caller of Write, which doesn't return before resetting this to null, so
    // the bytes stay valid while a Read copies them.
    const uint8_t* data = nullptr;  // the writer's pending bytes, or null
    size_t len = 0;
    bool write_closed = false;      // the writer shut down this direction
  } dir[2];
  bool closed[2] = {false, false};
  Time rdl[2], wdl[2];  // deadlines per end
};

class PipeConn final : public Conn {
 public:
  PipeConn(std::shared_ptr<PipeState> st, int end) : st_(std::move(st)), end_(end) {}
  ~PipeConn() override { Close(); }

  io::IoResult Read(std::span<uint8_t> p) override {
    std::unique_lock lock(st_->mu);
    auto& d = st_->dir[1 - end_];
    for (;;) {
      if (st_->closed[end_]) return {0, ErrClosed};
      // Tested ahead of end-of-file and the deadline, so bytes still pending are delivered after a
      // half-close or an expired read deadline.
      if (d.data != nullptr && d.len > 0) {
        size_t n = std::min(p.size(), d.len);
        std::memcpy(p.data(), d.data, n);
        d.data += n;
        d.len -= n;
        st_->cv.notify_all();
        return {n, nullptr};
      }
      if (st_->closed[1 - end_] || d.write_closed) return {0, io::ErrEOF};
      if (Error e = WaitLocked(lock, st_->rdl[end_])) return {0, e};
    }
  }

  io::IoResult Write(std::span<const uint8_t> p) override {
    std::unique_lock lock(st_->mu);
    auto& d = st_->dir[end_];
    // One writer at a time per direction.
    while (d.data != nullptr) {
      // This end's own close is reported as ErrClosed; the peer's close becomes io::ErrClosedPipe
      // below.
      if (st_->closed[end_]) return {0, ErrClosed};
      if (Error e = WaitLocked(lock, st_->wdl[end_])) return {0, e};
    }
    if (st_->closed[end_]) return {0, ErrClosed};
    if (st_->closed[1 - end_] || d.write_closed) return {0, io::ErrClosedPipe};
    d.data = p.data();
    d.len = p.size();
    st_->cv.notify_all();
    Error err;
    while (d.len > 0) {
      if (st_->closed[end_]) {
        err = ErrClosed;
        break;
      }
      if (st_->closed[1 - end_]) {
        err = io::ErrClosedPipe;
        break;
      }
      if (Error e = WaitLocked(lock, st_->wdl[end_])) {
        err = e;
        break;
      }
    }
    // Bytes taken before an error still count: if 5 of 11 were read when the deadline passed, len
    // is 6 and n is 5.
    size_t n = p.size() - d.len;
    // Null, not a zero len, marks the direction free, so a queued writer can't start before this
    // one has computed its count.
    d.data = nullptr;
    d.len = 0;
    st_->cv.notify_all();
    return {n, err};
  }

  Error Close() override {
    std::lock_guard lock(st_->mu);
    if (st_->closed[end_]) return ErrClosed;
    st_->closed[end_] = true;
    st_->cv.notify_all();
    return nullptr;
  }

  Error CloseWrite() override {
    std::lock_guard lock(st_->mu);
    if (st_->closed[end_]) return ErrClosed;
    st_->dir[end_].write_closed = true;
    st_->cv.notify_all();
    return nullptr;
  }

  Error SetReadDeadline(Time t) override {
    std::lock_guard lock(st_->mu);
    if (st_->closed[end_]) return ErrClosed;
    st_->rdl[end_] = t;
    // Wakes a Read already sleeping on the old deadline so that it recomputes its wait.
    st_->cv.notify_all();
    return nullptr;
  }

  Error SetWriteDeadline(Time t) override {
    std::lock_guard lock(st_->mu);
    if (st_->closed[end_]) return ErrClosed;
    st_->wdl[end_] = t;
    st_->cv.notify_all();
    return nullptr;
  }

  Addr LocalAddr() const override { return Addr{"pipe", {}, "pipe"}; }
  Addr RemoteAddr() const override { return Addr{"pipe", {}, "pipe"}; }

 private:
  // Waits for any change; returns the timeout error once the deadline has passed.
  Error WaitLocked(std::unique_lock<std::mutex>& lock, const Time& deadline) {
    if (deadline.IsZero()) {
      st_->cv.wait(lock);
      return nullptr;
    }
    Duration left = Until(deadline);
    if (left <= Duration(0)) return ErrDeadlineExceeded;
    // A timeout here also returns null; the caller rechecks its state, and only its next call
    // reports the expiry. Data arriving at the last moment therefore wins.
    st_->cv.wait_for(lock, std::chrono::nanoseconds(left.Nanoseconds()));
    return nullptr;
  }

  std::shared_ptr<PipeState> st_;
  int end_;
};

}  // namespace

std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pipe() {
  auto st = std::make_shared<PipeState>();
  return {std::make_unique<PipeConn>(st, 0), std::make_unique<PipeConn>(st, 1)};
}

}  // namespace base::net
