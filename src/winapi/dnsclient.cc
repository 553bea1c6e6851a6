/*
 * Carries the DNS settings kept in the registry over to systemd-resolved, or to an installed sink
 * while resolved is absent. Apply reads the NRPT rules and the interface values, builds one wanted
 * state per link and sends it in D-Bus calls. Start runs Apply once and then a thread that repeats
 * it after changes under the watched keys, until Stop sets an event and joins. Apply holds the
 * service's mutex throughout; a second mutex guards the sink and file paths that the free
 * functions set. Server lookups ask resolved, or else read resolv.conf.
 */
#include "winapi/dnsclient.h"

#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "winapi/errors.h"
#include "winapi/gpolicy.h"
#include "winapi/guid.h"
#include "winapi/iphlpapi_netlink.h"
#include "winapi/knownfolders.h"
#include "winapi/registry.h"
#include "winapi/sdbus_internal.h"

namespace winapi {

namespace {

using base::netip::Addr;

constexpr const char* kResolve = "org.freedesktop.resolve1";
constexpr const char* kResolvePath = "/org/freedesktop/resolve1";
constexpr const char* kResolveManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kResolveLink = "org.freedesktop.resolve1.Link";
constexpr uint64_t kCallTimeoutUsec = 5'000'000;

constexpr std::string_view kServices = "SYSTEM\\CurrentControlSet\\Services";
constexpr std::string_view kTcpipIfaces =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
constexpr std::string_view kTcpip6Ifaces =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces";
constexpr std::string_view kPolicies = "SOFTWARE\\Policies";
constexpr std::string_view kNRPTLocal =
    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
constexpr std::string_view kNRPTPolicy =
    "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";
constexpr std::string_view kVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

std::mutex pathsMu;
// Both empty: the machine's own files below UnixRoot().
std::string savedResolvConf;    // guarded by pathsMu
std::string liveResolvConf;     // guarded by pathsMu
ResolvConfSink resolvConfSink;  // guarded by pathsMu

using sdbus::Bus;

// The error of a failed call: the D-Bus error the peer sent, else the errno.
base::Error callError(std::string_view what, int r, const sd_bus_error* e = nullptr) {
  if (e != nullptr && sd_bus_error_is_set(e)) {
    return base::Errorf("%s: %s: %s", what, e->name, e->message ? e->message : "");
  }
  return sdbus::busError(what, r);
}

// The system bus, with calls bounded in time.
base::Error openTimedBus(Bus& bus) {
  if (auto err = sdbus::openBus(bus)) return err;
  sd_bus_set_method_call_timeout(bus.b, kCallTimeoutUsec);
  return {};
}

// Owns one message reference. sd_bus_message_unref accepts null, so a Msg that no call has filled
// can be destroyed as well.
struct Msg {
  sd_bus_message* m = nullptr;
  ~Msg() { sd_bus_message_unref(m); }
};

struct BusErr {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusErr() { sd_bus_error_free(&e); }
};

// Calls a Manager method whose arguments fill writes into the message.
base::Error callManager(sd_bus* b, const char* method,
                        const std::function<int(sd_bus_message*)>& fill) {
  // Each step runs only while r is not negative, so the first failure skips the rest of the
  // building and its errno is reported. Once the call has been sent, the D-Bus error from the peer
  // is preferred, as it says more than the errno.
  Msg call, reply;
  int r =
      sd_bus_message_new_method_call(b, &call.m, kResolve, kResolvePath, kResolveManager, method);
  // The service follows resolved as it runs and never starts it.
  if (r >= 0) r = sd_bus_message_set_auto_start(call.m, 0);
  if (r >= 0 && fill) r = fill(call.m);
  if (r < 0) return callError(method, r);
  BusErr err;
  r = sd_bus_call(b, call.m, kCallTimeoutUsec, &err.e, &reply.m);
  if (r < 0) return callError(method, r, &err.e);
  return {};
}

int appendAddrs(sd_bus_message* m, const std::vector<Addr>& addrs) {
  int r = sd_bus_message_open_container(m, 'a', "(iay)");
  for (const Addr& a : addrs) {
    if (r < 0) break;
    r = sd_bus_message_open_container(m, 'r', "iay");
    if (r >= 0) r = sd_bus_message_append(m, "i", a.Is4() ? AF_INET : AF_INET6);
    if (r >= 0) {
      if (a.Is4()) {
        auto b = a.As4();
        r = sd_bus_message_append_array(m, 'y', b.data(), b.size());
      } else {
        auto b = a.As16();
        r = sd_bus_message_append_array(m, 'y', b.data(), b.size());
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// The link state wanted for one interface.
struct LinkState {
  std::vector<Addr> servers;
  std::vector<std::pair<std::string, bool>> domains;  // name, routing-only
  bool defaultRoute = false;
  // Leaves out defaultRoute on purpose of the rule in wantedState, which sets it only together
  // with a server or a domain.
  bool Empty() const { return servers.empty() && domains.empty(); }
};

// Sends three separate calls and stops at the first failure, so a link can be left with new
// servers but its old domains. An empty state goes out as one RevertLink, which undoes the link's
// settings instead of setting empty ones.
base::Error applyLink(sd_bus* b, int ifindex, const LinkState& st) {
  if (st.Empty()) {
    return callManager(b, "RevertLink",
                       [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", ifindex); });
  }
  if (auto err = callManager(b, "SetLinkDNS", [&](sd_bus_message* m) {
        int r = sd_bus_message_append(m, "i", ifindex);
        return r < 0 ? r : appendAddrs(m, st.servers);
      }))
    return err;
  if (auto err = callManager(b, "SetLinkDomains", [&](sd_bus_message* m) {
        int r = sd_bus_message_append(m, "i", ifindex);
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sb)");
        for (const auto& [name, route] : st.domains) {
          if (r >= 0) r = sd_bus_message_append(m, "(sb)", name.c_str(), int(route));
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
      }))
    return err;
  return callManager(b, "SetLinkDefaultRoute", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ib", ifindex, int(st.defaultRoute));
  });
}

// Trims spaces (not tabs) around each part and drops empty parts: "a.example, ,b.example" split at
// ',' gives "a.example" and "b.example". The order is kept.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const size_t at = s.find(sep);
    std::string_view part = s.substr(0, at);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    if (at == std::string_view::npos) break;
    s = s.substr(at + 1);
  }
  return out;
}

void addServers(std::vector<Addr>& to, std::string_view text, char sep) {
  for (const auto& s : split(text, sep)) {
    auto a = base::netip::ParseAddr(s);
    if (a && std::find(to.begin(), to.end(), *a) == to.end()) to.push_back(*a);
  }
}

// The NRPT rules in force: the policy base's when it holds any, else the local base's.
struct Rules {
  std::vector<Addr> servers;
  std::vector<std::string> suffixes;  // without the leading dot; "." for every name
};

// Pools the servers and suffixes of the rules into two lists, so which server belonged to which
// suffix is not kept. A rule lacking either its names or its servers is skipped whole.
Rules readRules() {
  Rules out;
  for (std::string_view base : {kNRPTPolicy, kNRPTLocal}) {
    auto k = Key::Open(HKEY::kLocalMachine, base, KEY_READ);
    if (!k) continue;
    auto names = k->ReadSubKeyNames();
    if (!names || names->empty()) continue;
    for (const auto& n : *names) {
      auto rule = k->OpenSubKey(n, KEY_READ);
      if (!rule) continue;
      auto doms = rule->GetStringsValue("Name");
      auto servers = rule->GetStringValue("GenericDNSServers");
      if (!doms || !servers) continue;
      addServers(out.servers, *servers, ';');
      for (const auto& d : *doms) {
        // "." is taken first because stripping its dot would leave an empty name, which the next
        // check drops. ".corp.example" becomes "corp.example".
        std::string s = d == "." ? "." : (d.starts_with('.') ? d.substr(1) : d);
        if (!s.empty() &&
            std::find(out.suffixes.begin(), out.suffixes.end(), s) == out.suffixes.end()) {
          out.suffixes.push_back(s);
        }
      }
    }
    // Reached only for a base that has rule subkeys, even if none of them could be read; the local
    // base is then ignored. A missing or empty policy base took a continue above.
    break;
  }
  return out;
}

// The interface GUIDs with a key under either family's Interfaces key.
std::set<std::string> interfaceGUIDs() {
  // A set, because an interface can have a key under both families and must yield one link state.
  std::set<std::string> out;
  for (std::string_view base : {kTcpipIfaces, kTcpip6Ifaces}) {
    auto k = Key::Open(HKEY::kLocalMachine, base, KEY_READ);
    if (!k) continue;
    if (auto names = k->ReadSubKeyNames()) {
      for (auto& n : *names) out.insert(n);
    }
  }
  return out;
}

// Merges the IPv4 and IPv6 keys of one interface with the rules. Its own servers come first in the
// list and the rules' servers follow without duplicates, so an interface with no values of its own
// still gets the state that the rules ask for.
LinkState wantedState(const std::string& guid, const Rules& rules) {
  LinkState st;
  std::vector<std::string> search;
  bool ownServers = false;
  for (std::string_view base : {kTcpipIfaces, kTcpip6Ifaces}) {
    auto k = Key::Open(HKEY::kLocalMachine, std::string(base) + "\\" + guid, KEY_READ);
    if (!k) continue;
    if (auto ns = k->GetStringValue("NameServer")) {
      const size_t before = st.servers.size();
      addServers(st.servers, *ns, ',');
      // Only growth of the list counts: a NameServer value that is empty or holds no valid address
      // does not make the link a default route. A v6 key repeating a v4 server adds nothing, but
      // the flag set by the v4 key stays.
      ownServers = ownServers || st.servers.size() > before;
    }
    if (auto sl = k->GetStringValue("SearchList")) {
      for (auto& d : split(*sl, ',')) {
        if (std::find(search.begin(), search.end(), d) == search.end()) search.push_back(d);
      }
    }
  }
  for (const Addr& a : rules.servers) {
    if (std::find(st.servers.begin(), st.servers.end(), a) == st.servers.end())
      st.servers.push_back(a);
  }
  bool catchAll = false;
  for (const auto& s : rules.suffixes) {
    if (s == ".") {
      catchAll = true;
      st.domains.emplace_back(".", true);
    } else {
      // The flag true makes the name routing-only: it steers lookups to this link without being
      // appended to short names. The SearchList names below are passed with false and do both.
      st.domains.emplace_back(s, true);
    }
  }
  for (const auto& d : search) st.domains.emplace_back(d, false);
  // Interface servers of their own take every name, as do the rule for "." ones.
  st.defaultRoute = catchAll || ownServers;
  return st;
}

}  // namespace

struct DnsClientService::Impl {
  // Called by Apply with mu held, on the watcher thread or on that of Apply's caller, so it must
  // not call Apply itself.
  LogFn log;
  std::mutex mu;          // serialises Apply
  std::set<int> applied;  // guarded by mu: links given settings
  // Atomic so that Applied can read it without waiting for an Apply in progress.
  std::atomic<uint64_t> count{0};
  // Set by Stop to wake the thread out of its unbounded poll.
  std::shared_ptr<Event> stop;
  std::thread thread;
};

bool ResolvedAnswers() {
  Bus bus;
  if (openTimedBus(bus)) return false;
  // Asked of the bus itself, so that asking never starts resolved.
  BusErr err;
  Msg reply;
  int owned = 0;
  // The chain needs the call, the read and the answer all to succeed, so a bus error counts as
  // resolved being absent.
  return sd_bus_call_method(bus.b, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameHasOwner", &err.e, &reply.m, "s",
                            kResolve) >= 0 &&
         sd_bus_message_read(reply.m, "b", &owned) >= 0 && owned != 0;
}

base::Error FlushResolverCache() {
  Bus bus;
  if (auto err = openTimedBus(bus)) return err;
  return callManager(bus.b, "FlushCaches", nullptr);
}

void SetResolvConfSink(ResolvConfSink sink) {
  std::lock_guard lk(pathsMu);
  resolvConfSink = std::move(sink);
}

void SetResolvConfPathsForTest(std::string saved, std::string live) {
  std::lock_guard lk(pathsMu);
  savedResolvConf = std::move(saved);
  liveResolvConf = std::move(live);
}

namespace {

base::Result<std::vector<Addr>> resolvedLinkDNS(sd_bus* b, uint32_t ifindex) {
  BusErr err;
  Msg reply;
  int r = sd_bus_call_method(b, kResolve, kResolvePath, kResolveManager, "GetLink", &err.e,
                             &reply.m, "i", int(ifindex));
  if (r < 0) return base::Unexpected(callError("GetLink", r, &err.e));
  const char* path = nullptr;
  r = sd_bus_message_read(reply.m, "o", &path);
  if (r < 0) return base::Unexpected(callError("GetLink", r));
  // The string read from the message belongs to the reply; the copy no longer depends on it.
  const std::string linkPath = path;
  Msg prop;
  BusErr perr;
  r = sd_bus_get_property(b, kResolve, linkPath.c_str(), kResolveLink, "DNS", &perr.e, &prop.m,
                          "a(iay)");
  if (r < 0) return base::Unexpected(callError("Link.DNS", r, &perr.e));
  std::vector<Addr> out;
  r = sd_bus_message_enter_container(prop.m, 'a', "(iay)");
  // Entering a struct returns 0 at the end of the array, which ends the loop as success, while a
  // negative value ends it as an error.
  while (r > 0 && (r = sd_bus_message_enter_container(prop.m, 'r', "iay")) > 0) {
    int family = 0;
    const void* data = nullptr;
    size_t n = 0;
    r = sd_bus_message_read(prop.m, "i", &family);
    // data points into prop and is not copied by this call, so the bytes must be used while prop
    // lives.
    if (r >= 0) r = sd_bus_message_read_array(prop.m, 'y', &data, &n);
    if (r >= 0) r = sd_bus_message_exit_container(prop.m);
    if (r < 0) break;
    const auto* p = static_cast<const uint8_t*>(data);
    // The length is checked along with the family before p is indexed; an entry where the two
    // disagree is left out.
    if (family == AF_INET && n == 4) {
      out.push_back(base::netip::AddrFrom4({p[0], p[1], p[2], p[3]}));
    } else if (family == AF_INET6 && n == 16) {
      std::array<uint8_t, 16> a;
      std::copy(p, p + 16, a.begin());
      out.push_back(base::netip::AddrFrom16(a));
    }
    // Leaving the struct need not return a positive value, but the loop condition asks for one
    // before it enters the next entry.
    r = 1;
  }
  if (r < 0) return base::Unexpected(callError("Link.DNS", r));
  return out;
}

// Uses the first file that can be read, even if it lists no servers; the live file is tried only
// when the saved one cannot be read. The paths are copied under the lock so that no file is read
// while holding it.
std::vector<Addr> resolvConfServers() {
  std::string saved, live;
  {
    std::lock_guard lk(pathsMu);
    saved = savedResolvConf;
    live = liveResolvConf;
  }
  if (saved.empty() && live.empty()) {
    saved = UnixRoot() + "/etc/resolv.pre-larkspire-backup.conf";
    live = UnixRoot() + "/etc/resolv.conf";
  }
  for (const auto& path : {saved, live}) {
    auto text = base::ReadWholeFile(path);
    if (!text) continue;
    std::vector<Addr> out;
    for (const auto& line : split(*text, '\n')) {
      std::string_view l = line;
      if (!l.starts_with("nameserver")) continue;
      l.remove_prefix(10);
      // A blank must follow the keyword, so a longer word such as "nameservers" is not taken for
      // it.
      if (l.empty() || (l.front() != ' ' && l.front() != '\t')) continue;
      while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
      l = l.substr(0, l.find_first_of(" \t\r#"));
      if (auto a = base::netip::ParseAddr(l)) out.push_back(*a);
    }
    return out;
  }
  return {};
}

}  // namespace

base::Result<std::vector<Addr>> GetInterfaceDnsServers(uint32_t ifindex) {
  if (!ResolvedAnswers()) return resolvConfServers();
  Bus bus;
  if (auto err = openTimedBus(bus)) return base::Unexpected(err);
  // A link resolved does not manage has no servers of its own.
  return resolvedLinkDNS(bus.b, ifindex).value_or(std::vector<Addr>{});
}

DnsClientService::DnsClientService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DnsClientService::~DnsClientService() { Stop(); }

uint64_t DnsClientService::Applied() const { return impl_->count.load(); }

base::Error DnsClientService::Apply() {
  std::lock_guard lk(impl_->mu);
  const bool resolved = ResolvedAnswers();
  // The NRPT exists only while resolved can carry it.
  if (auto cv = Key::Create(HKEY::kLocalMachine, kVersion, KEY_SET_VALUE)) {
    // This key lies outside both trees that Start watches, so writing it here does not set off
    // another Apply.
    if (resolved) {
      cv->SetDWordValue("CurrentMajorVersionNumber", 10);
    } else {
      cv->DeleteValue("CurrentMajorVersionNumber");
    }
  }
  const Rules rules = readRules();
  std::map<int, LinkState> want;
  for (const auto& guid : interfaceGUIDs()) {
    auto g = GUID::Parse(guid);
    if (!g) continue;
    auto luid = ConvertInterfaceGuidToLuid(*g);
    if (!luid) continue;
    // Bits 24 to 47 of a LUID hold the interface index, used here as the Linux ifindex:
    // 0x0006000003000000 gives 3.
    want[int((luid->Value >> 24) & 0xFFFFFF)] = wantedState(guid, rules);
  }
  // try_emplace adds an empty state only where the registry gave none. If link 3 was applied
  // earlier and its key has gone, want[3] is empty and leads to RevertLink.
  for (int ifindex : impl_->applied) want.try_emplace(ifindex);  // reverted below when gone
  base::Error first;
  if (resolved) {
    Bus bus;
    if (auto err = openTimedBus(bus)) return err;
    std::set<int> now;
    for (const auto& [ifindex, st] : want) {
      // A link this service never configured keeps whatever others gave it.
      if (st.Empty() && !impl_->applied.contains(ifindex)) continue;
      auto err = applyLink(bus.b, ifindex, st);
      // A failing link does not stop the others; the first error is kept and returned at the end.
      if (err && !first) first = base::Errorf("link %d: %w", ifindex, err);
      // Recorded even when applyLink failed, since some of its calls may have taken effect and
      // must be reverted once the settings go.
      if (!st.Empty()) now.insert(ifindex);
    }
    impl_->applied = std::move(now);
  } else {
    // Copied so that it runs without pathsMu and may call SetResolvConfSink. It still runs under
    // mu, so it must not call Apply.
    ResolvConfSink sink;
    {
      std::lock_guard plk(pathsMu);
      sink = resolvConfSink;
    }
    if (sink) {
      std::vector<Addr> servers;
      std::vector<std::string> search;
      for (const auto& [_, st] : want) {
        for (const Addr& a : st.servers) {
          if (std::find(servers.begin(), servers.end(), a) == servers.end()) servers.push_back(a);
        }
        for (const auto& [d, route] : st.domains) {
          // Routing-only names are left out, as resolv.conf has no way to send a domain to a
          // particular server.
          if (!route) search.push_back(d);
        }
      }
      first = sink(servers, search);
    }
  }
  impl_->count++;
  if (first && impl_->log) impl_->log(base::Sprintf("dnsclient: %v", first));
  return first;
}

base::Result<std::unique_ptr<DnsClientService>> DnsClientService::Start(LogFn log) {
  auto impl = std::make_unique<Impl>();
  impl->log = std::move(log);
  auto stop = Event::Create();
  if (!stop) return base::Unexpected(stop.error());
  impl->stop = *stop;
  // Both watched trees must exist to be watched.
  std::vector<std::unique_ptr<KeyWatcher>> watchers;
  // Every key that readRules and wantedState read lies below one of these two: the interface keys
  // and local rules under Services, the policy rules under Policies.
  for (std::string_view path : {kServices, kPolicies}) {
    auto k = Key::Create(HKEY::kLocalMachine, path, KEY_READ | KEY_NOTIFY);
    if (!k) return base::Unexpected(base::Errorf("opening %s: %w", path, k.error()));
    auto w = KeyWatcher::New(*k, true);
    if (!w) return base::Unexpected(base::Errorf("watching %s: %w", path, w.error()));
    watchers.push_back(std::move(*w));
  }
  std::unique_ptr<DnsClientService> s(new DnsClientService(std::move(impl)));
  // Runs on the caller's thread before the watcher thread exists. Its error is only logged, so
  // Start succeeds even if resolved refused a setting.
  s->Apply();
  Impl* im = s->impl_.get();
  // The raw pointers stay valid because the destructor calls Stop, which joins the thread before
  // impl_ is destroyed. The watchers move into the thread and live as long as its function object.
  im->thread = std::thread([im, s = s.get(), watchers = std::move(watchers)]() mutable {
    for (;;) {
      pollfd fds[3] = {{im->stop->Fd(), POLLIN, 0},
                       {watchers[0]->Fd(), POLLIN, 0},
                       {watchers[1]->Fd(), POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the delay and the watchers, so a stop wins over changes that are still
      // pending.
      if (fds[0].revents != 0) return;
      // A writer changes several values in a row: let it finish, then apply once.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      bool changed = false;
      for (auto& w : watchers) {
        // Wait is called with a zero duration on both watchers, even when the first has already
        // reported a change, so that two signals lead to one Apply.
        auto r = w->Wait(base::Duration());
        changed = changed || (r && *r);
      }
      if (changed) s->Apply();
    }
  });
  return s;
}

void DnsClientService::Stop() {
  // A second call, or the destructor after an explicit Stop, finds the thread no longer joinable
  // and returns. It must not run on the watcher thread, for instance from the log function, as a
  // thread cannot join itself.
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->stop->Set();
  impl_->thread.join();
}

}  // namespace winapi
