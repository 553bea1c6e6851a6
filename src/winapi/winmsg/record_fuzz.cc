// The window-message record decoder on arbitrary bytes: an error or a record that encodes back
// to the same bytes, never an abort.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "winapi/winmsg/listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = winapi::winmsg::DecodeRecord({data, size});
  if (!r) return 0;
  auto back = winapi::winmsg::EncodeRecord(*r);
  if (back.size() != size || !std::equal(back.begin(), back.end(), data)) std::abort();
  return 0;
}
