// A veth pair whose ends get their final names inside their namespaces, so that parallel
// tests that use the same names never meet in the namespace where veths are made.
#pragma once

#include <unistd.h>

#include <atomic>
#include <string>

#include "base/format.h"
#include "testing/nettest/nettest.h"

namespace net::netmon::testutil {

inline void NamedVeth(const testing::nettest::Netns& a, const std::string& ifA,
                      const std::string& addrA, const testing::nettest::Netns& b,
                      const std::string& ifB, const std::string& addrB) {
  static std::atomic<int> n{0};
  int k = n++;
  std::string tmpA = base::Sprintf("lkv%da%d", getpid() % 1000000, k);
  std::string tmpB = base::Sprintf("lkv%db%d", getpid() % 1000000, k);
  testing::nettest::Veth(&a, tmpA, addrA, &b, tmpB, addrB);
  for (auto [ns, tmp, name] : {std::tuple{&a, tmpA, ifA}, std::tuple{&b, tmpB, ifB}}) {
    ns->MustRun(base::Sprintf("ip link set %s down && ip link set %s name %s && ip link set %s up",
                              tmp, tmp, name, name));
  }
}

}  // namespace net::netmon::testutil
