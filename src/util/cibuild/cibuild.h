// Whether the process runs under continuous integration.
#pragma once

namespace util::cibuild {

// True when GITHUB_ACTIONS is non-empty or CI is exactly "true".
bool On();

}  // namespace util::cibuild
