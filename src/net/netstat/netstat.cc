#include "net/netstat/netstat.h"

#include <cstring>
#include <string>

#include "base/format.h"
#include "winapi/errors.h"
#include "winapi/iphlpapi.h"
#include "winapi/registry.h"

namespace net::netstat {
namespace {

using base::netip::Addr;
using base::netip::AddrPort;

constexpr size_t kRow4 = sizeof(winapi::MIB_TCPROW_OWNER_MODULE);
constexpr size_t kRow6 = sizeof(winapi::MIB_TCP6ROW_OWNER_MODULE);
// Rows start here, after the 32-bit count and the padding that aligns the 64-bit fields.
constexpr size_t kRowsOffset = 8;
constexpr uint32_t kMaxTableSize = 0xA00000;   // 10 MiB
constexpr uint32_t kMaxModuleInfo = 0x100000;  // 1 MiB

// The port sits in the two low-order bytes of the field, in network order.
uint16_t Port(uint32_t field) {
  uint8_t b[4];
  std::memcpy(b, &field, 4);
  return uint16_t(b[0] << 8 | b[1]);
}

Addr Addr4(uint32_t field) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &field, 4);
  return base::netip::AddrFrom4(b);
}

Addr Addr6(const uint8_t* bytes, uint32_t scope) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), bytes, 16);
  Addr a = base::netip::AddrFrom16(b);
  if (a.Is4In6()) return a.Unmap();  // never zoned
  if (scope != 0) a = a.WithZone(std::to_string(scope));
  return a;
}

base::Error ReadFamily(uint32_t af, std::vector<Entry>& out) {
  std::vector<uint8_t> buf;
  uint32_t size = 0;
  while (true) {
    uint32_t rc = winapi::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, true, af,
                                              winapi::TCP_TABLE_OWNER_MODULE_ALL, 0);
    if (rc == winapi::ERROR_INSUFFICIENT_BUFFER) {
      if (size < 4 || size > kMaxTableSize) {
        return base::Errorf("unreasonable kernel-reported size %d", size);
      }
      buf.assign(size, 0);
      continue;
    }
    if (rc != winapi::ERROR_SUCCESS) return winapi::MakeErrno(rc);
    break;
  }
  if (size > buf.size()) return base::NewError("unexpected size growth from system call");
  return detail::ParseTable(af == winapi::AF_INET6_WIN, std::span(buf.data(), size), out);
}

}  // namespace

std::string StateName(uint32_t state) {
  static constexpr const char* kNames[] = {
      "",           "CLOSED",     "LISTEN",     "SYN-SENT", "SYN-RECEIVED", "ESTABLISHED",
      "FIN-WAIT-1", "FIN-WAIT-2", "CLOSE-WAIT", "CLOSING",  "LAST-ACK",     "TIME-WAIT",
      "DELETE-TCB",
  };
  if (state < std::size(kNames)) return kNames[state];
  return base::Sprintf("unknown-state-%d", state);
}

OSMetadata::OSMetadata(bool v6, std::span<const uint8_t> row)
    : v6_(v6), row_(row.begin(), row.end()) {}

base::Result<std::string> OSMetadata::GetModule() const {
  if (fn_) return fn_();
  if (row_.size() != (v6_ ? kRow6 : kRow4)) return std::string();
  // Aligned copies of the row for the system call.
  winapi::MIB_TCPROW_OWNER_MODULE r4;
  winapi::MIB_TCP6ROW_OWNER_MODULE r6;
  if (v6_) {
    std::memcpy(&r6, row_.data(), kRow6);
  } else {
    std::memcpy(&r4, row_.data(), kRow4);
  }
  std::vector<uint64_t> buf;  // 8-byte aligned, for the pointers at its start
  uint32_t size = 0;
  while (true) {
    void* p = buf.empty() ? nullptr : buf.data();
    uint32_t rc = v6_ ? winapi::GetOwnerModuleFromTcp6Entry(
                            &r6, winapi::TCPIP_OWNER_MODULE_INFO_BASIC, p, &size)
                      : winapi::GetOwnerModuleFromTcpEntry(
                            &r4, winapi::TCPIP_OWNER_MODULE_INFO_BASIC, p, &size);
    if (rc == winapi::ERROR_SUCCESS) break;
    if (rc == winapi::ERROR_NOT_FOUND) return std::string();
    if (rc == winapi::ERROR_INSUFFICIENT_BUFFER) {
      if (size > kMaxModuleInfo) return std::string();
      buf.assign((size + 7) / 8, 0);
      continue;
    }
    return base::Unexpected(winapi::MakeErrno(rc));
  }
  if (buf.empty()) return std::string();
  winapi::TCPIP_OWNER_MODULE_BASIC_INFO info;
  std::memcpy(&info, buf.data(), sizeof info);
  if (info.pModuleName == nullptr) return std::string();
  // The name lies inside buf; find its terminator without leaving the buffer.
  const auto* begin = reinterpret_cast<const uint8_t*>(buf.data());
  const auto* end = begin + buf.size() * 8;
  const auto* name = reinterpret_cast<const uint8_t*>(info.pModuleName);
  if (name < begin || name >= end) return std::string();
  const uint8_t* q = name;
  while (q + 1 < end && (q[0] != 0 || q[1] != 0)) q += 2;
  return winapi::FromUTF16(std::span(name, size_t(q - name)));
}

namespace detail {

base::Error ParseTable(bool v6, std::span<const uint8_t> buf, std::vector<Entry>& out) {
  if (buf.size() < 4) return base::Errorf("tcp table of %d bytes has no header", buf.size());
  uint32_t count;
  std::memcpy(&count, buf.data(), 4);
  const size_t row = v6 ? kRow6 : kRow4;
  const size_t room = buf.size() < kRowsOffset ? 0 : (buf.size() - kRowsOffset) / row;
  if (count > room) {
    return base::Errorf("tcp table claims %d rows but its %d bytes hold %d", count, buf.size(),
                        room);
  }
  out.reserve(out.size() + count);
  for (size_t i = 0; i < count; i++) {
    std::span<const uint8_t> r = buf.subspan(kRowsOffset + i * row, row);
    Entry e;
    if (v6) {
      winapi::MIB_TCP6ROW_OWNER_MODULE m;
      std::memcpy(&m, r.data(), row);
      e.Local =
          base::netip::AddrPortFrom(Addr6(m.ucLocalAddr, m.dwLocalScopeId), Port(m.dwLocalPort));
      e.Remote =
          base::netip::AddrPortFrom(Addr6(m.ucRemoteAddr, m.dwRemoteScopeId), Port(m.dwRemotePort));
      e.Pid = int(m.dwOwningPid);
      e.State = StateName(m.dwState);
    } else {
      winapi::MIB_TCPROW_OWNER_MODULE m;
      std::memcpy(&m, r.data(), row);
      e.Local = base::netip::AddrPortFrom(Addr4(m.dwLocalAddr), Port(m.dwLocalPort));
      e.Remote = base::netip::AddrPortFrom(Addr4(m.dwRemoteAddr), Port(m.dwRemotePort));
      e.Pid = int(m.dwOwningPid);
      e.State = StateName(m.dwState);
    }
    e.OSMetadata = OSMetadata(v6, r);
    out.push_back(std::move(e));
  }
  return base::Error();
}

}  // namespace detail

base::Result<Table> Get() {
  Table t;
  if (base::Error err = ReadFamily(winapi::AF_INET_WIN, t.Entries)) {
    return base::Unexpected(base::Errorf("failed to get IPv4 entries: %w", err));
  }
  if (base::Error err = ReadFamily(winapi::AF_INET6_WIN, t.Entries)) {
    return base::Unexpected(base::Errorf("failed to get IPv6 entries: %w", err));
  }
  return t;
}

}  // namespace net::netstat
