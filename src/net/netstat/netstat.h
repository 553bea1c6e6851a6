// The host's TCP connection table: every TCP endpoint, IPv4 and IPv6, with its state, its
// owning process and a way to ask for the owning module's name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"

namespace net::netstat {

// A private copy of the system row an entry came from.
class OSMetadata {
 public:
  OSMetadata() = default;
  OSMetadata(bool v6, std::span<const uint8_t> row);
  // A handle whose GetModule answers with fn (for listers fed from elsewhere, and tests).
  explicit OSMetadata(std::function<base::Result<std::string>()> fn) : fn_(std::move(fn)) {}
  // The owning module's name; empty with no error when no name is available.
  base::Result<std::string> GetModule() const;

 private:
  std::function<base::Result<std::string>()> fn_;
  bool v6_ = false;
  std::vector<uint8_t> row_;
};

// One TCP endpoint.
struct Entry {
  base::netip::AddrPort Local;
  base::netip::AddrPort Remote;
  int Pid = 0;
  std::string State;  // "LISTEN", "ESTABLISHED", ...
  netstat::OSMetadata OSMetadata;
};

// IPv4 rows first, then IPv6, each in the order the system returns them.
struct Table {
  std::vector<Entry> Entries;
};

// Reads the IPv4 and IPv6 TCP tables. Fails with "failed to get IPv4 entries: %w" or
// "failed to get IPv6 entries: %w"; no partial table is returned.
base::Result<Table> Get();

// The name of a MIB_TCP_STATE value ("unknown-state-%d" for values out of the table).
std::string StateName(uint32_t state);

namespace detail {
// Appends the rows of one table buffer (MIB_TCPTABLE_OWNER_MODULE or its IPv6 form) to out.
// The walk never leaves buf: a row count larger than the rows the buffer holds fails.
base::Error ParseTable(bool v6, std::span<const uint8_t> buf, std::vector<Entry>& out);
}  // namespace detail

}  // namespace net::netstat
