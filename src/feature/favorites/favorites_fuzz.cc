// Pins from hostile input: a request body decoded as the route decodes it, and a stored value
// read back as a profile switch reads it. Either is an error or a set that saves and loads back
// unchanged, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/http/request.h"
#include "base/reflect.h"
#include "feature/favorites/favorites.h"
#include "feature/profilestore/profilestore_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace feature::favorites;
  static feature::profilestore::fuzz::Harness<extension> h("favorites-fuzz",
                                                           std::string(kStoreKey));
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (data[0] & 1) {
    extension& e = h.Reopen(in);
    base::Result<Set> got = e.currentPins();
    if (!got) return 0;
    base::Result<Set> again = e.setPins(*got, true, true, true);
    if (!again || !base::reflect::Equal(*again, *got)) __builtin_trap();
    return 0;
  }
  extension& e = h.Reopen(std::nullopt);
  auto r = base::http::NewRequest(base::Background(), "POST", "http://x/pins",
                                  base::http::BodyOf(std::string(in)));
  if (!r) return 0;
  SetRequest req;
  if (DecodeBody(*r, req)) return 0;
  base::Result<Set> set = e.setPins(req.Pins, req.DevicesSet, req.ExitNodesSet, req.ServicesSet);
  if (!set) __builtin_trap();
  base::Result<Set> loaded = e.currentPins();
  if (!loaded || !base::reflect::Equal(*loaded, *set)) __builtin_trap();
  return 0;
}
