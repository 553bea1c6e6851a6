/*
 * Moves IP packets between a Linux TUN interface and the caller's buffers, one per system call.
 * Create attaches the descriptor and pairs it with an eventfd; Read polls both, so Close can end a
 * wait that no packet would end. The descriptors stay open until the destructor, so no Read or
 * Write may still be running then.
 */
#include "testing/wgtun/wgtun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace testing::wgtun {

// Headroom before each packet read, as the device's send path needs.
constexpr ptrdiff_t kHeadroom = 64;

base::Result<std::unique_ptr<Tun>> Tun::Create(const std::string& name, int mtu) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::Errorf("open /dev/net/tun: %s", std::strerror(errno)));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Unexpected(base::Errorf("TUNSETIFF %s: %s", name, std::strerror(e)));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  // TUNSETIFF writes the final name back into ifr, so a pattern such as "tun%d" yields the real
  // one.
  return std::unique_ptr<Tun>(new Tun(fd, wake, ifr.ifr_name, mtu));
}

Tun::Tun(int fd, int wake, std::string name, int mtu)
    : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu), events_(4) {}

Tun::~Tun() {
  Close();
  ::close(fd_);
  ::close(wake_);
}

base::Error Tun::Close() {
  // The flag is set before the eventfd is signalled, so a woken Read finds it true.
  if (closed_.exchange(true)) return nullptr;
  uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  events_.Close();
  return nullptr;
}

wireguard::tun::IoResult Tun::Read(std::span<uint8_t> buf,
                                   std::span<wireguard::tun::ReadPacket> pkts) {
  for (;;) {
    if (closed_.load()) return {0, base::NewError("file already closed")};
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR)
      return {0, base::Errorf("poll: %s", std::strerror(errno))};
    if (closed_.load()) return {0, base::NewError("file already closed")};
    // After EINTR revents is still zero, so this polls again.
    if ((p[0].revents & POLLIN) == 0) continue;
    // buf must exceed 128 bytes, as the subtraction is unsigned: 2048 bytes leave 1920 for the
    // packet.
    ssize_t n = ::read(fd_, buf.data() + kHeadroom, buf.size() - size_t(kHeadroom) - 64);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {0, base::Errorf("read tun: %s", std::strerror(errno))};
    }
    pkts[0] = {kHeadroom, ptrdiff_t(n)};
    return {1, nullptr};
  }
}

wireguard::tun::IoResult Tun::Write(std::span<const std::span<uint8_t>> bufs, int offset,
                                    std::span<const uint8_t>) {
  int n = 0;
  for (const auto& b : bufs) {
    if (::write(fd_, b.data() + offset, b.size() - size_t(offset)) < 0) {
      return {n, base::Errorf("write tun: %s", std::strerror(errno))};
    }
    n++;
  }
  return {n, nullptr};
}

}  // namespace testing::wgtun
