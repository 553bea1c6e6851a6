// MAC texts and wake forms from hostile input: a MAC parses to 6, 8 or 20 bytes whose text
// parses back the same, or fails; a control or peer request answers 200 or the entry's error,
// sending only for MACs that parsed. Nothing is sent on the wire.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/http/request.h"
#include "feature/wakeonlan/wakeonlan.h"
#include "testing/httprecorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace feature::wakeonlan;
  static size_t sends = 0;
  static const bool kInit = [] {
    SenderForTest() = [](std::span<const uint8_t> mac, base::netip::Addr) -> base::Error {
      if (mac.size() != 6) __builtin_trap();
      ++sends;
      return nullptr;
    };
    return true;
  }();
  (void)kInit;
  const std::string in(reinterpret_cast<const char*>(data), size);

  if (auto mac = ParseMAC(in)) {
    if (mac->size() != 6 && mac->size() != 8 && mac->size() != 20) __builtin_trap();
    auto back = ParseMAC(FormatMAC(*mac));
    if (!back || *back != *mac) __builtin_trap();
  }

  net::netmon::State st;
  st.InterfaceIPs["eth0"] = {*base::netip::ParsePrefix("10.98.9.2/24")};
  for (const char* method : {"POST", "GET"}) {
    auto r =
        base::http::NewRequest(base::Background(), method, "http://x/wol", base::http::BodyOf(in));
    if (!r) return 0;
    r->Header.Set("Content-Type", "application/x-www-form-urlencoded");
    ::testing::http::Recorder w;
    if (method[0] == 'P') {
      serveC2NWoL(&st, w, *r);
      if (w.code != 200 && w.code != 400) __builtin_trap();
    } else {
      servePeerAPIWoL(true, &st, w, *r);
      if (w.code != 405) __builtin_trap();
    }
  }
  auto r =
      base::http::NewRequest(base::Background(), "POST", "http://x/v0/wol", base::http::BodyOf(in));
  if (!r) return 0;
  r->Header.Set("Content-Type", "application/x-www-form-urlencoded");
  ::testing::http::Recorder w;
  servePeerAPIWoL(true, &st, w, *r);
  if (w.code != 200 && w.code != 400) __builtin_trap();
  return 0;
}
