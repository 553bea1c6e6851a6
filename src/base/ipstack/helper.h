// The namespace helper: this program started again with LK_IPSTACK_HELPER set. It makes and
// configures the namespace, then serves socket requests over the socket pair until it closes.
#pragma once

#include <cstdint>

namespace base::ipstack::helper {

constexpr const char* kEnv = "LK_IPSTACK_HELPER";
constexpr const char* kTun = "ipst0";
constexpr uint16_t kTCPListenPort = 61001, kUDPListenPort = 61002;

enum Op : int32_t { kOpSocket = 1, kOpOpen = 2 };
// Socket flags.
enum : int32_t { kTransparent = 1, kOrigDst = 2, kReuseAddr = 4 };
// Files kOpOpen can open, indexed by Request::a.
constexpr const char* kProcFiles[] = {"/proc/self/net/snmp", "/proc/self/net/netstat",
                                      "/proc/self/net/snmp6"};

struct Request {
  int32_t op = 0;
  int32_t a = 0, b = 0, c = 0;  // socket: domain, type, flags
};
// The setup message (with the TUN) and every reply (with the descriptor when err is 0).
struct Reply {
  int32_t err = 0;      // errno
  char what[120] = {};  // the failed step
};
// The first request carries the settings.
struct Setup {
  uint32_t mtu;
  uint32_t rack;
  uint32_t rmem[3], wmem[3];
};

// Keeps the helper's object file (and the constructor that starts it) in the program.
void Linked();

}  // namespace base::ipstack::helper
