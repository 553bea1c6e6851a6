// The doctor: named diagnostic checks run side by side, each writing what it finds to a
// logger. A check returns an error only when it cannot be carried out at all.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "types/logger/logger.h"

namespace doctor {

// The platform the checks describe themselves for.
inline constexpr std::string_view kOS = "windows";
inline constexpr std::string_view kArch = "amd64";

// One diagnostic check.
class Check {
 public:
  virtual ~Check() = default;
  virtual std::string Name() const = 0;
  // Writes the findings to logf; an error means the check could not be carried out.
  virtual base::Error Run(const base::Context& ctx, types::logger::Logf logf) = 0;
};

// A check's body.
using CheckFn = std::function<base::Error(const base::Context&, types::logger::Logf)>;

// A check made from a name and a function.
std::shared_ptr<Check> CheckFunc(std::string name, CheckFn run);

// Runs every check on a thread of its own, each line of a check's logger prefixed with its name
// and ": ", and returns when all have finished. Then, in the order the checks finished, logs
// "check %s: %v" for each check that failed.
void RunChecks(const base::Context& ctx, types::logger::Logf logf,
               const std::vector<std::shared_ptr<Check>>& checks);

}  // namespace doctor
