// Feeds arbitrary bytes to the readers of client messages and UDP datagrams: each ends in a
// value or an error, never a crash, and a parsed address writes back out to the same bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/io/io.h"
#include "net/socks5/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  {
    base::io::StringReader r(in);
    (void)net::socks5::parseClientGreeting(r, net::socks5::kPasswordAuth);
    (void)net::socks5::parseClientAuth(r);
    auto req = net::socks5::parseClientRequest(r);
    if (req) (void)req->destination.marshal();
  }
  {
    base::io::StringReader r(in.size() > 0 ? in.substr(1) : in);
    auto a = net::socks5::parseSocksAddr(r);
    if (a && a->addrType == net::socks5::kDomainName) {
      auto b = a->marshal();
      if (!b || b->size() != size - 1 - r.Len() ||
          std::string_view(reinterpret_cast<const char*>(b->data()), b->size()) !=
              in.substr(1, b->size())) {
        __builtin_trap();
      }
    }
  }
  auto u = net::socks5::parseUDPRequest(std::span(data, size));
  if (u) {
    auto b = u->first.marshal();
    if (b && b->size() + u->second.size() > size) __builtin_trap();
  }
  return 0;
}
