// The file group's helpers, for its tests: the progress line's fields, the stdin name's
// extension, and writing a received file into the target directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/io/io.h"
#include "lktime/rate/value.h"

namespace cmd::larkspire::cli {

// "%0.2f" of x scaled by the largest IEC prefix it reaches, then the prefix and unit.
std::string formatIEC(double x, std::string_view unit);
// s padded with blanks to n bytes, or cut to n-1 bytes (whole UTF-8 characters) plus "…".
std::string rightPad(std::string_view s, size_t n);
std::string leftPad(std::string_view s, size_t n);
// The progress line of a transfer of total bytes (-1: unknown) after count, with the meters'
// rates for speed and ETA.
std::string progressLine(const std::string& name, int64_t count, int64_t total,
                         lktime::rate::Value& display, lktime::rate::Value& eta);
// The same with the two rates given in bytes a second.
std::string progressLine(const std::string& name, int64_t count, int64_t total, double displayRate,
                         double etaRate);
// A meter's rate elapsed after its first count: the decayed sum spread over the time it has
// been counting rather than over its whole half-life, so that a transfer shorter than the
// half-life shows its real rate.
double warmedRate(const lktime::rate::Value& v, base::Duration elapsed);

// The name extension for content beginning with b: ".txt" for UTF-8 text shorter than 4 MiB,
// else the first extension the MIME table lists for the sniffed type, or "".
std::string ext(std::string_view b);

// What get does with a file whose name is taken.
enum class onConflict { skip, overwrite, rename };
base::Result<onConflict> parseOnConflict(std::string_view text);
std::string_view onConflictName(onConflict c);

// dir/"<name without extension> (<n>)<extension>".
std::string numberedFileName(const std::string& dir, const std::string& name, int n);
// Whether an inbox name is one plain path element: not empty, ".", "..", no "/", "\\" or NUL.
bool plainFileName(std::string_view name);

// Writes content to dir/name under the policy: into a marked temporary file first, moved to its
// place only once it is whole and closed. A failure leaves nothing under the target's name and
// keeps a file it would have replaced. Returns the path written.
base::Result<std::string> writeReceivedFile(const std::string& dir, const std::string& name,
                                            onConflict policy, base::io::Reader& content);

}  // namespace cmd::larkspire::cli
