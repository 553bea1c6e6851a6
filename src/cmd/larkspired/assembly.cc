#include "cmd/larkspired/assembly.h"

#include "envknob/envknob.h"

namespace cmd::larkspired {

base::Error run() { return base::NewError("the daemon's assembly is not built yet"); }

base::Error startVAVServer(const base::Context&, types::logger::Logf, const std::string&,
                           std::shared_ptr<lkd::System>) {
  return base::NewError("the daemon's assembly is not built yet");
}

base::Result<std::shared_ptr<ipnlocal::LocalBackend>> getLocalBackend(
    const base::Context&, types::logger::Logf, const std::string&, std::shared_ptr<lkd::System>) {
  return base::Unexpected(base::NewError("the daemon's assembly is not built yet"));
}

base::Result<bool> createEngine(types::logger::Logf, lkd::System&) {
  return base::Unexpected(base::NewError("no --tun value specified"));
}

base::Result<bool> tryEngine(types::logger::Logf, lkd::System&, const std::string&) {
  return base::Unexpected(base::NewError("the daemon's assembly is not built yet"));
}

bool handleSubnetsInNetstack() {
  if (auto v = envknob::LookupBool("LK_DEBUG_NETSTACK_SUBNETS")) return *v;
  return true;
}

base::Error serveDrive(const std::vector<std::string>& args) {
  if (args.empty()) return base::NewError("missing shares");
  if (args.size() % 2 != 0) return base::NewError("need <sharename> <path> pairs");
  return base::NewError("unable to start Zurovuvaz file server: not built");
}

}  // namespace cmd::larkspired
