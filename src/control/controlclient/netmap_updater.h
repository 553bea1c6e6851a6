// What a map session feeds: the receiver of network maps and its optional incremental
// operations. An updater offers an optional operation by also deriving from its interface;
// one that does not is treated as refusing it.
#pragma once

#include <map>
#include <vector>

#include "larkcfg/filter.h"
#include "larkcfg/record_views.h"
#include "larkcfg/user.h"
#include "types/netmap/netmap.h"
#include "types/views/views.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace control::controlclient {

class NetmapUpdater {
 public:
  virtual ~NetmapUpdater() = default;
  virtual void UpdateFullNetmap(std::shared_ptr<const types::netmap::NetworkMap> nm) = 0;
};

class NetmapDeltaUpdater {
 public:
  virtual ~NetmapDeltaUpdater() = default;
  // True when the mutations were applied incrementally.
  virtual bool UpdateNetmapDelta(const std::vector<types::netmap::NodeMutation>& muts) = 0;
};

class PacketFilterUpdater {
 public:
  virtual ~PacketFilterUpdater() = default;
  // True when the new filter was applied.
  virtual bool UpdatePacketFilter(
      const types::views::Slice<larkcfg::FilterRule>& rules,
      const std::vector<wgengine::filter::filtertype::Match>& matches) = 0;
};

class UserProfileUpdater {
 public:
  virtual ~UserProfileUpdater() = default;
  // True when the profiles were stored.
  virtual bool UpdateUserProfiles(
      const std::map<larkcfg::UserID, larkcfg::UserProfileView>& profiles) = 0;
};

}  // namespace control::controlclient
