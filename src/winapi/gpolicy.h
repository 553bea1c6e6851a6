// Group Policy: the policy critical sections, events and change notification.
//
//   EnterCriticalPolicySection   an exclusive lock file (flock) per target under
//                                <root>/GroupPolicy: Machine.lock, Users/<SID>.lock; held
//                                across processes, also by another handle of this process
//   RegisterGPNotification       the event is set when the target's Software\Policies key (or,
//                                while that key does not exist, its Software key) changes, by
//                                any process, and by GenerateGPNotification in this process
//   Event, WaitForMultipleObjects auto-reset events over eventfd
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/errors.h"
#include "base/time.h"

namespace winapi {

// An auto-reset event, unsignalled at creation (CreateEvent(NULL, FALSE, FALSE, NULL)).
class Event {
 public:
  static base::Result<std::shared_ptr<Event>> Create();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  // SetEvent.
  base::Error Set();
  int Fd() const { return fd_; }

 private:
  explicit Event(int fd) : fd_(fd) {}
  int fd_;
};

// WAIT_OBJECT_0 + i for the first signalled event (which is reset), WAIT_TIMEOUT (258) when the
// timeout passed; a negative timeout waits without end.
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
uint32_t WaitForMultipleObjects(std::span<Event* const> events, base::Duration timeout);

// The handle of an entered policy critical section.
using PolicySectionHandle = uintptr_t;

// EnterCriticalPolicySection: waits until the section of the machine (machine) or of the
// calling thread's user is free and enters it. A lock file this caller may not use fails with
// ERROR_ACCESS_DENIED.
base::Result<PolicySectionHandle> EnterCriticalPolicySection(bool machine);
// LeaveCriticalPolicySection.
base::Error LeaveCriticalPolicySection(PolicySectionHandle h);

// RegisterGPNotification: sets ev when the policy of the machine or of the calling thread's
// user changes. UnregisterGPNotification ends that.
base::Error RegisterGPNotification(const std::shared_ptr<Event>& ev, bool machine);
base::Error UnregisterGPNotification(const std::shared_ptr<Event>& ev);

// GenerateGPNotification: tells this process's registered consumers of the machine's (machine)
// or the users' policy that it changed. Returns a Windows error code, 0 on success.
uint32_t GenerateGPNotification(bool machine, std::string_view managementProduct, uint32_t options);

}  // namespace winapi
