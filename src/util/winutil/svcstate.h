// The state of a Windows service and of everything it depends on, written to the log as one
// JSON document, for diagnosing a failed tunnel device set-up. Read-only use of the Service
// Control Manager.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "types/logger/logger.h"
#include "winapi/service.h"

namespace util::winutil {

// A read-only connection to the local Service Control Manager.
struct SCManager {};
// A service opened for reading; remembers its name.
struct ServiceHandle {
  std::string name;
};

// Opens the local Service Control Manager with GENERIC_READ.
base::Result<SCManager> ConnectToLocalSCMForRead();
// Opens the named service with GENERIC_READ; ERROR_SERVICE_DOES_NOT_EXIST when there is none.
base::Result<ServiceHandle> OpenServiceForRead(const SCManager& scm, std::string_view name);

// Logs "State of service %q and its dependencies:" followed by the indented JSON list of the
// service and its direct and indirect dependencies. Failures are logged, never returned.
void LogSvcState(const types::logger::Logf& logf, std::string_view name);

namespace detail {

// SERVICE_TRIGGER_SPECIFIC_DATA_ITEM.
struct TriggerDataItem {
  uint32_t dataType = 0;
  std::vector<uint8_t> data;
};
// SERVICE_TRIGGER; the subtype is the GUID's 16 bytes in memory order.
struct Trigger {
  uint32_t triggerType = 0;
  uint32_t action = 0;
  std::optional<std::array<uint8_t, 16>> subtype;
  std::optional<std::vector<TriggerDataItem>> dataItems;  // none: no data-item array
};

// One visited service.
struct SvcStateLogEntry {
  std::string serviceName;
  std::string serviceType;
  std::string state;
  std::string startupType;
  bool hasTriggers = false;                      // a demand-start service whose query succeeded
  std::optional<std::vector<Trigger>> triggers;  // none: the system reports no trigger array
  std::optional<uint32_t> triggersError;         // the Windows error of a failed query
};

// The texts of the tables: state, service type, start type.
std::string StateText(uint32_t state);
std::string ServiceTypeText(uint32_t type);
std::string StartupTypeText(uint32_t start, bool delayed);

// The JSON array of entries, compact.
base::Result<std::string> EntriesJSON(const std::vector<SvcStateLogEntry>& entries);

// QueryServiceConfig2W with SERVICE_CONFIG_TRIGGER_INFO: the triggers, none when the service
// has no trigger array.
base::Result<std::optional<std::vector<Trigger>>> QueryTriggerInfo(const ServiceHandle& svc);

}  // namespace detail

}  // namespace util::winutil
