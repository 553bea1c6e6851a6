/*
 * Answers the Windows TCP table and owner-module calls from Linux sock_diag and /proc.
 * GetExtendedTcpTable has BuildTable dump the sockets of one family over netlink, match their
 * inodes to processes through the /proc descriptor links, and lay out Windows rows. Each row
 * carries the owner's pid and start time; the GetOwnerModule calls hand both back to OwnerModule,
 * which uses the start time to notice a reused pid. Callers pass a buffer and its size, and get
 * ERROR_INSUFFICIENT_BUFFER with the needed size when it is too small.
 */
#include "winapi/iphlpapi.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "winapi/errors.h"
#include "winapi/netlink_internal.h"
#include "winapi/registry.h"

namespace winapi {
namespace iphlp_detail {

// States 3 and 12 both become SYN_RCVD, so the mapping cannot be reversed. An unknown state gives
// 0, which is no MIB_TCP_STATE value.
uint32_t MibState(uint8_t s) {
  // Linux include/net/tcp_states.h.
  switch (s) {
    case 1:
      return MIB_TCP_STATE_ESTAB;
    case 2:
      return MIB_TCP_STATE_SYN_SENT;
    case 3:
      return MIB_TCP_STATE_SYN_RCVD;
    case 4:
      return MIB_TCP_STATE_FIN_WAIT1;
    case 5:
      return MIB_TCP_STATE_FIN_WAIT2;
    case 6:
      return MIB_TCP_STATE_TIME_WAIT;
    case 7:
      return MIB_TCP_STATE_CLOSED;
    case 8:
      return MIB_TCP_STATE_CLOSE_WAIT;
    case 9:
      return MIB_TCP_STATE_LAST_ACK;
    case 10:
      return MIB_TCP_STATE_LISTEN;
    case 11:
      return MIB_TCP_STATE_CLOSING;
    case 12:
      return MIB_TCP_STATE_SYN_RCVD;  // TCP_NEW_SYN_RECV: a request socket
    default:
      return 0;
  }
}

// Appends the sockets of one received datagram to out. The result is true when the dump has ended
// and false when more datagrams are to be read; on an error, sockets parsed earlier stay in out.
base::Result<bool> ParseDiagMessages(std::span<const uint8_t> buf, std::vector<DiagSocket>& out) {
  bool done = false;
  base::Error err;  // of a message; the walk's own error comes back from ForEachMessage
  base::Error walk = netlink_detail::ForEachMessage(
      buf, "sock_diag", [&](uint16_t type, std::span<const uint8_t> payload) {
        if (type == NLMSG_DONE) {
          done = true;
          return false;
        }
        if (type == NLMSG_ERROR) {
          int32_t code = 0;
          if (payload.size() >= sizeof code) std::memcpy(&code, payload.data(), sizeof code);
          // Netlink sends a negated errno, so -13 becomes 13, and 0 is a plain acknowledgement.
          // INT32_MIN has no positive counterpart, so it is reported as EINVAL.
          if (code != 0) err = MakeLinuxErrno(code > INT32_MIN ? -code : EINVAL);
          done = true;
          return false;
        }
        if (type == SOCK_DIAG_BY_FAMILY) {
          inet_diag_msg m;
          if (payload.size() < sizeof m) {
            err = base::Errorf("sock_diag: short message of %d bytes", payload.size());
            return false;
          }
          std::memcpy(&m, payload.data(), sizeof m);
          DiagSocket s;
          s.family = m.idiag_family;
          s.state = m.idiag_state;
          // Ports are kept in host order from here on, while addresses stay in network byte order.
          s.sport = ntohs(m.id.idiag_sport);
          s.dport = ntohs(m.id.idiag_dport);
          // Both addresses take 16 bytes whatever the family; IPv4 uses the first 4.
          std::memcpy(s.src, m.id.idiag_src, 16);
          std::memcpy(s.dst, m.id.idiag_dst, 16);
          s.ifindex = m.id.idiag_if;
          s.inode = m.idiag_inode;
          out.push_back(s);
        }
        return true;
      });
  if (walk) return base::Unexpected(walk);
  if (err) return base::Unexpected(err);
  return done;
}

}  // namespace iphlp_detail

namespace {

using iphlp_detail::DiagSocket;

// Dumps the TCP sockets of one Linux address family in this thread's network namespace.
base::Result<std::vector<DiagSocket>> DumpTCP(uint8_t family) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return base::Unexpected(MakeLinuxErrno(errno));
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // NLM_F_DUMP asks for every matching socket, and the answer may span several datagrams, hence
  // the receive loop.
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.r.sdiag_family = family;
  req.r.sdiag_protocol = IPPROTO_TCP;
  // One bit per TCP state; with all set, listening and closing sockets are included too.
  req.r.idiag_states = ~0u;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  std::vector<DiagSocket> out;
  base::Error err;
  if (sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    err = MakeLinuxErrno(errno);
  }
  // One recv takes one datagram and drops whatever does not fit, so the buffer is made large.
  std::vector<uint8_t> buf(64 * 1024);
  while (!err) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = MakeLinuxErrno(errno);
      break;
    }
    if (n == 0) break;
    auto done = iphlp_detail::ParseDiagMessages(std::span(buf.data(), size_t(n)), out);
    if (!done) {
      err = done.error();
    } else if (*done) {
      // Stop at the end marker; another recv would block with nothing left to come.
      break;
    }
  }
  close(fd);
  if (err) return base::Unexpected(err);
  return out;
}

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), or 0.
int64_t StartTime(uint32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  std::string_view s(buf, size_t(n));
  // The command name in parentheses may itself contain spaces and ")", as in "7 (a) b) S 1", so
  // fields are counted from the last ")".
  size_t rp = s.rfind(')');
  if (rp == std::string_view::npos) return 0;
  s.remove_prefix(rp + 1);
  // After ")": state is field 3; starttime is field 22, the 20th field from here.
  for (int field = 3; field < 22; field++) {
    size_t p = s.find_first_not_of(' ');
    if (p == std::string_view::npos) return 0;
    s.remove_prefix(p);
    size_t e = s.find(' ');
    if (e == std::string_view::npos) return 0;
    s.remove_prefix(e);
  }
  size_t p = s.find_first_not_of(' ');
  if (p == std::string_view::npos) return 0;
  s.remove_prefix(p);
  int64_t v = 0;
  // Parsing stops at the space after the number; if no number is there, v stays 0, the value for
  // unknown.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// A pid of 0 means that no owner was found. The start time tells this process from a later one
// given the same pid.
struct Owner {
  uint32_t pid = 0;
  int64_t start = 0;
};

// Maps socket inodes to their owning process: the lowest process id holding a descriptor of it.
std::unordered_map<uint64_t, Owner> Owners(const std::unordered_set<uint64_t>& want) {
  std::unordered_map<uint64_t, Owner> owners;
  if (want.empty()) return owners;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return owners;
  while (dirent* de = readdir(proc)) {
    uint32_t pid = 0;
    std::string_view name = de->d_name;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names that are numbers throughout are processes; this drops entries such as "self" and
    // "meminfo".
    if (ec != std::errc() || p != name.data() + name.size() || pid == 0) continue;
    std::string fddir = "/proc/" + std::string(name) + "/fd";
    DIR* fds = opendir(fddir.c_str());
    // The process has ended or the caller may not look into it. Its sockets then have no owner
    // unless another readable process holds them too.
    if (fds == nullptr) continue;
    while (dirent* fe = readdir(fds)) {
      if (fe->d_name[0] == '.') continue;
      char link[64];
      ssize_t n = readlinkat(dirfd(fds), fe->d_name, link, sizeof link - 1);
      // "socket:[" and "]" already take 9 characters, so a shorter or equal link holds no inode.
      if (n <= 9) continue;
      std::string_view l(link, size_t(n));
      if (!l.starts_with("socket:[") || !l.ends_with("]")) continue;
      uint64_t ino = 0;
      // For "socket:[123]", 12 characters long, this takes 3 characters from offset 8: "123".
      l = l.substr(8, l.size() - 9);
      auto [q, ec2] = std::from_chars(l.data(), l.data() + l.size(), ino);
      if (ec2 != std::errc() || !want.contains(ino)) continue;
      auto it = owners.find(ino);
      // A socket inherited over fork shows up under several processes. readdir promises no order,
      // so pids are compared: 900 followed by 40 ends as 40.
      if (it == owners.end() || pid < it->second.pid) owners[ino] = Owner{pid, 0};
    }
    closedir(fds);
  }
  closedir(proc);
  // Start times are read once the owners are settled, not for each candidate. A process that has
  // ended meanwhile gets 0.
  for (auto& [ino, o] : owners) o.start = StartTime(o.pid);
  return owners;
}

// Windows keeps the port in network order in the low 16 bits of the field: on a little-endian
// machine port 80 (0x0050) becomes 0x5000.
uint32_t PortField(uint16_t port) { return htons(port); }

// Fills out with a complete table for one family, or returns a Windows error code and leaves out
// untouched. A failure without a code becomes ERROR_NOT_SUPPORTED.
uint32_t BuildTable(uint8_t family, std::vector<uint8_t>& out, bool order) {
  auto socks = DumpTCP(family);
  if (!socks) return ErrnoOf(socks.error()).value_or(ERROR_NOT_SUPPORTED);
  std::unordered_set<uint64_t> inodes;
  for (const auto& s : *socks) {
    // Inode 0 means that no file stands behind the socket, as in TIME_WAIT, so no process can be
    // found for it.
    if (s.inode != 0) inodes.insert(s.inode);
  }
  auto owners = Owners(inodes);
  if (order) {
    std::sort(socks->begin(), socks->end(), [](const DiagSocket& a, const DiagSocket& b) {
      if (int c = std::memcmp(a.src, b.src, 16); c != 0) return c < 0;
      if (a.sport != b.sport) return a.sport < b.sport;
      if (int c = std::memcmp(a.dst, b.dst, 16); c != 0) return c < 0;
      return a.dport < b.dport;
    });
  }
  const size_t row =
      family == AF_INET ? sizeof(MIB_TCPROW_OWNER_MODULE) : sizeof(MIB_TCP6ROW_OWNER_MODULE);
  // The 4-byte count is followed by 4 bytes of padding, because the rows hold a 64-bit timestamp
  // and start at offset 8. With no sockets the table is just these 8 bytes.
  out.assign(8 + row * socks->size(), 0);
  uint32_t count = uint32_t(socks->size());
  std::memcpy(out.data(), &count, 4);
  for (size_t i = 0; i < socks->size(); i++) {
    const DiagSocket& s = (*socks)[i];
    Owner o;
    // Without a match the row keeps pid 0 and start 0, which OwnerModule answers with
    // ERROR_NOT_FOUND.
    if (auto it = owners.find(s.inode); it != owners.end()) o = it->second;
    uint8_t* dst = out.data() + 8 + i * row;
    if (family == AF_INET) {
      MIB_TCPROW_OWNER_MODULE r{};
      r.dwState = iphlp_detail::MibState(s.state);
      std::memcpy(&r.dwLocalAddr, s.src, 4);
      r.dwLocalPort = PortField(s.sport);
      std::memcpy(&r.dwRemoteAddr, s.dst, 4);
      r.dwRemotePort = PortField(s.dport);
      r.dwOwningPid = o.pid;
      r.liCreateTimestamp = o.start;
      std::memcpy(dst, &r, sizeof r);
    } else {
      MIB_TCP6ROW_OWNER_MODULE r{};
      std::memcpy(r.ucLocalAddr, s.src, 16);
      std::memcpy(r.ucRemoteAddr, s.dst, 16);
      // The kernel reports the socket's bound interface: the scope of a link-local address.
      auto link_local = [](const uint8_t* a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; };
      if (link_local(s.src)) r.dwLocalScopeId = s.ifindex;
      if (link_local(s.dst)) r.dwRemoteScopeId = s.ifindex;
      r.dwLocalPort = PortField(s.sport);
      r.dwRemotePort = PortField(s.dport);
      r.dwState = iphlp_detail::MibState(s.state);
      r.dwOwningPid = o.pid;
      r.liCreateTimestamp = o.start;
      std::memcpy(dst, &r, sizeof r);
    }
  }
  return ERROR_SUCCESS;
}

// Writes the name and path of the process behind a table row into the caller's buffer. The process
// is looked up now, not when the table was built, so it may have gone.
uint32_t OwnerModule(uint32_t pid, int64_t start, uint32_t info_class, void* buffer,
                     uint32_t* size) {
  if (size == nullptr || info_class != TCPIP_OWNER_MODULE_INFO_BASIC) {
    return ERROR_INVALID_PARAMETER;
  }
  if (pid == 0) return ERROR_NOT_FOUND;
  int64_t now = StartTime(pid);
  // A different start time means the pid now belongs to another process. A row whose start is 0
  // has nothing to compare, so the pid alone decides.
  if (now == 0 || (start != 0 && now != start)) return ERROR_NOT_FOUND;
  std::string proc = "/proc/" + std::to_string(pid);
  std::string path, name;
  char link[4096];
  ssize_t n = readlink((proc + "/exe").c_str(), link, sizeof link);
  // readlink does not report truncation, so a result that fills the buffer counts as cut off and
  // the command name is used instead.
  if (n > 0 && size_t(n) < sizeof link) {
    path.assign(link, size_t(n));
    // The kernel appends these 10 characters when the executable has been unlinked, for instance
    // by an upgrade while it runs.
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    name = path.substr(path.rfind('/') + 1);
  } else {
    // Kernel threads have no executable, and another user's link may be unreadable. The command
    // name then serves as module name and path stays empty.
    int fd = open((proc + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ERROR_NOT_FOUND;
    char c[64];
    ssize_t m = read(fd, c, sizeof c);
    close(fd);
    if (m <= 0) return ERROR_NOT_FOUND;
    name.assign(c, size_t(m));
    while (!name.empty() && name.back() == '\n') name.pop_back();
  }
  std::vector<uint8_t> wname = ToUTF16(name, true), wpath = ToUTF16(path, true);
  // One block holds the structure, then the name, then the path.
  size_t need = sizeof(TCPIP_OWNER_MODULE_BASIC_INFO) + wname.size() + wpath.size();
  if (buffer == nullptr || *size < need) {
    *size = uint32_t(need);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  auto* base = static_cast<uint8_t*>(buffer);
  uint8_t* pn = base + sizeof(TCPIP_OWNER_MODULE_BASIC_INFO);
  uint8_t* pp = pn + wname.size();
  std::memcpy(pn, wname.data(), wname.size());
  std::memcpy(pp, wpath.data(), wpath.size());
  // Both pointers lead into the caller's own buffer, so the result is valid only while that buffer
  // stays in place; a copy of the bytes would still point to the original.
  TCPIP_OWNER_MODULE_BASIC_INFO info{reinterpret_cast<const char16_t*>(pn),
                                     reinterpret_cast<const char16_t*>(pp)};
  std::memcpy(base, &info, sizeof info);
  *size = uint32_t(need);
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t GetExtendedTcpTable(void* table, uint32_t* size, bool order, uint32_t af,
                             uint32_t table_class, uint32_t reserved) {
  if (size == nullptr || reserved != 0 || table_class != TCP_TABLE_OWNER_MODULE_ALL) {
    return ERROR_INVALID_PARAMETER;
  }
  uint8_t family;
  // af carries the Windows family numbers, which differ from Linux's for IPv6, so it cannot be
  // passed on as it is.
  if (af == AF_INET_WIN) {
    family = AF_INET;
  } else if (af == AF_INET6_WIN) {
    family = AF_INET6;
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  // The table is built afresh on every call, even one that only asks for the size. Sockets may
  // appear between two calls, so a buffer of the size just reported can still be too small.
  std::vector<uint8_t> out;
  if (uint32_t rc = BuildTable(family, out, order); rc != ERROR_SUCCESS) return rc;
  if (table == nullptr || *size < out.size()) {
    *size = uint32_t(out.size());
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(table, out.data(), out.size());
  *size = uint32_t(out.size());
  return ERROR_SUCCESS;
}

uint32_t GetOwnerModuleFromTcpEntry(const MIB_TCPROW_OWNER_MODULE* row, uint32_t info_class,
                                    void* buffer, uint32_t* size) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  // Pid and start time come from the row as the caller passes it, so a row filled in by hand needs
  // a real pid, and a start of 0 skips the reuse check.
  return OwnerModule(row->dwOwningPid, row->liCreateTimestamp, info_class, buffer, size);
}

uint32_t GetOwnerModuleFromTcp6Entry(const MIB_TCP6ROW_OWNER_MODULE* row, uint32_t info_class,
                                     void* buffer, uint32_t* size) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  return OwnerModule(row->dwOwningPid, row->liCreateTimestamp, info_class, buffer, size);
}

}  // namespace winapi
