// Service client preferences from hostile input: a POST body decoded as the route decodes it,
// and a stored value read back as a profile switch reads it. Either is the route's error or a
// table that saves and loads back unchanged, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/http/request.h"
#include "base/reflect.h"
#include "feature/profilestore/profilestore_fuzz.h"
#include "feature/serviceclientprefs/serviceclientprefs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace feature::serviceclientprefs;
  static feature::profilestore::fuzz::Harness<extension> h("scprefs-fuzz", std::string(kStoreKey));
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (data[0] & 1) {
    extension& e = h.Reopen(in);
    base::Result<Prefs> got = e.serviceClientPrefs();
    if (!got) return 0;
    base::Result<Prefs> again = e.Update([](Prefs&) { return base::Error(); });
    if (!again || !base::reflect::Equal(*again, *got)) __builtin_trap();
    return 0;
  }
  extension& e = h.Reopen(std::nullopt);
  auto r = base::http::NewRequest(base::Background(), "POST", "http://x/prefs/service-clients",
                                  base::http::BodyOf(std::string(in)));
  if (!r) return 0;
  ServiceClientPrefRequest req;
  if (feature::profilestore::DecodeBody(*r, req)) return 0;
  base::Result<Prefs> set =
      e.setServiceClientPref(req.Key, req.Client, req.Username, req.DatabaseName);
  if (req.Key.empty()) {
    if (set || set.error() != ErrKeyRequired) __builtin_trap();
    return 0;
  }
  if (!set || !set->contains(req.Key) || set->at(req.Key).LastUsed.IsZero()) __builtin_trap();
  base::Result<Prefs> loaded = e.serviceClientPrefs();
  if (!loaded || !base::reflect::Equal(*loaded, *set)) __builtin_trap();
  return 0;
}
