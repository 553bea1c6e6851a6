// The WireGuard device's log filter: drops the device's noisiest lines and rewrites its peer
// texts ("peer(ABCD…WXYZ)") into the backend's short peer names.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/sync.h"
#include "types/logger/logger.h"
#include "wireguard/device/device.h"

namespace wgengine::wglog {

// Maps a device peer text to a short name; nullopt when unknown.
using PeerLookup = std::function<std::optional<std::string>(const std::string&)>;

class Logger {
 public:
  // A filter over logf; lookup may be null (no rewriting). With LK_DEBUG_RAW_WGLOG set, logf is
  // used unfiltered.
  Logger(types::logger::Logf logf, PeerLookup lookup);

  // Empties the name cache.
  void Invalidate();

  // The device's two log functions: "wg: [v2] " and "wg: " prefixed.
  wireguard::device::Logger DeviceLogger;

 private:
  void filter(const types::logger::Logf& logf, std::string_view format,
              std::span<const types::logger::Arg> args);
  std::optional<std::string> peerStringFor(const std::string& s);

  PeerLookup lookup_;
  base::Mutex mu_;  // guards cache_
  std::unordered_map<std::string, std::string> cache_;
};

}  // namespace wgengine::wglog
