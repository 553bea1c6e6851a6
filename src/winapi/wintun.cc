#include "winapi/wintun.h"

#include <fcntl.h>
#include <net/if.h>

// After net/if.h, which defines the interface records linux/if_tun.h uses.
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/rand.h"
#include "winapi/errors.h"
#include "winapi/iphlpapi_netlink.h"
#include "winapi/library.h"
#include "winapi/registry.h"

namespace winapi::wintun {
namespace {

// The UDP segmentation offload flags, for headers older than the kernels that have them.
constexpr unsigned kTunUSO4 = 0x20, kTunUSO6 = 0x40;

// Sets or clears interface flags through a datagram socket.
base::Error SetLinkUp(const std::string& name) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return MakeLinuxErrno(errno);
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) < 0) return MakeLinuxErrno(errno);
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) < 0) return MakeLinuxErrno(errno);
  return nullptr;
}

// Sends one rtnetlink request of the caller's network namespace and waits for its
// acknowledgement; a failure is the kernel's errno (in *kernelErrno when given).
base::Error NetlinkRequest(const void* msg, size_t len, int* kernelErrno = nullptr) {
  UniqueFd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!s.valid()) return MakeLinuxErrno(errno);
  if (::send(s.get(), msg, len, 0) < 0) return MakeLinuxErrno(errno);
  alignas(4) uint8_t ack[512];
  ssize_t n = ::recv(s.get(), ack, sizeof ack, 0);
  if (n < ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr)))) return MakeErrno(ERROR_INVALID_DATA);
  auto* ah = reinterpret_cast<nlmsghdr*>(ack);
  if (ah->nlmsg_type == NLMSG_ERROR) {
    int e = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(ah))->error;
    if (kernelErrno) *kernelErrno = -e;
    if (e != 0) return MakeLinuxErrno(-e);
  }
  return nullptr;
}

// Sets the interface alias over rtnetlink (RTM_NEWLINK with IFLA_IFALIAS), in the caller's
// network namespace.
base::Error SetAlias(int ifindex, std::string_view alias) {
  alignas(4) uint8_t buf[256] = {};
  auto* nh = reinterpret_cast<nlmsghdr*>(buf);
  auto* ifi = reinterpret_cast<ifinfomsg*>(NLMSG_DATA(nh));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  auto* rta = reinterpret_cast<rtattr*>(buf + NLMSG_LENGTH(sizeof(ifinfomsg)));
  rta->rta_type = IFLA_IFALIAS;
  rta->rta_len = uint16_t(RTA_LENGTH(alias.size()));
  std::memcpy(RTA_DATA(rta), alias.data(), alias.size());
  nh->nlmsg_len = uint32_t(NLMSG_LENGTH(sizeof(ifinfomsg)) + RTA_ALIGN(rta->rta_len));
  nh->nlmsg_type = RTM_NEWLINK;
  nh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nh->nlmsg_seq = 1;
  return NetlinkRequest(buf, nh->nlmsg_len);
}

}  // namespace

uint64_t LUIDFromIndex(int ifindex) {
  // NET_LUID: 24 reserved bits, a 24-bit index, the 16-bit interface type.
  return (uint64_t(kIfType) << 48) | (uint64_t(uint32_t(ifindex) & 0xFFFFFF) << 24);
}

int IndexFromLUID(uint64_t luid) { return int((luid >> 24) & 0xFFFFFF); }

namespace {

// Where the TCP/IP stacks keep an interface's settings; the braced GUID follows.
constexpr const char* kInterfaceKeyPrefixes[] = {
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\",
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\",
    "SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_"};

}  // namespace

// The device goes with its last descriptor, and its interface keys with it.
Adapter::~Adapter() {
  if (!interfaceKeys_) return;
  for (const char* prefix : kInterfaceKeyPrefixes) {
    (void)DeleteKey(HKEY::kLocalMachine, prefix + guid_.String());
  }
}

base::Result<std::unique_ptr<Adapter>> CreateAdapter(const std::string& name,
                                                     const std::string& tunnelType,
                                                     const winapi::GUID* requested, int queues) {
  if (name.empty() || name.size() >= IFNAMSIZ)
    return base::Unexpected(MakeErrno(ERROR_INVALID_NAME));
  if (queues < 1 || queues > kMaxQueues)
    return base::Unexpected(MakeErrno(ERROR_INVALID_PARAMETER));
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (queues > 1) ifr.ifr_flags |= IFF_MULTI_QUEUE;
  // The first descriptor makes the device; each further one attaches a queue to it.
  std::vector<UniqueFd> fds;
  for (int q = 0; q < queues; q++) {
    UniqueFd qfd(::open(TunDevicePath().c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!qfd.valid()) return base::Unexpected(MakeLinuxErrno(errno));
    struct ifreq r = ifr;
    if (::ioctl(qfd.get(), TUNSETIFF, &r) < 0) return base::Unexpected(MakeLinuxErrno(errno));
    fds.push_back(std::move(qfd));
  }
  const UniqueFd& fd = fds[0];
  int hdrLen = int(kOffloadHeaderLen);
  if (::ioctl(fd.get(), TUNSETVNETHDRSZ, &hdrLen) < 0)
    return base::Unexpected(MakeLinuxErrno(errno));
  // UDP segmentation offload too where the kernel has it (6.2 and later).
  const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (::ioctl(fd.get(), TUNSETOFFLOAD, tcp | kTunUSO4 | kTunUSO6) < 0 &&
      ::ioctl(fd.get(), TUNSETOFFLOAD, tcp) < 0) {
    return base::Unexpected(MakeLinuxErrno(errno));
  }
  std::unique_ptr<Adapter> a(new Adapter());
  a->name_ = name;
  a->tunnelType_ = tunnelType;
  a->ifindex_ = int(::if_nametoindex(name.c_str()));
  if (a->ifindex_ == 0) return base::Unexpected(MakeLinuxErrno(errno));
  if (requested) {
    a->guid_ = *requested;
  } else {
    uint8_t b[16];
    base::CryptoRandom(b);
    a->guid_ = winapi::GUID::FromBytes(b);
  }
  if (auto err = SetAlias(a->ifindex_, kIfAlias)) return base::Unexpected(err);
  if (auto err = SetInterfaceGuid(uint32_t(a->ifindex_), a->guid_)) return base::Unexpected(err);
  // The TCP/IP stacks' per-interface keys, where DNS settings of the interface go.
  a->interfaceKeys_ = true;
  for (const char* prefix : kInterfaceKeyPrefixes) {
    auto k = Key::Create(HKEY::kLocalMachine, prefix + a->guid_.String(), KEY_WRITE);
    if (!k) return base::Unexpected(k.error());
  }
  a->fds_ = std::move(fds);
  return a;
}

base::Result<std::unique_ptr<Session>> StartSession(Adapter& a, uint32_t capacity, int queue) {
  (void)capacity;
  if (queue < 0 || queue >= a.Queues()) return base::Unexpected(MakeErrno(ERROR_INVALID_PARAMETER));
  if (auto err = SetLinkUp(a.name_)) return base::Unexpected(err);
  std::unique_ptr<Session> s(new Session());
  s->fd_ = a.fds_[size_t(queue)].get();
  s->wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->wake_.valid()) return base::Unexpected(MakeLinuxErrno(errno));
  return s;
}

Session::~Session() = default;

base::Error Session::ReceivePacket(std::span<uint8_t> buf, OffloadHeader* hdr, size_t* n) {
  if (ended_.load(std::memory_order_acquire)) return MakeErrno(ERROR_HANDLE_EOF);
  uint8_t h[kOffloadHeaderLen];
  struct iovec iov[2] = {{h, sizeof h}, {buf.data(), buf.size()}};
  ssize_t r = ::readv(fd_, iov, 2);
  if (r < 0) {
    if (errno == EAGAIN || errno == EINTR) return MakeErrno(ERROR_NO_MORE_ITEMS);
    if (errno == EBADFD || errno == EIO) return MakeErrno(ERROR_HANDLE_EOF);
    return MakeLinuxErrno(errno);
  }
  if (size_t(r) < kOffloadHeaderLen) return MakeErrno(ERROR_INVALID_DATA);
  // A read that fills the buffer may have been cut short by it.
  if (size_t(r) - kOffloadHeaderLen >= buf.size()) return MakeErrno(ERROR_INSUFFICIENT_BUFFER);
  hdr->flags = h[0];
  hdr->gsoType = h[1];
  std::memcpy(&hdr->hdrLen, h + 2, 2);
  std::memcpy(&hdr->gsoSize, h + 4, 2);
  std::memcpy(&hdr->csumStart, h + 6, 2);
  std::memcpy(&hdr->csumOffset, h + 8, 2);
  *n = size_t(r) - kOffloadHeaderLen;
  return nullptr;
}

bool Session::WaitReadable() {
  if (ended_.load(std::memory_order_acquire)) return false;
  struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
  // The end's wake stays set so every later wait returns too; an interrupt's is taken.
  if (!(p[1].revents & POLLIN) || ended_.load(std::memory_order_acquire)) return false;
  uint64_t v;
  return ::read(wake_.get(), &v, sizeof v) == ssize_t(sizeof v);
}

void Session::Interrupt() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

namespace {

void PutOffloadHeader(uint8_t* p, const OffloadHeader& h) {
  // Host byte order, as the device expects for a little-endian machine's virtio header.
  p[0] = h.flags;
  p[1] = h.gsoType;
  std::memcpy(p + 2, &h.hdrLen, 2);
  std::memcpy(p + 4, &h.gsoSize, 2);
  std::memcpy(p + 6, &h.csumStart, 2);
  std::memcpy(p + 8, &h.csumOffset, 2);
}

base::Error WriteResult(ssize_t r) {
  if (r >= 0) return nullptr;
  if (errno == EAGAIN) return MakeErrno(ERROR_BUFFER_OVERFLOW);
  if (errno == EBADFD || errno == EIO) return MakeErrno(ERROR_HANDLE_EOF);
  return MakeLinuxErrno(errno);
}

}  // namespace

base::Error Session::SendPacket(uint8_t* hdrRoom, std::span<const uint8_t> pkt,
                                const OffloadHeader& h) {
  if (ended_.load(std::memory_order_acquire)) return MakeErrno(ERROR_HANDLE_EOF);
  PutOffloadHeader(hdrRoom, h);
  ssize_t r;
  do {
    r = ::write(fd_, hdrRoom, kOffloadHeaderLen + pkt.size());
  } while (r < 0 && errno == EINTR);
  return WriteResult(r);
}

base::Error Session::SendGather(const OffloadHeader& h,
                                std::span<const std::span<const uint8_t>> parts) {
  if (ended_.load(std::memory_order_acquire)) return MakeErrno(ERROR_HANDLE_EOF);
  if (parts.size() > kMaxGatherParts) return MakeErrno(ERROR_INVALID_PARAMETER);
  uint8_t hdr[kOffloadHeaderLen];
  PutOffloadHeader(hdr, h);
  struct iovec iov[kMaxGatherParts + 1];
  iov[0] = {hdr, sizeof hdr};
  for (size_t i = 0; i < parts.size(); i++) {
    iov[i + 1] = {const_cast<uint8_t*>(parts[i].data()), parts[i].size()};
  }
  ssize_t r;
  do {
    r = ::writev(fd_, iov, int(parts.size() + 1));
  } while (r < 0 && errno == EINTR);
  return WriteResult(r);
}

void Session::End() {
  ended_.store(true, std::memory_order_release);
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

base::Error DeleteDriver() {
  auto adapters = GetAdaptersAddresses(AF_UNSPEC_WIN, GAA_FLAG_INCLUDE_ALL_INTERFACES);
  if (!adapters) return adapters.error();
  base::Error first;
  for (const auto& a : *adapters) {
    if (a.Description != kIfAlias || a.IfType != kIfType) continue;
    struct {
      nlmsghdr nh;
      ifinfomsg ifi;
    } req{};
    req.nh.nlmsg_len = sizeof req;
    req.nh.nlmsg_type = RTM_DELLINK;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    req.nh.nlmsg_seq = 1;
    req.ifi.ifi_index = int(a.IfIndex);
    int kernelErrno = 0;
    base::Error err = NetlinkRequest(&req, sizeof req, &kernelErrno);
    // A device that went away meanwhile is removed already.
    if (kernelErrno == ENODEV) err = nullptr;
    if (err && !first) first = base::Errorf("removing %s: %w", a.FriendlyName, err);
  }
  return first;
}

}  // namespace winapi::wintun
