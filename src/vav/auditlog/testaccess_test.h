// Test support: hands a logger its transport without starting the worker, so a test (or the
// fuzzer) drives flush itself.
#pragma once

#include <memory>
#include <mutex>

#include "vav/auditlog/auditlog.h"

namespace auditlog {

struct LoggerTestAccess {
  static void SetTransport(Logger& l, std::shared_ptr<Transport> t) {
    std::lock_guard lk(l.mu_);
    l.transport_ = std::move(t);
  }
};

}  // namespace auditlog
