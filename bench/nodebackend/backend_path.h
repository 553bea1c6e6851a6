// A backend over a fake engine that takes full network maps from its coordination client's
// status reports, as a running node does: the status intake, the node state, the packet filter
// and the engine reconfiguration.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "types/netmap/netmap.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/node_backend.h"

namespace bench {

// json, a MapResponse, with a packet filter whose SSH rule admits port sshPort.
std::string WithPacketFilter(const std::string& json, int sshPort);

// The network map of a decoded response as the coordination client builds it: the first peer as
// the self node, the others as peers, the packet filter compiled. Exits when json does not decode.
std::shared_ptr<types::netmap::NetworkMap> DecodeMapWithFilter(const std::string& json);

class BackendPath {
 public:
  // A started, logged-in backend wanting to run, before its first map. Exits on failure.
  BackendPath();
  ~BackendPath();

  // Installs nm as the coordination client's newest full map.
  void Install(std::shared_ptr<const types::netmap::NetworkMap> nm);
  // The engine reconfigurations and packet filters the installs so far made.
  int Reconfigs() const;
  int Filters() const;
  ipnlocal::nodeBackend& Node() { return *b_->currentNode(); }
  // The preferences the installs reconfigure with.
  vav::PrefsView Prefs() const { return b_->Prefs(); }

 private:
  struct Engine;
  struct Client;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<const types::persist::Persist> persist_;
  std::unique_ptr<ipnlocal::LocalBackend> b_;
};

}  // namespace bench
