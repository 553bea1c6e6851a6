#include "winapi/wol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/format.h"
#include "winapi/unique_fd.h"

namespace winapi {

std::array<uint8_t, kMagicPacketSize> MagicPacket(std::span<const uint8_t, 6> mac) {
  std::array<uint8_t, kMagicPacketSize> p;
  std::memset(p.data(), 0xff, 6);
  for (size_t i = 0; i < 16; ++i) std::memcpy(p.data() + 6 + 6 * i, mac.data(), 6);
  return p;
}

namespace {

base::Error SysError(std::string_view what) {
  return base::Errorf("%s: %s", what, std::strerror(errno));
}

uint32_t BE32(const base::netip::Addr& a) {
  auto b = a.As4();
  uint32_t v;
  std::memcpy(&v, b.data(), 4);
  return v;
}

}  // namespace

base::Error SendMagicPacket(std::span<const uint8_t> mac, base::netip::Addr local,
                            base::netip::AddrPort remote) {
  if (mac.size() != 6) return base::NewError("wol: bad MAC address");
  local = local.Unmap();
  base::netip::Addr dst = remote.Addr().Unmap();
  if (!local.Is4() || !dst.Is4()) return base::NewError("wol: IPv4 addresses only");

  UniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
  if (fd.get() < 0) return SysError("socket");
  int on = 1;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_HDRINCL, &on, sizeof on) < 0) {
    return SysError("setsockopt IP_HDRINCL");
  }
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
    return SysError("setsockopt SO_BROADCAST");
  }
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = BE32(local);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) < 0) return SysError("bind");

  // Any source port, as an unbound UDP socket would get one.
  static thread_local std::minstd_rand rng{std::random_device{}()};
  const uint16_t sport = uint16_t(49152 + rng() % 16384);

  constexpr size_t kHdr = sizeof(iphdr) + sizeof(udphdr);
  std::array<uint8_t, kHdr + kMagicPacketSize> pkt{};
  auto* ip = reinterpret_cast<iphdr*>(pkt.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(uint16_t(pkt.size()));  // the kernel fills in the id and the checksum
  ip->saddr = src.sin_addr.s_addr;
  ip->daddr = BE32(dst);
  auto* udp = reinterpret_cast<udphdr*>(pkt.data() + sizeof(iphdr));
  udp->source = htons(sport);
  udp->dest = htons(remote.Port());
  udp->len = htons(uint16_t(sizeof(udphdr) + kMagicPacketSize));
  udp->check = 0;  // optional over IPv4
  auto magic = MagicPacket(std::span<const uint8_t, 6>(mac.data(), 6));
  std::memcpy(pkt.data() + kHdr, magic.data(), magic.size());

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ip->daddr;
  ssize_t n =
      ::sendto(fd.get(), pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (n < 0) return SysError("sendto");
  if (size_t(n) < pkt.size()) return base::NewError("short write");
  return nullptr;
}

}  // namespace winapi
