// The WSL updater as the Windows configurator uses it: listing the distributions and applying
// an OSConfig inside each. This stand-in lists none and changes nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "net/dns/config.h"
#include "types/logger/logger.h"

namespace health {
class Tracker;
}

namespace net::dns {

class wslManager {
 public:
  wslManager(types::logger::Logf logf, std::shared_ptr<health::Tracker> health)
      : logf_(std::move(logf)), health_(std::move(health)) {}
  base::Error SetDNS(const OSConfig&) { return {}; }

 private:
  types::logger::Logf logf_;
  std::shared_ptr<health::Tracker> health_;
};

// The names of the WSL distributions.
inline base::Result<std::vector<std::string>> wslDistros() { return std::vector<std::string>{}; }

}  // namespace net::dns
