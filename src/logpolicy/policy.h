// The logging policy record. The daemon keeps a reference to one that it never sets.
#pragma once

#include <memory>

#include "loglark/loglark.h"
#include "types/logger/logger.h"
#include "types/logid/id.h"

namespace logpolicy {

struct Policy {
  // The log uploader, or none.
  std::shared_ptr<loglark::Logger> Loglark;
  // The public log id.
  types::logid::PublicID PublicID;
  // The logging function.
  types::logger::Logf Logf;

  // With an uploader: logs "flushing log." and shuts the uploader down.
  void Close();
};

}  // namespace logpolicy
