// A reader that reports how many bytes have passed through it, at most once per interval and
// always at the end of the stream or on an error.
//
//   auto r = util::progresstracking::NewReader(file, base::Second,
//                                              [&](int64_t total, base::Error err) { ... });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/errors.h"
#include "base/io/io.h"
#include "base/time.h"

namespace util::progresstracking {

// Receives the bytes read so far and the error of the read that triggered the report (ErrEOF at
// the end, null for a timed report).
using ProgressFunc = std::function<void(int64_t total, base::Error err)>;

// Reads from r (which must outlive the result), calling onProgress when more than interval has
// passed since the last report, and on every read that returns an error. The first read always
// reports.
std::unique_ptr<base::io::Reader> NewReader(base::io::Reader& r, base::Duration interval,
                                            ProgressFunc onProgress);

}  // namespace util::progresstracking
