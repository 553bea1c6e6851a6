// A minimal binding of the Network List Manager: its connections, their adapters and networks,
// and the networks' categories, called through the objects' method tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"
#include "winapi/dispatch.h"

namespace wgengine::winnet {

// A COM failure: the system's text for the HRESULT, then the exception's description in
// parentheses when the call gave one.
base::Error ComError(winapi::HRESULT hr, const std::string& description = "");

// One network (INetwork); Release gives up the reference.
class INetwork {
 public:
  explicit INetwork(void* p) : p_(p) {}
  base::Result<int32_t> GetCategory() const;
  base::Error SetCategory(int32_t category) const;
  void Release();

 private:
  void* p_;
};

// One network connection (INetworkConnection).
class INetworkConnection {
 public:
  explicit INetworkConnection(void* p) : p_(p) {}
  // The adapter's GUID, braced and upper-case.
  base::Result<std::string> GetAdapterId() const;
  base::Result<INetwork> GetNetwork() const;
  void Release();

 private:
  void* p_;
};

// Connections, each holding a reference until Release.
struct ConnectionList {
  std::vector<INetworkConnection> items;
  void Release();
};

// The manager's IDispatch reference.
class NetworkListManager {
 public:
  base::Result<ConnectionList> GetNetworkConnections() const;
  void Release();

 private:
  friend base::Result<NetworkListManager> NewNetworkListManager();
  explicit NetworkListManager(void* d) : d_(d) {}
  void* d_;
};

base::Result<NetworkListManager> NewNetworkListManager();

}  // namespace wgengine::winnet
