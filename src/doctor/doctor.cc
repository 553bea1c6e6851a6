/*
 * Wraps plain functions as checks and runs a list of checks concurrently. Each task hands its
 * check a prefixed logger, then appends the returned error to a shared list under a mutex.
 * Failures are logged only after the threads have been joined, so they follow the checks' own
 * lines.
 */
#include "doctor/doctor.h"

#include <mutex>
#include <thread>
#include <utility>

namespace doctor {

namespace {

class checkFunc final : public Check {
 public:
  checkFunc(std::string name, CheckFn run) : name_(std::move(name)), run_(std::move(run)) {}
  std::string Name() const override { return name_; }
  base::Error Run(const base::Context& ctx, types::logger::Logf logf) override {
    return run_(ctx, std::move(logf));
  }

 private:
  std::string name_;
  CheckFn run_;
};

struct namedErr {
  std::string name;
  base::Error err;
};

}  // namespace

std::shared_ptr<Check> CheckFunc(std::string name, CheckFn run) {
  return std::make_shared<checkFunc>(std::move(name), std::move(run));
}

void RunChecks(const base::Context& ctx, types::logger::Logf logf,
               const std::vector<std::shared_ptr<Check>>& checks) {
  if (checks.empty()) return;
  std::mutex mu;
  std::vector<namedErr> results;  // in finishing order; guarded by mu
  results.reserve(checks.size());
  {
    // The inner scope makes the jthread destructors join before results is read without the lock.
    // The tasks hold references to mu, results and logf, which must outlive them.
    std::vector<std::jthread> tasks;
    tasks.reserve(checks.size());
    for (const auto& c : checks) {
      // logf is called from several threads at once, so it must tolerate that.
      tasks.emplace_back([&ctx, &logf, &mu, &results, c] {
        std::string name = c->Name();
        base::Error err = c->Run(ctx, types::logger::WithPrefix(logf, name + ": "));
        std::lock_guard lk(mu);
        results.push_back({std::move(name), std::move(err)});
      });
    }
  }  // joins every task
  for (const auto& r : results) {
    if (r.err) logf("check %s: %v", r.name, r.err);
  }
}

}  // namespace doctor
