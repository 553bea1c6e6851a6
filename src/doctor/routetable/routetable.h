// The "routetable" doctor check; the route table cannot be read on this platform.
#pragma once

#include "doctor/doctor.h"

namespace doctor::routetable {

// Fails with "cannot get route table on platform windows".
class Check final : public doctor::Check {
 public:
  std::string Name() const override { return "routetable"; }
  base::Error Run(const base::Context& ctx, types::logger::Logf logf) override;
};

}  // namespace doctor::routetable
