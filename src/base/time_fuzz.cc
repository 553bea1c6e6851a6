// Fuzzes the duration and RFC 3339 readers: any input is an error value or a value whose text
// form reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/time.h"

namespace {

[[noreturn]] void Die(const char* what, std::string_view in, const std::string& detail) {
  std::fprintf(stderr, "%s: input %.*s: %s\n", what, int(in.size()), in.data(), detail.c_str());
  std::abort();
}

void CheckDuration(std::string_view in) {
  auto d = base::ParseDuration(in);
  if (!d) {
    if (d.error().String().rfind("time: ", 0) != 0) Die("duration error", in, d.error().String());
    return;
  }
  std::string text = d->String();
  auto back = base::ParseDuration(text);
  if (!back) Die("duration text does not parse", in, text + ": " + back.error().String());
  if (*back != *d) Die("duration round trip", in, text);
  if (back->String() != text) Die("duration text unstable", in, text);
}

void CheckTime(std::string_view in) {
  auto t = base::ParseRFC3339(in);
  if (!t) {
    if (t.error().String().rfind("parsing time \"", 0) != 0)
      Die("time error", in, t.error().String());
    return;
  }
  if (t->HasMono()) Die("parsed time has a monotonic reading", in, t->String());
  std::string text = t->FormatRFC3339Nano();
  auto back = base::ParseRFC3339(text);
  if (back) {
    if (!back->Equal(*t)) Die("time round trip", in, text);
    if (back->FormatRFC3339Nano() != text) Die("time text unstable", in, text);
  } else {
    // An offset may carry a time from year 0 or 9999 across the edge of the four-digit range;
    // that text cannot be RFC 3339 and is the one expected failure.
    int y = t->Year();
    if (y >= 0 && y <= 9999)
      Die("time text does not parse", in, text + ": " + back.error().String());
  }
  std::string dst;
  base::Error err = t->AppendText(dst);
  if (err.IsNull() != bool(back)) Die("AppendText disagrees with the year range", in, text);
  // The civil fields must agree with the text.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t->Year(), t->Month(), t->Day(),
                t->Hour(), t->Minute(), t->Second());
  if (back && text.compare(0, 19, buf) != 0) Die("civil fields", in, text + " vs " + buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckDuration(in);
  CheckTime(in);
  return 0;
}
