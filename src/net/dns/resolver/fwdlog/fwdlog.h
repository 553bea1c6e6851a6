// A ring of the names that the DNS forwarder recently sent upstream, shown on the debug page
// "dnsfwd". The ring exists only from the page's first request on; until then recording costs
// one lock-free load per forwarded query.
//
//   if (auto l = fwdlog::activeForwardLog.Load()) l->addName(fqdn);
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/time.h"
#include "syncs/syncs.h"

namespace net::dns::resolver::fwdlog {

// One recorded name; an empty Domain marks an empty slot.
struct fwdLogEntry {
  std::string Domain;  // the lower-case fully qualified query name
  base::Time Time;     // when it was recorded
};

// A fixed-length ring of forwarded names, oldest overwritten first.
class fwdLog {
 public:
  // A ring of n empty slots, timed by clock (the real clock when null).
  explicit fwdLog(size_t n, base::Clock* clock = nullptr);

  // Records one forwarded name. A ring of no slots records nothing.
  void addName(std::string_view name);
  // Writes the page: a heading, then one line per recorded name, oldest first.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r);
  // The number of slots.
  size_t size() const { return ent_.size(); }

 private:
  base::Clock& clock_;
  std::mutex mu_;                 // guards pos_ and the slots of ent_
  size_t pos_ = 0;                // next slot to write; the oldest entry once wrapped
  std::vector<fwdLogEntry> ent_;  // length fixed at construction
};

// The current ring; absent until the page is first requested. Forwarding tasks load it, page
// requests replace it.
inline syncs::AtomicValue<std::shared_ptr<fwdLog>> activeForwardLog;

// The handler registered as "dnsfwd": form value "n" sets the ring length (100 when absent or
// not positive, at most 10000); a new length starts an empty ring.
void ServeDebugPage(base::http::ResponseWriter& w, base::http::Request& r);

// The clock of the rings that later page requests make (null: the real clock). Tests only.
void SetClockForTest(base::Clock* clock);

}  // namespace net::dns::resolver::fwdlog
