// The runtime profiler behind the LocalAPI's pprof route.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/time.h"

namespace localapi {

// Serves the profile that the parameter "name" chooses: "profile" samples the CPU for the
// parameter "seconds" (default 30, at most 60) and answers it in the binary CPU-profile format
// that pprof tools read (sampled stacks, then the process's memory map). Other names answer
// 404; a second CPU profile while one runs answers 500.
void ServeProfile(base::http::ResponseWriter& w, base::http::Request& r);
// The CPU profile alone, for seconds (a decimal number; empty: 30) as ServeProfile does.
void ServeCPUProfile(base::http::ResponseWriter& w, base::http::Request& r,
                     std::string_view seconds);

// Samples the CPU of every thread for d at 100 Hz and returns the profile; fails while
// another profile runs.
base::Result<std::string> CPUProfile(base::Duration d, const base::Context& ctx);

}  // namespace localapi
