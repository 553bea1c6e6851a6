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
  // Each end is made inside its own namespace, so the names cannot clash with parallel tests.
  testing::nettest::Veth(&a, ifA, addrA, &b, ifB, addrB);
}

}  // namespace net::netmon::testutil
