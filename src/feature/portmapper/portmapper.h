// The optional port-mapper feature: installs the hook through which the magic socket makes its
// port mapper.
#pragma once

#include <functional>
#include <memory>

#include "net/portmapper/portmappertype/portmappertype.h"

namespace feature::portmapper {

// The hook's function: a port-mapping client whose UPnP follows disableUPnP and which is off
// entirely while onlyTCP443 reports true; the gateway comes from the monitor.
std::shared_ptr<net::portmapper::portmappertype::Client> newPortMapper(
    types::logger::Logf logf, std::shared_ptr<util::eventbus::Bus> bus,
    std::shared_ptr<net::netmon::Monitor> netMon, std::function<bool()> disableUPnP,
    std::function<bool()> onlyTCP443);

}  // namespace feature::portmapper
