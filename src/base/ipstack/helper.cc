// The namespace helper process. It runs before main (from a constructor), single-threaded, and
// never returns into the program.
#include "base/ipstack/helper.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nftables/libnftables.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

extern char** environ;

namespace base::ipstack::helper {
namespace {

// Sends r, with fd attached when fd >= 0.
void Send(int sock, const Reply& r, int fd) {
  char ctl[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{const_cast<Reply*>(&r), sizeof r};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (fd >= 0) {
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  while (sendmsg(sock, &m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

Reply Fail(const char* what, int err) {
  Reply r;
  r.err = err ? err : EIO;
  std::snprintf(r.what, sizeof r.what, "%s", what);
  return r;
}

bool WriteFile(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t n = std::strlen(text);
  bool ok = write(fd, text, n) == ssize_t(n);
  close(fd);
  return ok;
}

// Runs ip(8) with argv (no shell) and waits for it.
bool RunIP(const char* const* args) {
  const char* argv[16] = {"ip"};
  int n = 1;
  for (; args[n - 1] && n < 15; n++) argv[n] = args[n - 1];
  argv[n] = nullptr;
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) != 0) continue;
    pid_t pid;
    if (posix_spawn(&pid, path, nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      return false;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  return false;
}

bool SetUp(int ifSock, const char* name, uint32_t mtu) {
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (mtu) {
    ifr.ifr_mtu = int(mtu);
    if (ioctl(ifSock, SIOCSIFMTU, &ifr) < 0) return false;
  }
  if (ioctl(ifSock, SIOCGIFFLAGS, &ifr) < 0) return false;
  ifr.ifr_flags |= IFF_UP;
  return ioctl(ifSock, SIOCSIFFLAGS, &ifr) == 0;
}

// Makes and configures the namespace; returns the TUN in *tun.
Reply Configure(const Setup& s, int* tun) {
  uid_t uid = getuid();
  gid_t gid = getgid();
  bool user = geteuid() != 0;
  if (unshare(CLONE_NEWNET | (user ? CLONE_NEWUSER : 0)) < 0) return Fail("unshare", errno);
  if (user) {
    char map[64];
    if (!WriteFile("/proc/self/setgroups", "deny")) return Fail("setgroups", errno);
    std::snprintf(map, sizeof map, "0 %u 1", unsigned(uid));
    if (!WriteFile("/proc/self/uid_map", map)) return Fail("uid_map", errno);
    std::snprintf(map, sizeof map, "0 %u 1", unsigned(gid));
    if (!WriteFile("/proc/self/gid_map", map)) return Fail("gid_map", errno);
  }
  int ifSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ifSock < 0) return Fail("socket", errno);
  if (!SetUp(ifSock, "lo", 0)) return Fail("lo up", errno);

  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail("open /dev/net/tun", errno);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", kTun);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) return Fail("TUNSETIFF", errno);
  if (ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0)
    return Fail("TUNSETOFFLOAD", errno);
  // No link-local address, so the kernel sends nothing of its own (solicitations) to our side.
  char path[96];
  std::snprintf(path, sizeof path, "/proc/sys/net/ipv6/conf/%s/addr_gen_mode", kTun);
  if (!WriteFile(path, "1")) return Fail(path, errno);
  if (!SetUp(ifSock, kTun, s.mtu)) return Fail("tun up", errno);
  close(ifSock);

  char buf[96];
  struct Knob {
    const char* path;
    const char* value;
  };
  char rmem[64], wmem[64];
  std::snprintf(rmem, sizeof rmem, "%u %u %u", s.rmem[0], s.rmem[1], s.rmem[2]);
  std::snprintf(wmem, sizeof wmem, "%u %u %u", s.wmem[0], s.wmem[1], s.wmem[2]);
  std::snprintf(buf, sizeof buf, "/proc/sys/net/ipv4/conf/%s/rp_filter", kTun);
  // A namespace may only pick the host's allowed algorithms; cubic is otherwise set on each
  // TCP socket (MakeSocket), which the namespace's own capability allows.
  (void)WriteFile("/proc/sys/net/ipv4/tcp_congestion_control", "cubic");
  const Knob knobs[] = {
      // Bit 0 of tcp_recovery is RACK loss detection.
      {"/proc/sys/net/ipv4/tcp_recovery", s.rack ? "1" : "0"},
      {"/proc/sys/net/ipv4/tcp_rmem", rmem},
      {"/proc/sys/net/ipv4/tcp_wmem", wmem},
      // Pings are answered above the stack, not by the kernel.
      {"/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"},
      {"/proc/sys/net/ipv6/icmp/echo_ignore_all", "1"},
      // Clients come from addresses the namespace has no route to but the TUN.
      {"/proc/sys/net/ipv4/conf/all/rp_filter", "0"},
      {"/proc/sys/net/ipv4/conf/default/rp_filter", "0"},
      {buf, "0"},
  };
  for (const Knob& k : knobs)
    if (!WriteFile(k.path, k.value)) return Fail(k.path, errno);

  // Packets arriving on the TUN are for us whatever their address; replies leave by the TUN.
  const char* const cmds[][12] = {
      {"-4", "rule", "add", "iif", kTun, "lookup", "100", "pref", "100", nullptr},
      {"-6", "rule", "add", "iif", kTun, "lookup", "100", "pref", "100", nullptr},
      {"-4", "route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "100", nullptr},
      {"-6", "route", "add", "local", "::/0", "dev", "lo", "table", "100", nullptr},
      {"-4", "route", "add", "default", "dev", kTun, nullptr},
      {"-6", "route", "add", "default", "dev", kTun, nullptr},
  };
  for (const auto& c : cmds)
    if (!RunIP(c)) return Fail("ip route setup", 0);

  char script[1024];
  std::snprintf(script, sizeof script,
                "table ip ipstack {\n chain pre {\n"
                "  type filter hook prerouting priority mangle; policy accept;\n"
                "  iifname \"%s\" meta l4proto tcp tproxy to :%u\n"
                "  iifname \"%s\" meta l4proto udp tproxy to :%u\n }\n}\n"
                "table ip6 ipstack {\n chain pre {\n"
                "  type filter hook prerouting priority mangle; policy accept;\n"
                "  iifname \"%s\" meta l4proto tcp tproxy to :%u\n"
                "  iifname \"%s\" meta l4proto udp tproxy to :%u\n }\n}\n",
                kTun, kTCPListenPort, kTun, kUDPListenPort, kTun, kTCPListenPort, kTun,
                kUDPListenPort);
  nft_ctx* nft = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!nft) return Fail("nft_ctx_new", 0);
  nft_ctx_buffer_output(nft);
  nft_ctx_buffer_error(nft);
  int rc = nft_run_cmd_from_buffer(nft, script);
  Reply r;
  if (rc != 0) {
    r = Fail("nft", 0);
    std::snprintf(r.what, sizeof r.what, "nft: %s", nft_ctx_get_error_buffer(nft));
  }
  nft_ctx_free(nft);
  if (rc != 0) return r;
  *tun = fd;
  return Reply{};
}

int MakeSocket(const Request& q) {
  int fd = socket(q.a, q.b | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  bool v6 = q.a == AF_INET6;
  bool ok = true;
  if (q.c & kTransparent)
    ok = ok && setsockopt(fd, v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_TRANSPARENT : IP_TRANSPARENT, &one,
                          sizeof one) == 0;
  if (q.c & kOrigDst)
    ok = ok && setsockopt(fd, v6 ? SOL_IPV6 : SOL_IP,
                          v6 ? IPV6_RECVORIGDSTADDR : IP_RECVORIGDSTADDR, &one, sizeof one) == 0;
  if (q.c & kReuseAddr) ok = ok && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
  if (v6) ok = ok && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0;
  if ((q.b & 0xf) == SOCK_STREAM)  // accepted sockets keep their listener's choice
    ok = ok && setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, "cubic", 5) == 0;
  if (!ok) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

[[noreturn]] void Main(int sock) {
  unsetenv(kEnv);  // not for ip(8)
  Setup s{};
  if (recv(sock, &s, sizeof s, 0) != ssize_t(sizeof s)) _exit(1);
  int tun = -1;
  Reply r = Configure(s, &tun);
  Send(sock, r, tun);
  if (r.err) _exit(1);
  close(tun);
  for (;;) {
    Request q;
    ssize_t n = recv(sock, &q, sizeof q, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != ssize_t(sizeof q)) _exit(0);  // the Stack closed (or the program ended)
    int fd = -1;
    if (q.op == kOpSocket) {
      fd = MakeSocket(q);
    } else if (q.op == kOpOpen && q.a >= 0 && q.a < int(std::size(kProcFiles))) {
      fd = open(kProcFiles[q.a], O_RDONLY | O_CLOEXEC);
    } else {
      errno = EINVAL;
    }
    Send(sock, fd < 0 ? Fail("request", errno) : Reply{}, fd);
    if (fd >= 0) close(fd);
  }
}

// Runs the helper instead of the program when this process was started as one.
__attribute__((constructor)) void MaybeRunHelper() {
  const char* v = std::getenv(kEnv);
  if (!v || !*v) return;
  Main(std::atoi(v));
}

}  // namespace
// Referenced by the Stack so the linker keeps this file, and its constructor, in the program.
void Linked() {}
}  // namespace base::ipstack::helper
