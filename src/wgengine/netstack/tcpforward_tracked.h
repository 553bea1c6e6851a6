// The stack-side connections of live flows, so that closing a forwarder ends them even where a
// handler owns the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "base/net/conn.h"
#include "base/sync.h"

namespace wgengine::netstack {

// LK_DEBUG_NETSTACK: the lines marked "[v2]" that only debugging wants.
bool debugNetstack();

class TrackedConns : public std::enable_shared_from_this<TrackedConns> {
 public:
  // Wraps c so that CloseAll closes it; the wrapper leaves the set when destroyed. Once CloseAll
  // has run, c is closed at once (its operations fail). onClose runs once, when the wrapper is
  // first closed or destroyed.
  std::unique_ptr<base::net::Conn> Track(std::unique_ptr<base::net::Conn> c,
                                         std::function<void()> onClose = nullptr);
  std::unique_ptr<base::net::PacketConn> Track(std::unique_ptr<base::net::PacketConn> c);
  // Closes every tracked connection, and each one tracked later.
  void CloseAll();
  // The number of tracked connections.
  size_t Size();

  void untrack(uint64_t id);

 private:
  template <class C>
  uint64_t add(const std::shared_ptr<C>& c);

  base::Mutex mu_;  // guards everything below
  std::unordered_map<uint64_t, std::function<void()>> closers_;
  uint64_t next_ = 0;
  bool closed_ = false;
};

}  // namespace wgengine::netstack
