// Programming of the tunnel interface: the wanted addresses and routes of one configuration,
// applied as the difference to what the interface holds.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "health/tracker.h"
#include "health/warnable.h"
#include "net/lkaddr/lkaddr.h"
#include "net/lktun/lktun.h"
#include "wgengine/router/osrouter/osrouter.h"
#include "wgengine/winnet/winnet.h"
#include "winapi/errors.h"
#include "winapi/iphlpapi.h"
#include "winapi/netlist.h"
#include "wireguard/tun/native.h"

namespace wgengine::router::osrouter {

using base::netip::Addr;
using base::netip::Prefix;

namespace {

std::mutex stdlog_mu;  // guards StdLog()
types::logger::Logf& StdLog() {
  // Allocated once and not freed, so the detached category task can still log while the process
  // destroys its static objects.
  static auto* f = new types::logger::Logf(
      [](std::string_view format, std::span<const types::logger::Arg> args) {
        std::string line;
        base::fmt_detail::Format(line, format, args, nullptr);
        line += '\n';
        // The whole line goes out in one fwrite, so lines of different threads do not mix.
        std::fwrite(line.data(), 1, line.size(), stderr);
      });
  return *f;
}

template <class... A>
void stdLogf(const char* format, const A&... args) {
  // The logger is copied under the lock and called outside it. A slow logger therefore blocks
  // nobody else, and one that itself logs here or swaps the logger does not deadlock.
  types::logger::Logf f;
  {
    std::lock_guard<std::mutex> lock(stdlog_mu);
    f = StdLog();
  }
  f(format, args...);
}

bool isNotFound(const base::Error& err) { return base::Is(err, winapi::ErrNotFound); }

// The last address of p's range.
Addr lastAddr(const Prefix& p) {
  Addr a = p.Addr();
  int bits = p.Bits();
  auto fill = [bits](auto b) {
    for (int i = bits; i < int(b.size()) * 8; i++) b[size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
    return b;
  };
  if (a.Is4()) return base::netip::AddrFrom4(fill(a.As4()));
  return base::netip::AddrFrom16(fill(a.As16()));
}

// A prefix as a value that compares cheaply: its 16 address bytes, family and length. Equal keys
// are equal prefixes (zones aside, which routes' destinations do not carry).
struct NetKey {
  uint64_t hi = 0, lo = 0;
  // The lengths end at 128, so adding 256 keeps the families apart. Otherwise an IPv4 prefix and
  // an IPv6 one with the same 16 bytes and length would get equal keys.
  int bits = 0;  // the length, plus 256 for IPv6
  // Compares hi, then lo, then bits, in the order of declaration. Sorting and binary search in
  // filterRoutes both rest on this one order.
  auto operator<=>(const NetKey&) const = default;
};
NetKey keyOf(const Prefix& p) {
  auto b = p.Addr().As16();
  NetKey k;
  // The bytes are taken most significant first, so comparing the two integers orders keys as
  // comparing the addresses byte by byte would.
  for (int i = 0; i < 8; i++) {
    k.hi = k.hi << 8 | b[size_t(i)];
    k.lo = k.lo << 8 | b[size_t(i + 8)];
  }
  k.bits = p.Bits() + (p.Addr().Is4() ? 0 : 256);
  return k;
}

// As a next hop the unspecified address means "directly on the interface"; it has to be of the
// same family as the destination.
Addr unspecifiedOf(const Addr& a) {
  return a.Is4() ? base::netip::IPv4Unspecified() : base::netip::IPv6Unspecified();
}

}  // namespace

// Returns the logger that was in place, so a caller can restore it by passing the result back in.
types::logger::Logf SetStdLogForTest(types::logger::Logf logf) {
  std::lock_guard<std::mutex> lock(stdlog_mu);
  std::swap(StdLog(), logf);
  return logf;
}

// ---------------------------------------------------------------------------------------------
// Orders and differences.

int netCompare(const Prefix& a, const Prefix& b) {
  int c = a.Addr().Unmap().Compare(b.Addr().Unmap());
  if (c != 0) return c;
  if (a.Bits() == b.Bits()) return 0;
  return a.Bits() > b.Bits() ? -1 : 1;
}

void sortNets(std::vector<Prefix>& nets) {
  std::sort(nets.begin(), nets.end(),
            [](const Prefix& a, const Prefix& b) { return netCompare(a, b) < 0; });
}

namespace {

// The merge walk of two sorted lists: what only got holds goes to del, what only want holds to
// add.
template <class T, class Cmp>
void deltaWalk(const std::vector<T>& got, const std::vector<T>& want, Cmp cmp, std::vector<T>* add,
               std::vector<T>* del) {
  // Both lists must already be sorted by cmp, or equal entries slip past each other and end up in
  // both outputs. With got {A, B, D} and want {B, C}, A goes to del, B matches, C goes to add and
  // the rest, D, goes to del. Duplicates pair off one by one: a second A in got with a single A in
  // want is deleted. The outputs are appended to, not cleared.
  size_t i = 0, j = 0;
  while (i < got.size() && j < want.size()) {
    int c = cmp(got[i], want[j]);
    if (c < 0) {
      del->push_back(got[i++]);
    } else if (c == 0) {
      i++;
      j++;
    } else {
      add->push_back(want[j++]);
    }
  }
  del->insert(del->end(), got.begin() + long(i), got.end());
  add->insert(add->end(), want.begin() + long(j), want.end());
}

}  // namespace

// Sorts the caller's two lists in place. An address whose prefix length alone changed counts as
// two different entries, one to delete and one to add.
void deltaNets(std::vector<Prefix>& got, std::vector<Prefix>& want, std::vector<Prefix>* add,
               std::vector<Prefix>* del) {
  sortNets(got);
  sortNets(want);
  deltaWalk(got, want, netCompare, add, del);
}

// Zero means same destination, next hop and metric. The table row is left out on purpose: it lets
// a route read from the system match a wanted one that has no row. Among routes to one destination
// the lower next hop and then the lower metric sort first, and longer prefixes precede shorter
// ones of the same address.
int routeData::Compare(const routeData& o) const {
  if (int c = data.Destination.Addr().Compare(o.data.Destination.Addr()); c != 0) return c;
  if (data.Destination.Bits() != o.data.Destination.Bits()) {
    return data.Destination.Bits() > o.data.Destination.Bits() ? -1 : 1;
  }
  if (int c = data.NextHop.Compare(o.data.NextHop); c != 0) return c;
  if (data.Metric != o.data.Metric) return data.Metric < o.data.Metric ? -1 : 1;
  return 0;
}

std::string routeData::String() const {
  return base::Sprintf("{Destination:%v NextHop:%v Metric:%d}", data.Destination, data.NextHop,
                       data.Metric);
}

// A route that differs only in next hop or metric appears in both outputs: the old form in del,
// the new one in add. Both input lists may be reordered.
void deltaRouteData(std::vector<routeData>& got, std::vector<routeData>& want,
                    std::vector<routeData>* add, std::vector<routeData>* del) {
  // The table and the wanted list come mostly in order already.
  auto less = [](const routeData& a, const routeData& b) { return a.Less(b); };
  if (!std::is_sorted(got.begin(), got.end(), less)) std::sort(got.begin(), got.end(), less);
  if (!std::is_sorted(want.begin(), want.end(), less)) std::sort(want.begin(), want.end(), less);
  deltaWalk(
      got, want, [](const routeData& a, const routeData& b) { return a.Compare(b); }, add, del);
}

std::vector<routeData> filterRoutes(const std::vector<routeData>& routes,
                                    const std::vector<Prefix>& kept) {
  // A sorted list of cheap keys rather than a set of prefixes: one allocation and fast
  // comparisons for a table of any size.
  std::vector<NetKey> keep;
  keep.reserve(kept.size() + routes.size());
  for (const auto& p : kept) {
    if (p.IsValid()) keep.push_back(keyOf(p));
  }
  for (const auto& r : routes) {
    const Prefix& d = r.data.Destination;
    // The last address of a host route is the route itself, so without this check every host route
    // would filter itself out.
    if (!d.IsValid() || d.IsSingleIP()) continue;
    Addr last = lastAddr(d);
    keep.push_back(keyOf(base::netip::PrefixFrom(last, last.BitLen())));
  }
  std::sort(keep.begin(), keep.end());
  std::vector<routeData> out;
  out.reserve(routes.size());
  for (const auto& r : routes) {
    const Prefix& d = r.data.Destination;
    // An invalid destination has no key to look up, so such a route passes through unfiltered.
    if (!d.IsValid() || !std::binary_search(keep.begin(), keep.end(), keyOf(d))) out.push_back(r);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Addresses.

bool isIPv6LinkLocal(const Prefix& p) { return p.Addr().Is6() && p.Addr().IsLinkLocalUnicast(); }

// Gives one prefix per record, in the same order. A record without a usable address becomes the
// zero Prefix, and a length beyond the address size, such as 33 for IPv4, becomes -1 and thereby
// an invalid prefix.
std::vector<Prefix> unicastIPNets(const winapi::IpAdapterAddresses& ifc) {
  std::vector<Prefix> out;
  for (const auto& u : ifc.UnicastAddresses) {
    // The stand-in's records hold the address itself, so the family and length checks of the
    // socket address are its validity; the scope of an IPv6 address is not taken.
    Addr a = u.Address.Unmap().WithZone("");
    if (!a.IsValid()) {
      out.push_back(Prefix());
      continue;
    }
    out.push_back(base::netip::PrefixFrom(
        a, u.OnLinkPrefixLength > a.BitLen() ? -1 : int(u.OnLinkPrefixLength)));
  }
  return out;
}

// The result is a snapshot that does not follow later changes of the adapter, so
// configureInterfaceOnce fetches it anew after changing the addresses.
base::Result<winapi::IpAdapterAddresses> interfaceFromLUID(winapi::NET_LUID luid, uint32_t flags) {
  auto ifs = winapi::GetAdaptersAddresses(winapi::AF_UNSPEC_WIN, flags);
  if (!ifs) return base::Unexpected(ifs.error());
  for (auto& ifc : *ifs) {
    if (ifc.Luid == luid) return std::move(ifc);
  }
  return base::Unexpected(
      base::Errorf("interfaceFromLUID: interface with LUID %v not found", luid.Value));
}

namespace {

winapi::MibUnicastIpAddressRow addressRow(const winapi::IpAdapterAddresses& ifc, const Prefix& p) {
  winapi::MibUnicastIpAddressRow row;
  // Initialising comes first because it fills the whole row with defaults and would wipe the
  // fields set below.
  winapi::InitializeUnicastIpAddressEntry(&row);
  row.InterfaceLuid = ifc.Luid;
  row.Address = p.Addr();
  // An invalid prefix has length -1, which would turn into 255 in the unsigned field.
  row.OnLinkPrefixLength = uint8_t(std::max(p.Bits(), 0));
  return row;
}

}  // namespace

base::Error syncAddresses(const winapi::IpAdapterAddresses& ifc, std::vector<Prefix> want) {
  std::vector<Prefix> got = unicastIPNets(ifc);
  std::vector<Prefix> add, del;
  deltaNets(got, want, &add, &del);
  base::Error last;
  std::vector<Prefix> linkLocal;
  // Deletions run before additions: if only the prefix length changed, the same address is in both
  // lists, and Windows refuses to create an address that still exists.
  for (const auto& p : del) {
    if (isIPv6LinkLocal(p)) {
      linkLocal.push_back(p);
      continue;
    }
    if (auto err = winapi::DeleteUnicastIpAddressEntry(addressRow(ifc, p))) {
      last = base::Errorf("deleting IP %q: %w", p.String(), err);
    }
  }
  for (const auto& p : add) {
    if (auto err = winapi::CreateUnicastIpAddressEntry(addressRow(ifc, p))) {
      last = base::Errorf("adding IP %q: %w", p.String(), err);
    }
  }
  for (const auto& p : linkLocal) {
    auto row = addressRow(ifc, p);
    // Setting writes the row as a whole, so the current one is read first and a single field of it
    // changed.
    if (auto err = winapi::GetUnicastIpAddressEntry(&row)) {
      last = base::Errorf("setting skip-as-source on IP %q: unable to retrieve MIB: %w", p.String(),
                          err);
      continue;
    }
    if (!row.SkipAsSource) {
      row.SkipAsSource = true;
      if (auto err = winapi::SetUnicastIpAddressEntry(row)) {
        last =
            base::Errorf("setting skip-as-source on IP %q: unable to set MIB: %w", p.String(), err);
      }
    }
  }
  return last;
}

// ---------------------------------------------------------------------------------------------
// Routes.

namespace {

base::Result<std::vector<winapi::MibIpForwardRow2>> getInterfaceRoutes(
    const winapi::IpAdapterAddresses& ifc, uint32_t family) {
  auto rows = winapi::GetIpForwardTable2(family);
  if (!rows) return base::Unexpected(rows.error());
  // The table covers the whole machine. Rows of other interfaces must go here, because syncRoutes
  // deletes every row it gets that is not wanted.
  std::erase_if(*rows,
                [&](const winapi::MibIpForwardRow2& r) { return r.InterfaceLuid != ifc.Luid; });
  return std::move(*rows);
}

}  // namespace

base::Result<std::vector<routeData>> getAllInterfaceRoutes(const winapi::IpAdapterAddresses& ifc) {
  // One list holds every family's rows; each route refers into it.
  auto rows = std::make_shared<std::vector<winapi::MibIpForwardRow2>>();
  for (uint32_t family : {winapi::AF_INET_WIN, winapi::AF_INET6_WIN}) {
    auto got = getInterfaceRoutes(ifc, family);
    if (!got) return base::Unexpected(got.error());
    if (rows->empty()) {
      *rows = std::move(*got);
    } else {
      rows->insert(rows->end(), std::make_move_iterator(got->begin()),
                   std::make_move_iterator(got->end()));
    }
  }
  std::vector<routeData> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // This pointer aims at one row but shares ownership of the whole list, so the list lives as
    // long as any of its routes. It also means the list must not grow once these pointers exist,
    // which is why both families are collected before this loop starts.
    out.push_back(routeData{RouteData{r.DestinationPrefix, r.NextHop, r.Metric},
                            std::shared_ptr<const winapi::MibIpForwardRow2>(rows, &r)});
  }
  return out;
}

// Makes the interface's routes equal to want, apart from those filterRoutes sets aside. Every
// deletion and addition is attempted, and all failures come back joined, so one refused route does
// not hold up the others.
base::Error syncRoutes(const winapi::IpAdapterAddresses& ifc, std::vector<routeData> want,
                       const std::vector<Prefix>& kept) {
  auto existing = getAllInterfaceRoutes(ifc);
  if (!existing) return existing.error();
  std::vector<routeData> got = filterRoutes(*existing, kept);
  std::vector<routeData> add, del;
  deltaRouteData(got, want, &add, &del);
  std::vector<base::Error> errs;
  // Old routes go first: a route with a changed metric has the same destination and next hop in
  // both lists, and the new one cannot be created beside the old.
  for (const auto& r : del) {
    base::Error err;
    if (r.Row) {
      err = winapi::DeleteIpForwardEntry2(*r.Row);
    } else {
      // Without a table row at hand, the row is looked up by interface, destination and next hop,
      // and the deletion then works on the complete row the system returned.
      winapi::MibIpForwardRow2 row;
      winapi::InitializeIpForwardEntry(&row);
      row.InterfaceLuid = ifc.Luid;
      row.DestinationPrefix = r.data.Destination;
      row.NextHop = r.data.NextHop;
      err = winapi::GetIpForwardEntry2(&row);
      if (!err) err = winapi::DeleteIpForwardEntry2(row);
    }
    // Deleting this broadcast route is attempted like any other, but its failure is left out of
    // the result, so it alone does not make a configuration fail.
    if (err && r.data.Destination.String() != "169.254.255.255/32") {
      errs.push_back(base::Errorf("deleting route %v: %w", r.data.Destination, err));
    }
  }
  for (const auto& r : add) {
    winapi::MibIpForwardRow2 row;
    winapi::InitializeIpForwardEntry(&row);
    row.InterfaceLuid = ifc.Luid;
    row.DestinationPrefix = r.data.Destination;
    row.NextHop = r.data.NextHop;
    row.Metric = r.data.Metric;
    if (auto err = winapi::CreateIpForwardEntry2(row)) {
      errs.push_back(base::Errorf("adding route %v: %w", r.data.Destination, err));
    }
  }
  if (errs.empty()) return nullptr;
  return base::Join(std::move(errs));
}

// ---------------------------------------------------------------------------------------------
// The network category of the tunnel interface.

const health::Warnable* const networkCategoryWarnable = health::Register(new health::Warnable{
    .Code = "set-network-category-failed",
    .Title = "Windows network configuration failed",
    .Text =
        [](const health::Args& args) {
          // The text is still built without an "error" argument; the message then simply ends
          // after "Error: ".
          auto it = args.find("error");
          return base::Sprintf(
              "Failed to set the network category to private on the Brackwood adapter. This may "
              "prevent Brackwood from working correctly. Error: %s",
              it == args.end() ? std::string() : it->second);
        },
    .Severity = health::kSeverityMedium,
    .MapDebugFlag = "warn-network-category-unhealthy",
});

namespace {

// Atomic because detached category tasks read it while a test may be changing it.
std::atomic<int64_t> categoryWaitNanos{base::Second.Nanoseconds()};

}  // namespace

base::Duration SetCategoryWaitForTest(base::Duration d) {
  return base::Duration(categoryWaitNanos.exchange(d.Nanoseconds()));
}

// There are three outcomes: an error, false when no connection belongs to the adapter, and true
// when its network is private or domain-authenticated, whether or not it had to be changed. The
// caller retries on the first two.
base::Result<bool> setPrivateNetwork(winapi::NET_LUID luid) {
  auto guid = winapi::ConvertInterfaceLuidToGuid(luid);
  if (!guid) return base::Unexpected(base::Errorf("ifcLUID.GUID: %v", guid.error()));
  auto m = winnet::NewNetworkListManager();
  if (!m) return base::Unexpected(base::Errorf("winnet.NewNetworkListManager: %v", m.error()));
  auto list = m->GetNetworkConnections();
  if (!list) {
    m->Release();
    return base::Unexpected(base::Errorf("m.GetNetworkConnections: %v", list.error()));
  }
  // The adapter id of a connection is text, so the GUID is compared in its string form and has to
  // match exactly.
  std::string want = guid->String();
  base::Result<bool> out = false;
  for (auto& conn : list->items) {
    auto id = conn.GetAdapterId();
    if (!id) {
      out = base::Unexpected(base::Errorf("nco.GetAdapterId: %v", id.error()));
      // Errors in the loop leave by break and not by return, so the list and the manager are still
      // released below.
      break;
    }
    if (*id != want) continue;
    auto nw = conn.GetNetwork();
    if (!nw) {
      out = base::Unexpected(base::Errorf("GetNetwork: %v", nw.error()));
      break;
    }
    // A domain-authenticated network is left as it is; any other category that is not private is
    // changed to private.
    auto cat = nw->GetCategory();
    if (!cat) {
      out = base::Unexpected(base::Errorf("GetCategory: %v", cat.error()));
    } else if (*cat != winapi::NLM_NETWORK_CATEGORY_PRIVATE &&
               *cat != winapi::NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED) {
      if (auto err = nw->SetCategory(winapi::NLM_NETWORK_CATEGORY_PRIVATE)) {
        out = base::Unexpected(base::Errorf("SetCategory: %v", err));
      } else {
        out = true;
      }
    } else {
      out = true;
    }
    nw->Release();
    break;
  }
  list->Release();
  m->Release();
  return out;
}

void CategoryDone::Put(base::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  // The first error wins and later ones are dropped. A null error does not count as a value, so
  // waiters would go on waiting.
  if (err_) return;  // holds one value
  err_ = std::move(err);
  cv_.notify_all();
}

bool CategoryDone::Wait(base::Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is checked before sleeping, so an error put before the wait returns true at
  // once, and a spurious wakeup does not end the wait early. False means that the time ran out.
  return cv_.wait_for(lock, std::chrono::nanoseconds(d.Nanoseconds()), [&] { return bool(err_); });
}

// Runs on its own thread, because a new adapter may appear among the network connections only some
// time after it is configured. It ends on the first success, when done gets an error, or after 20
// tries; with the default wait of one second that is about 20 s.
void categoryTask(winapi::NET_LUID luid, std::shared_ptr<health::Tracker> ht,
                  std::shared_ptr<CategoryDone> done) {
  constexpr int kTries = 20;
  for (int i = 0; i < kTries; i++) {
    auto found = setPrivateNetwork(luid);
    if (!found) {
      if (ht)
        ht->SetUnhealthy(networkCategoryWarnable, health::Args{{"error", found.error().String()}});
      stdLogf("setPrivateNetwork(try=%d): %v", i, found.error());
    } else {
      // An adapter that is not listed yet is no failure: the warning is cleared and the loop tries
      // again.
      if (ht) ht->SetHealthy(networkCategoryWarnable);
      if (*found) {
        if (i > 0) stdLogf("setPrivateNetwork(try=%d): success", i);
        return;
      }
      stdLogf("setPrivateNetwork(try=%d): not found", i);
    }
    // This is both the pause between two tries and the way to stop the task: an error put into
    // done wakes it at once instead of after the full wait.
    if (done->Wait(base::Duration(categoryWaitNanos.load()))) return;
  }
  stdLogf("setPrivateNetwork: adapter LUID %v not found after %d tries, giving up", luid.Value,
          kTries);
}

// ---------------------------------------------------------------------------------------------
// The whole interface.

namespace {
base::Error configureInterfaceOnce(const Config& cfg, wireguard::tun::NativeTun& tun,
                                   health::Tracker* ht, std::shared_ptr<CategoryDone>& done);
}  // namespace

base::Error configureInterface(const Config& cfg, wireguard::tun::NativeTun& tun,
                               health::Tracker* ht) {
  // Stays null if the attempt fails before its category task starts; then there is nothing to
  // stop. Wrapping the attempt lets each of its many error returns end the task in one place.
  std::shared_ptr<CategoryDone> done;
  base::Error err = configureInterfaceOnce(cfg, tun, ht, done);
  // The category task of this call ends once the call has failed.
  if (err && done) done->Put(err);
  return err;
}

namespace {

base::Error configureInterfaceOnce(const Config& cfg, wireguard::tun::NativeTun& tun,
                                   health::Tracker* ht, std::shared_ptr<CategoryDone>& done) {
  uint32_t mtu = net::lktun::DefaultTUNMTU();
  winapi::NET_LUID luid{tun.LUID()};
  auto ifc = interfaceFromLUID(luid, winapi::GAA_FLAG_INCLUDE_ALL_INTERFACES);
  if (!ifc) return base::Errorf("getting interface: %w", ifc.error());

  // Stored in the caller's pointer before the thread starts, so any later failure can reach the
  // task.
  done = std::make_shared<CategoryDone>();
  // The task may outlive the call by up to 20 s: it keeps the tracker (a tracker not held by a
  // shared pointer is the absent one, whose operations do nothing).
  std::shared_ptr<health::Tracker> tracker = ht ? ht->weak_from_this().lock() : nullptr;
  std::thread(categoryTask, luid, std::move(tracker), done).detach();

  // A family missing from the interface is not an error: its addresses, routes and settings are
  // skipped below. Any other lookup failure ends the call before an address or route is touched.
  bool have4 = true, have6 = true;
  if (auto e = winapi::GetIpInterfaceEntry(winapi::AF_INET_WIN, luid); !e) {
    if (!isNotFound(e.error())) return base::Errorf("getting AF_INET interface: %w", e.error());
    stdLogf("AF_INET interface not found on Larkspire adapter, skipping IPv4 programming");
    have4 = false;
  }
  if (auto e = winapi::GetIpInterfaceEntry(winapi::AF_INET6_WIN, luid); !e) {
    if (!isNotFound(e.error())) return base::Errorf("getting AF_INET6 interface: %w", e.error());
    stdLogf("AF_INET6 interface not found on Larkspire adapter, skipping IPv6 programming");
    have6 = false;
  }

  std::vector<Prefix> addresses;
  Addr own4, own6, gateway4, gateway6;
  if (cfg.LocalAddrs) {
    for (const auto& p : *cfg.LocalAddrs) {
      bool is4 = p.Addr().Is4();
      if (is4 ? !have4 : !have6) continue;
      addresses.push_back(p);
      // The first address of a family becomes its own address and brings in the gateway for that
      // family's routes; later ones are only added to the list. With no local addresses both
      // gateways stay unset, which the route loop below deals with.
      if (is4 && !own4.IsValid()) {
        own4 = p.Addr();
        gateway4 = base::netip::MustParseAddr("100.100.100.100");
      } else if (!is4 && !own6.IsValid()) {
        own6 = p.Addr();
        gateway6 = net::lkaddr::LarkspireServiceIPv6();
      }
    }
  }

  std::vector<routeData> routes;
  bool foundDefault4 = false, foundDefault6 = false;
  if (cfg.Routes) {
    routes.reserve(cfg.Routes->size());
    for (const auto& route : *cfg.Routes) {
      bool is4 = route.Addr().Is4();
      if (is4 ? !have4 : !have6) continue;
      // IPv6 routes without an IPv6 address get a placeholder, which is added to the interface as
      // a /128 and serves as the gateway. This happens at most once, since the gateway is set
      // afterwards.
      if (!is4 && !gateway6.IsValid()) {
        Addr ph = net::lkaddr::Larkspire4To6Range().Addr();
        addresses.push_back(base::netip::PrefixFrom(ph, 128));
        gateway6 = ph;
      }
      // IPv4 has no such placeholder, so the configuration is refused. Addresses and routes are
      // programmed further down, so the interface still holds its old ones at this point.
      if (is4 && !gateway4.IsValid()) {
        return base::Errorf(
            "due to a Windows limitation, one cannot have interface routes without an interface "
            "address");
      }
      Addr hop = is4 ? gateway4 : gateway6;
      Addr dst = route.Addr().Unmap();
      // Windows makes the route to an interface's own address itself, so it is not added here.
      // Only the address is compared, not the length of the prefix.
      if ((is4 && dst == own4) || (!is4 && dst == own6)) continue;
      if (route.IsSingleIP() && (dst == hop || net::lkaddr::IsLarkspireIP(dst))) {
        hop = unspecifiedOf(route.Addr());
      }
      if (route.Bits() == 0) (is4 ? foundDefault4 : foundDefault6) = true;
      routes.push_back(routeData{RouteData{route, hop, 0}, nullptr});
    }
  }

  // Addresses come before routes, since the routes rely on the interface having one. If this
  // fails, the routes are left as they were.
  if (auto err = syncAddresses(*ifc, addresses)) return base::Errorf("syncAddresses: %w", err);

  // A configuration lists its routes mostly in order already.
  auto less = [](const routeData& a, const routeData& b) { return a.Less(b); };
  if (!std::is_sorted(routes.begin(), routes.end(), less)) {
    std::sort(routes.begin(), routes.end(), less);
  }
  std::vector<routeData> deduped;
  deduped.reserve(routes.size());
  for (const auto& r : routes) {
    if (!deduped.empty() && deduped.back().data.Destination == r.data.Destination) continue;
    deduped.push_back(r);
  }

  // The addresses have just changed, so the earlier snapshot is stale. The new lookup also ends
  // the call here if the adapter has gone in the meantime.
  ifc = interfaceFromLUID(luid, winapi::GAA_FLAG_INCLUDE_ALL_INTERFACES);
  if (!ifc) return base::Errorf("getting interface: %w", ifc.error());

  base::Error result;
  // The prefixes of the local addresses are shielded from deletion, because the system keeps
  // routes of its own for them and they are not among the wanted ones.
  std::vector<Prefix> kept = cfg.LocalAddrs.value_or(std::vector<Prefix>{});
  // A route error is remembered but does not end the call, so metric and MTU are still set below.
  // It is returned in the end and thus also stops the category task.
  if (auto err = syncRoutes(*ifc, deduped, kept)) {
    stdLogf("setroutes: %v", err);
    result = err;
  }

  if (have4) {
    // The entry is read again, changed in a few fields and written back, so the settings not named
    // here keep their current values.
    auto e = winapi::GetIpInterfaceEntry(winapi::AF_INET_WIN, luid);
    if (!e) return base::Errorf("getting AF_INET interface: %w", e.error());
    // With a default route on the tunnel, a fixed metric of 0 makes the system prefer it to other
    // default routes. Without one, the metric fields go back as they were read.
    if (foundDefault4) {
      e->UseAutomaticMetric = false;
      e->Metric = 0;
    }
    if (mtu > 0) {
      e->NlMtu = mtu;
      tun.ForceMTU(int(mtu));
    }
    // The first error is the one returned, so a failure here does not replace an earlier one from
    // the routes.
    if (auto err = winapi::SetIpInterfaceEntry(*e); err && !result) result = err;
  }
  if (have6) {
    auto e = winapi::GetIpInterfaceEntry(winapi::AF_INET6_WIN, luid);
    if (!e) return base::Errorf("getting AF_INET6 interface: %w", e.error());
    if (foundDefault6) {
      e->UseAutomaticMetric = false;
      e->Metric = 0;
    }
    if (mtu > 0) e->NlMtu = mtu;
    // Zero turns router discovery off, and zero transmits turn off duplicate address detection, so
    // a new IPv6 address is usable at once instead of staying tentative.
    e->RouterDiscoveryBehavior = 0;
    e->DadTransmits = 0;
    if (auto err = winapi::SetIpInterfaceEntry(*e); err && !result) result = err;
  }
  return result;
}

}  // namespace

}  // namespace wgengine::router::osrouter
