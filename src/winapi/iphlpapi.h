// IP Helper's TCP connection tables with owner modules, backed by the kernel's sock_diag
// netlink dump of the current network namespace and /proc/<pid>/fd for the owning process.
//
// The tables come out in the Windows memory layout (MIB_TCPTABLE_OWNER_MODULE and
// MIB_TCP6TABLE_OWNER_MODULE, rows of 160 and 192 bytes from offset 8), so that callers walk
// them exactly as they would on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/errors.h"

namespace winapi {

enum : uint32_t {
  AF_INET_WIN = 2,
  AF_INET6_WIN = 23,
  TCP_TABLE_OWNER_MODULE_ALL = 8,
  TCPIP_OWNER_MODULE_INFO_BASIC = 0,
};

// MIB_TCP_STATE values.
enum : uint32_t {
  MIB_TCP_STATE_CLOSED = 1,
  MIB_TCP_STATE_LISTEN = 2,
  MIB_TCP_STATE_SYN_SENT = 3,
  MIB_TCP_STATE_SYN_RCVD = 4,
  MIB_TCP_STATE_ESTAB = 5,
  MIB_TCP_STATE_FIN_WAIT1 = 6,
  MIB_TCP_STATE_FIN_WAIT2 = 7,
  MIB_TCP_STATE_CLOSE_WAIT = 8,
  MIB_TCP_STATE_CLOSING = 9,
  MIB_TCP_STATE_LAST_ACK = 10,
  MIB_TCP_STATE_TIME_WAIT = 11,
  MIB_TCP_STATE_DELETE_TCB = 12,
};

// MIB_TCPROW_OWNER_MODULE. Addresses are in network order as stored in memory; a port sits in
// the two low-order bytes of its field, in network order. liCreateTimestamp holds the owning
// process's start time (clock ticks since boot), which the module lookup checks so that a
// reused process id is not mistaken for the owner.
struct MIB_TCPROW_OWNER_MODULE {
  uint32_t dwState;
  uint32_t dwLocalAddr;
  uint32_t dwLocalPort;
  uint32_t dwRemoteAddr;
  uint32_t dwRemotePort;
  uint32_t dwOwningPid;
  int64_t liCreateTimestamp;
  uint64_t OwningModuleInfo[16];
};
static_assert(sizeof(MIB_TCPROW_OWNER_MODULE) == 160);

// MIB_TCP6ROW_OWNER_MODULE.
struct MIB_TCP6ROW_OWNER_MODULE {
  uint8_t ucLocalAddr[16];
  uint32_t dwLocalScopeId;
  uint32_t dwLocalPort;
  uint8_t ucRemoteAddr[16];
  uint32_t dwRemoteScopeId;
  uint32_t dwRemotePort;
  uint32_t dwState;
  uint32_t dwOwningPid;
  int64_t liCreateTimestamp;
  uint64_t OwningModuleInfo[16];
};
static_assert(sizeof(MIB_TCP6ROW_OWNER_MODULE) == 192);

// The header of the result of GetOwnerModuleFrom*Entry; the two UTF-16 texts follow it in the
// same buffer.
struct TCPIP_OWNER_MODULE_BASIC_INFO {
  const char16_t* pModuleName;
  const char16_t* pModulePath;
};

// GetExtendedTcpTable for TCP_TABLE_OWNER_MODULE_ALL: writes the table of address family af
// (AF_INET_WIN or AF_INET6_WIN) into table. When *size is too small it stores the size needed
// and returns ERROR_INSUFFICIENT_BUFFER. With order set, rows are sorted by local address and
// port, then remote address and port. Returns a Windows error code (0 on success).
uint32_t GetExtendedTcpTable(void* table, uint32_t* size, bool order, uint32_t af,
                             uint32_t table_class, uint32_t reserved);

// GetOwnerModuleFromTcpEntry / GetOwnerModuleFromTcp6Entry for TCPIP_OWNER_MODULE_INFO_BASIC:
// the module name is the base name of the owner's executable (its command name when the
// executable cannot be read), the path its full path. ERROR_NOT_FOUND when the row has no
// owner or the owner has exited; ERROR_INSUFFICIENT_BUFFER with *size set when buffer is
// too small.
uint32_t GetOwnerModuleFromTcpEntry(const MIB_TCPROW_OWNER_MODULE* row, uint32_t info_class,
                                    void* buffer, uint32_t* size);
uint32_t GetOwnerModuleFromTcp6Entry(const MIB_TCP6ROW_OWNER_MODULE* row, uint32_t info_class,
                                     void* buffer, uint32_t* size);

namespace iphlp_detail {

// One socket of a sock_diag dump.
struct DiagSocket {
  uint8_t family = 0;  // AF_INET or AF_INET6 (Linux values)
  uint8_t state = 0;   // Linux TCP state
  uint16_t sport = 0;  // host order
  uint16_t dport = 0;
  uint8_t src[16] = {};
  uint8_t dst[16] = {};
  uint32_t ifindex = 0;
  uint64_t inode = 0;
};

// Appends the sockets of one netlink receive buffer to out. Returns true when the buffer held
// the end of the dump. A message that does not fit the buffer or is shorter than its payload
// fails; a kernel error message becomes that error.
base::Result<bool> ParseDiagMessages(std::span<const uint8_t> buf, std::vector<DiagSocket>& out);

// The MIB_TCP_STATE value of a Linux TCP state.
uint32_t MibState(uint8_t linux_state);

}  // namespace iphlp_detail

}  // namespace winapi
