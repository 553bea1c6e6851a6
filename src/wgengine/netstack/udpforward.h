// UDP flows of the userspace stack: quad-100 DNS over UDP, the panel extension's hook, and
// relays through an operating-system socket per flow that close after a period of silence.
#pragma once

#include "flowhost.h"

namespace wgengine::netstack {

class UDPForwarder {
 public:
  explicit UDPForwarder(FlowHost& host);
  // Closes (as Close) and waits for its tasks.
  ~UDPForwarder();
  UDPForwarder(const UDPForwarder&) = delete;
  UDPForwarder& operator=(const UDPForwarder&) = delete;

  // Starts reading the stack's two UDP listeners (new flows) on a task of its own.
  base::Error Start();
  // Stops reading and ends every flow.
  void Close();
};

}  // namespace wgengine::netstack
