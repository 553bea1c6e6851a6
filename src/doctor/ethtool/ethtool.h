// The "ethtool" doctor check; this platform has nothing to inspect and says so.
#pragma once

#include "doctor/doctor.h"

namespace doctor::ethtool {

// Logs "unsupported on windows/amd64" and succeeds.
class Check final : public doctor::Check {
 public:
  std::string Name() const override { return "ethtool"; }
  base::Error Run(const base::Context& ctx, types::logger::Logf logf) override;
};

}  // namespace doctor::ethtool
