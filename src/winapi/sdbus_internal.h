// What the sd-bus users of this layer share: a system-bus connection released at scope end and
// the error of a failed sd-bus call.
#pragma once

#include <systemd/sd-bus.h>

#include <string_view>

#include "base/errors.h"
#include "base/format.h"
#include "winapi/errors.h"

namespace winapi::sdbus {

// "what: <errno text>" for the negative errno r of an sd-bus call.
inline base::Error busError(std::string_view what, int r) {
  return base::Errorf("%s: %w", what, MakeLinuxErrno(-r));
}

struct Bus {
  sd_bus* b = nullptr;
  ~Bus() { sd_bus_flush_close_unref(b); }
};

// Connects to the system bus that DBUS_SYSTEM_BUS_ADDRESS names, else the default one.
inline base::Error openBus(Bus& bus) {
  int r = sd_bus_open_system(&bus.b);
  if (r < 0) return busError("connecting to the system bus", r);
  return nullptr;
}

}  // namespace winapi::sdbus
