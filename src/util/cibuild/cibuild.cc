/*
 * Reads the environment afresh on each call; a non-empty GITHUB_ACTIONS, even "false", decides
 * before CI is consulted.
 */
#include "util/cibuild/cibuild.h"

#include <cstdlib>
#include <string_view>

namespace util::cibuild {

bool On() {
  const char* gh = std::getenv("GITHUB_ACTIONS");
  if (gh != nullptr && *gh != '\0') return true;
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace util::cibuild
