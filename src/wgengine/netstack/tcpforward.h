// TCP flows of the userspace stack: admission of each held attempt (the per-client in-flight
// bound), the decision who serves it (quad-100 DNS, the backend's dispatch, the panel
// extension's hook, or a dial to a local or subnet backend), and the splice between the stack's
// socket and the backend connection.
#pragma once

#include "base/ipstack/ipstack.h"
#include "flowhost.h"

namespace wgengine::netstack {

class TCPForwarder {
 public:
  explicit TCPForwarder(FlowHost& host);
  // Waits for every flow task it started.
  ~TCPForwarder();
  TCPForwarder(const TCPForwarder&) = delete;
  TCPForwarder& operator=(const TCPForwarder&) = delete;

  // The stack's attempt handler: called on the packet path for each new attempt; never blocks.
  void OnAttempt(base::ipstack::Attempt a);
  // Ends the flows it serves; later attempts are reset.
  void Close();
};

}  // namespace wgengine::netstack
