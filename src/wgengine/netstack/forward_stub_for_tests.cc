// Empty forwarders, linked only while the real ones are not in this directory.
#include "wgengine/netstack/tcpforward.h"
#include "wgengine/netstack/udpforward.h"

namespace wgengine::netstack {

TCPForwarder::TCPForwarder(FlowHost&) {}
TCPForwarder::~TCPForwarder() = default;
void TCPForwarder::OnAttempt(base::ipstack::Attempt) {}
void TCPForwarder::Close() {}

UDPForwarder::UDPForwarder(FlowHost&) {}
UDPForwarder::~UDPForwarder() = default;
base::Error UDPForwarder::Start() { return nullptr; }
void UDPForwarder::Close() {}

}  // namespace wgengine::netstack
