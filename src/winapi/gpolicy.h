// Group Policy: the policy critical sections, events and change notification.
//
//   EnterCriticalPolicySection   a read lock (an open file description's record lock) on a
//                                lock file per target under <root>/GroupPolicy: Machine.lock,
//                                Users/<SID>.lock. Readers share it; applying policy holds it
//                                exclusively (EnterExclusivePolicySection), which needs a
//                                descriptor open for writing, so only root and the
//                                administrators' group can for the machine, and that user for
//                                its own. Every wait is bounded as on Windows (10 minutes).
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

// How long entering a section waits for its holder at most, as Windows bounds it.
inline constexpr base::Duration kPolicySectionWait = 10 * base::Minute;

// EnterCriticalPolicySection: enters the section of the machine (machine) or of the calling
// thread's user to read policy, waiting while policy is applied. A lock file this caller may not
// use fails with ERROR_ACCESS_DENIED, a wait past kPolicySectionWait with ERROR_TIMEOUT.
base::Result<PolicySectionHandle> EnterCriticalPolicySection(bool machine);
// What Group Policy holds while it applies policy: excludes readers and other appliers. Needs an
// elevated token, or for a user's section that user's own process; ERROR_ACCESS_DENIED else.
base::Result<PolicySectionHandle> EnterExclusivePolicySection(bool machine);
// Either of the two, waiting at most wait.
base::Result<PolicySectionHandle> EnterPolicySection(bool machine, bool exclusive,
                                                     base::Duration wait);
// LeaveCriticalPolicySection, for a handle of either kind.
base::Error LeaveCriticalPolicySection(PolicySectionHandle h);

// RegisterGPNotification: sets ev when the policy of the machine or of the calling thread's
// user changes. UnregisterGPNotification ends that.
base::Error RegisterGPNotification(const std::shared_ptr<Event>& ev, bool machine);
base::Error UnregisterGPNotification(const std::shared_ptr<Event>& ev);

// GenerateGPNotification: tells this process's registered consumers of the machine's (machine)
// or the users' policy that it changed. Returns a Windows error code, 0 on success.
uint32_t GenerateGPNotification(bool machine, std::string_view managementProduct, uint32_t options);

}  // namespace winapi
