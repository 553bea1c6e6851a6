// Stored preferences and edit bodies come from disk and from LocalAPI callers: decoding any
// bytes must fail cleanly or give a record whose texts work and whose JSON reads back to the
// same JSON (invalid UTF-8 is replaced on the first encoding, so compare from there).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vav/prefs.h"
#include "vav/profiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = vav::NewPrefs();
  if (vav::PrefsFromBytes(in, p.get()) == nullptr) {
    (void)p->Pretty("linux");
    auto enc = base::json::Marshal(*p);
    if (enc) {
      auto back = vav::NewPrefs();
      if (vav::PrefsFromBytes(*enc, back.get()) != nullptr) std::abort();
      auto again = base::json::Marshal(*back);
      if (!again || *again != *enc) std::abort();
    }
  }
  vav::MaskedPrefs mp;
  if (base::json::Unmarshal(in, mp) == nullptr) {
    (void)mp.Pretty();
    auto q = vav::NewPrefs();
    q->ApplyEdits(mp);
  }
  vav::LoginProfileView v;
  if (v.UnmarshalJSON(in) == nullptr && v.Valid()) (void)v.MarshalJSON();
  return 0;
}
