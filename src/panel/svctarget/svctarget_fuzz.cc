// Splits the input as a Service target and resolves its host through a checker whose resolver
// and host networks are fixed, so no input reaches the network. A host never keeps a path,
// query or fragment, and an accepted address is never one that is refused always.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "panel/svctarget/svctarget.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view in) {
  std::fprintf(stderr, "%s: input %zu bytes\n", what, in.size());
  std::abort();
}

const panel::svctarget::Checker& checker() {
  static const panel::svctarget::Checker c = [] {
    panel::svctarget::Checker c;
    c.LookupNetIP = [](const base::Context&, std::string_view, std::string_view host)
        -> base::Result<std::vector<base::netip::Addr>> {
      if (host.size() % 3 == 0) return base::Unexpected(base::NewError("no such host"));
      if (host.size() % 3 == 1) return std::vector{base::netip::MustParseAddr("192.168.7.9")};
      return std::vector{base::netip::MustParseAddr("10.1.1.1")};
    };
    c.HostPrefixes = []() -> base::Result<std::vector<base::netip::Prefix>> {
      return std::vector{*base::netip::ParsePrefix("192.168.7.0/24")};
    };
    return c;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [host, port] = panel::svctarget::Split(in);
  if (host.find_first_of("/?#") != std::string::npos) Fail("host keeps a path", in);
  if (port.find_first_of("/?#") != std::string::npos) Fail("port keeps a path", in);
  if (panel::svctarget::Split(in) != std::pair{host, port}) Fail("Split not pure", in);
  auto a = checker().Resolve(base::Background(), host);
  if (a && panel::svctarget::refusedAlways(*a)) Fail("refused address accepted", in);
  if (!a && a.error().String().empty()) Fail("error without text", in);
  return 0;
}
