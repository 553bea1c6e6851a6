// A guard that cancels a run's context on SIGINT or SIGTERM while it lives.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "base/context.h"

namespace cmd::larkspire::cli {

// Ends the watch context on SIGINT or SIGTERM; stops when the watch context ends.
class signalWatch {
 public:
  signalWatch(const base::Context& ctx, base::CancelFunc cancel) {
    if (pipe(fds_) != 0) return;
    self() = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      char c = 's';
      [[maybe_unused]] ssize_t n = write(self(), &c, 1);
    };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
    stopDone_ = base::AfterFunc(ctx, [fd = fds_[1]] {
      char c = 'e';
      [[maybe_unused]] ssize_t n = write(fd, &c, 1);
    });
    thread_ = std::thread([fd = fds_[0], cancel] {
      char c = 0;
      while (read(fd, &c, 1) < 0 && errno == EINTR) {
      }
      if (c == 's') cancel();
    });
  }
  ~signalWatch() {
    if (!thread_.joinable()) return;
    char c = 'e';
    [[maybe_unused]] ssize_t n = write(fds_[1], &c, 1);
    thread_.join();
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    if (stopDone_) stopDone_();
    self() = -1;
    close(fds_[0]);
    close(fds_[1]);
  }

 private:
  static int& self() {
    static int fd = -1;
    return fd;
  }
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ {
  }, oldTerm_{};
  std::function<bool()> stopDone_;
  std::thread thread_;
};

}  // namespace cmd::larkspire::cli
