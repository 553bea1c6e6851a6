// Parses the input as an Addr, an AddrPort and a Prefix. Whatever parses must print and read back
// as the same value, through both String and MarshalText/UnmarshalText.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/netip/netip.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view in, const std::string& text) {
  std::fprintf(stderr, "%s: input %zu bytes, text \"%s\"\n", what, in.size(), text.c_str());
  std::abort();
}

template <class T, class Parse>
void RoundTrip(const char* what, std::string_view in, Parse parse) {
  auto v = parse(in);
  if (!v) return;
  std::string text = v->String();
  auto again = parse(text);
  if (!again || *again != *v || again->Compare(*v) != 0) Fail(what, in, text);
  T u;
  if (u.UnmarshalText(v->MarshalText()) || u != *v) Fail(what, in, v->MarshalText());
  if (std::hash<T>()(u) != std::hash<T>()(*v)) Fail(what, in, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace base::netip;
  RoundTrip<Addr>("Addr", in, [](std::string_view s) { return ParseAddr(s); });
  RoundTrip<AddrPort>("AddrPort", in, [](std::string_view s) { return ParseAddrPort(s); });
  RoundTrip<Prefix>("Prefix", in, [](std::string_view s) { return ParsePrefix(s); });
  if (auto a = ParseAddr(in)) {
    auto expanded = ParseAddr(a->StringExpanded());
    if (!expanded || *expanded != *a) Fail("Addr expanded", in, a->StringExpanded());
  }
  return 0;
}
