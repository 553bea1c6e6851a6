// Client ends of Unix-socket connections for flood tests: dial a socket path, and hold the
// flood's connections up to a bound, the oldest closed first, all closed at the end.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace testing {

// A connected stream socket to the Unix socket at path, or -1.
inline int DialUnix(const std::string& path) {
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// At most max connections held; a new one past that closes the oldest.
class HeldConns {
 public:
  explicit HeldConns(size_t max) : max_(max) {}
  ~HeldConns() {
    for (int fd : fds_) close(fd);
  }
  HeldConns(const HeldConns&) = delete;
  HeldConns& operator=(const HeldConns&) = delete;

  // Holds fd (a negative one is ignored).
  void Keep(int fd) {
    if (fd < 0) return;
    fds_.push_back(fd);
    if (fds_.size() > max_) {
      close(fds_.front());
      fds_.pop_front();
    }
  }

 private:
  size_t max_;
  std::deque<int> fds_;
};

// One round of a listener flood at path: idle connections that never send, one slow client that
// sends a single byte, and one that sends oversized (a record announcing more than it may hold);
// each is held in held.
inline void FloodRound(const std::string& path, HeldConns& held, int idle,
                       const std::vector<uint8_t>& oversized) {
  for (int i = 0; i < idle; i++) held.Keep(DialUnix(path));
  if (int fd = DialUnix(path); fd >= 0) {
    (void)!send(fd, "O", 1, MSG_NOSIGNAL);
    held.Keep(fd);
  }
  if (int fd = DialUnix(path); fd >= 0) {
    (void)!send(fd, oversized.data(), oversized.size(), MSG_NOSIGNAL);
    held.Keep(fd);
  }
}

}  // namespace testing
