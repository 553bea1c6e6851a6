// The pieces of syspolicy and appc-routes that print: the policy table or JSON, and the two
// text forms of the app connector's route information.
#pragma once

#include <string>

#include "appc/appc.h"
#include "util/syspolicy/setting/snapshot.h"

namespace cmd::larkspire::cli {

// The snapshot as tab-indented JSON, or as a table sorted by key on the process's standard
// output ("No policy settings" when it is absent or empty).
void printPolicySettings(const util::syspolicy::setting::Snapshot* s, bool asJSON);
// appc-routes --all: the learned domains and the routes from policy, as indented JSON.
std::string getAllOutput(const appc::RouteInfo& ri);
// appc-routes: one line per learned domain with its number of addresses, most first.
std::string getSummarizeLearnedOutput(const appc::RouteInfo& ri);

}  // namespace cmd::larkspire::cli
