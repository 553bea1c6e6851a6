/*
 * Decides what becomes of each new TCP flow to a Service address and joins an accepted one to the
 * Service's target. Update builds a complete table and swaps it in; readers load one snapshot, so
 * a decision is made against a single table even while an update runs. HandleTCP checks address,
 * port and source before it dials, then hands the open target to a handler that runs splice.
 */
#include "panel/svcaddr/svcaddr.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/io/io.h"

namespace panel::svcaddr {

using base::netip::Addr;
using base::netip::AddrPort;
using base::netip::Prefix;

namespace {

constexpr base::Duration kDialLimit = 5 * base::Second;
constexpr base::Duration kHealthLimit = 2 * base::Second;

}  // namespace

std::pair<std::string, std::string> targetHostPort(std::string_view target, uint16_t defaultPort) {
  auto [host, port] = svctarget::Split(target);
  if (port.empty()) port = std::to_string(defaultPort);
  return {std::move(host), std::move(port)};
}

Table::Table(std::shared_ptr<const svctarget::Checker> checker) : checker_(std::move(checker)) {
  // An empty table from the start lets readers dereference cur_ before the first Update.
  cur_.Store(std::make_shared<const table>());
}

void Table::Update(std::vector<Service> services) {
  auto t = std::make_shared<table>();
  for (const Service& s : services) {
    if (!s.Address.IsValid()) continue;  // kept in the list, but no flow reaches it
    entry e{s, {}};
    for (const Addr& a : s.AllowedSources) e.allowed.insert(a.Unmap());
    // For a repeated address the last Service wins, although the services list keeps both.
    t->byAddr.insert_or_assign(s.Address.Unmap(), std::move(e));
  }
  // Built from the map's keys, so a repeated address yields one prefix; the sort then replaces the
  // hash order.
  for (const auto& [addr, e] : t->byAddr) {
    t->prefixes.push_back(base::netip::PrefixFrom(addr, addr.BitLen()));
  }
  std::sort(t->prefixes.begin(), t->prefixes.end());
  t->services = std::move(services);
  cur_.Store(std::move(t));
}

bool Table::Owns(const Addr& addr) const { return cur_.Load()->byAddr.contains(addr.Unmap()); }

std::vector<Service> Table::Services() const { return cur_.Load()->services; }

std::vector<Prefix> Table::Prefixes() const { return cur_.Load()->prefixes; }

FlowDecision Table::HandleTCP(const AddrPort& src, const AddrPort& dst) const {
  auto t = cur_.Load();
  auto it = t->byAddr.find(dst.Addr().Unmap());
  if (it == t->byAddr.end()) return {};
  const entry& e = it->second;
  const auto& ports = e.svc.Ports;
  // Port and source are refused before the dial, so such a flow opens no connection to the target.
  if (!ports.empty() && std::find(ports.begin(), ports.end(), dst.Port()) == ports.end()) {
    return {nullptr, true};
  }
  if (!e.allowed.contains(src.Addr().Unmap())) return {nullptr, true};

  auto [host, port] = targetHostPort(e.svc.Target, dst.Port());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kDialLimit);
  auto conn = checker_->Dial(ctx, host, port);
  cancel();
  if (!conn) return {nullptr, true};
  // std::function wants a copyable callable; a handler never run closes the target with it.
  std::shared_ptr<base::net::Conn> target(std::move(*conn));
  return {[target](std::unique_ptr<base::net::Conn> client) {
            if (client) {
              splice(*client, *target);
            } else {
              target->Close();
            }
          },
          true};
}

base::Error Table::Health(const base::Context& ctx, const Service& svc) const {
  // Port 0 means there is nothing to dial, and the host is only resolved. A bare host with Ports
  // {8443, 9} is probed on 8443.
  auto [host, port] = targetHostPort(svc.Target, svc.Ports.empty() ? 0 : svc.Ports.front());
  if (port == "0") {
    auto a = checker_->Resolve(ctx, host);
    return a ? nullptr : a.error();
  }
  auto [hctx, cancel] = base::WithTimeout(ctx, kHealthLimit);
  auto conn = checker_->Dial(hctx, host, port);
  cancel();
  if (!conn) return conn.error();
  return (*conn)->Close();
}

// One direction runs on a second thread, the other on the caller's. Both pumps and the tail can
// reach closeBoth, hence the once_flag. Joining before the return keeps the captured references
// alive.
void splice(base::net::Conn& c, base::net::Conn& t) {
  std::once_flag closed;
  auto closeBoth = [&] {
    std::call_once(closed, [&] {
      c.Close();
      t.Close();
    });
  };
  // Copies src to dst; a clean end passes the FIN on and leaves the other direction running.
  auto pump = [&](base::net::Conn& dst, base::net::Conn& src) {
    base::io::IoResult r = base::io::Copy(dst, src);
    if (!r.err && !dst.CloseWrite()) return;
    closeBoth();
  };
  std::thread back;
  try {
    back = std::thread([&] { pump(c, t); });
  } catch (const std::system_error&) {
    // No thread for the second direction: give the connection up rather than half-serve it.
    closeBoth();
    return;
  }
  pump(t, c);
  back.join();
  closeBoth();
}

}  // namespace panel::svcaddr
