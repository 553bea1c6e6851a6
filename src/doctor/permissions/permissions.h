// The "permissions" doctor check; this platform has nothing to inspect and says so.
#pragma once

#include "doctor/doctor.h"

namespace doctor::permissions {

// Logs "unsupported on windows/amd64" and succeeds.
class Check final : public doctor::Check {
 public:
  std::string Name() const override { return "permissions"; }
  base::Error Run(const base::Context& ctx, types::logger::Logf logf) override;
};

}  // namespace doctor::permissions
