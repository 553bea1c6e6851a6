// ipconfig: "/flushdns" empties the resolver's cache; "/registerdns" has nothing to register
// with on this system and succeeds.
#include <cstdio>
#include <string_view>

#include "winapi/dnsclient.h"

int main(int argc, char** argv) {
  const std::string_view arg = argc == 2 ? argv[1] : "";
  if (arg == "/registerdns") {
    std::puts(
        "Registration of the DNS resource records for all adapters of this computer has been "
        "initiated.");
    return 0;
  }
  if (arg == "/flushdns") {
    if (auto err = winapi::FlushResolverCache()) {
      std::fprintf(stderr, "Could not flush the DNS Resolver Cache: %s\n", err.String().c_str());
      return 1;
    }
    std::puts("Successfully flushed the DNS Resolver Cache.");
    return 0;
  }
  std::fprintf(stderr, "usage: ipconfig /flushdns | /registerdns\n");
  return 2;
}
