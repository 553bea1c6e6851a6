// The event-bus records by which the magic socket hands endpoint-allocation requests to the
// node's own peer-relay server and gets the answers back.
#pragma once

#include "disco/disco.h"
#include "types/key/disco.h"
#include "types/key/node.h"

namespace wgengine::magicsock {

// An allocation request for the local relay server: from a peer over VARU, or the node's own.
struct UDPRelayAllocReq {
  types::key::NodePublic RxFromNodeKey;    // the requester's node key
  types::key::DiscoPublic RxFromDiscoKey;  // the requester's disco key
  disco::AllocateUDPRelayEndpointRequest Message;
};

// The local relay server's answer, to be delivered to the requester.
struct UDPRelayAllocResp {
  types::key::NodePublic ReqRxFromNodeKey;
  types::key::DiscoPublic ReqRxFromDiscoKey;
  disco::AllocateUDPRelayEndpointResponse Message;
};

}  // namespace wgengine::magicsock
