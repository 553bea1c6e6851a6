// The event log: RegisterEventSource, ReportEvent and DeregisterEventSource, one file per source,
// <Root()>/EventLog/<source>.log, a line per event:
//
//   2026-12-27T07:30:00.123Z Information 0 pid=1234 Service running
//
// Line breaks and other control characters of a message are escaped (\n, \xHH), so an event is
// always one line. Only root writes the machine's log (ERROR_ACCESS_DENIED for others).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/errors.h"

namespace winapi {

// Event types.
enum : uint16_t {
  EVENTLOG_ERROR_TYPE = 0x1,
  EVENTLOG_WARNING_TYPE = 0x2,
  EVENTLOG_INFORMATION_TYPE = 0x4,
};

// A registered event source; DeregisterEventSource is its destruction.
class EventSource {
 public:
  ~EventSource();
  // ReportEvent with one message string.
  base::Error Report(uint16_t type, uint32_t eventID, const std::string& message);
  // The source's log file.
  const std::string& Path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<EventSource>> RegisterEventSource(const std::string&,
                                                                        const std::string&);
  EventSource() = default;
  int fd_ = -1;
  std::string path_;
};

// RegisterEventSource on the local machine (server empty); any other server:
// ERROR_INVALID_PARAMETER. A source name with a path separator: ERROR_INVALID_NAME.
base::Result<std::unique_ptr<EventSource>> RegisterEventSource(const std::string& server,
                                                               const std::string& source);

}  // namespace winapi
