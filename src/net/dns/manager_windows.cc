#include "net/dns/manager_windows.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "base/defer.h"
#include "base/errno.h"
#include "base/fs.h"
#include "base/workerpool.h"
#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "net/dns/manager.h"
#include "net/dns/text_internal.h"
#include "net/lkdial/lkdial.h"
#include "util/coalescedop/coalescedop.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "util/winutil/winutil.h"
#include "winapi/dnsclient.h"
#include "winapi/errors.h"
#include "winapi/guid.h"
#include "winapi/iphlpapi_netlink.h"
#include "winapi/knownfolders.h"
#include "winapi/process.h"
#include "winapi/registry.h"

namespace net::dns {

namespace {

using base::netip::Addr;
using winapi::HKEY;
using winapi::Key;

constexpr uint32_t kAFNetBIOS = 17;
constexpr size_t kMaxHostsLine = 64 * 1024;

base::Mutex hostsMu;        // guards hostsOverride
std::string hostsOverride;  // guarded by hostsMu

std::string hostsFile() {
  std::lock_guard lk(hostsMu);
  return hostsOverride.empty() ? winapi::UnixRoot() + "/etc/hosts" : hostsOverride;
}

bool isFileNotFound(const base::Error& err) { return base::Is(err, winapi::ErrFileNotFound); }

std::string joinWith(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// Deletes a value; a missing one is fine.
base::Error deleteValue(const Key& k, std::string_view name) {
  auto err = k.DeleteValue(name);
  return isFileNotFound(err) ? base::Error() : err;
}

}  // namespace

std::string SetHostsFileForTest(std::string path) {
  std::lock_guard lk(hostsMu);
  return std::exchange(hostsOverride, std::move(path));
}

bool isWindows10OrBetter() {
  auto k = Key::Open(HKEY::kLocalMachine, kVersionKey, winapi::KEY_READ);
  return k && k->GetIntegerValue("CurrentMajorVersionNumber").has_value();
}

base::Result<std::shared_ptr<OSConfigurator>> NewOSConfigurator(
    types::logger::Logf logf, std::shared_ptr<health::Tracker> health,
    std::shared_ptr<util::eventbus::Bus>, util::syspolicy::policyclient::Client* polc,
    control::controlknobs::Knobs* knobs, std::string guid) {
  if (polc == nullptr) base::Fatal("nil policyclient.Client");
  std::shared_ptr<windowsManager> m(new windowsManager());
  m->logf_ = logf;
  m->guid_ = std::move(guid);
  m->knobs_ = knobs;
  m->polc_ = polc;
  m->wslManager_ = std::make_shared<wslManager>(logf, std::move(health));
  if (auto err = m->checkInterfaces()) return base::Unexpected(err);
  if (isWindows10OrBetter()) m->nrptDB_ = newNRPTRuleDatabase(logf);
  // The callback holds a weak reference: Close unregisters it, and a configurator dropped
  // without Close must not be reached through it.
  std::weak_ptr<windowsManager> weak = m;
  auto [unregister, err] = polc->RegisterChangeCallback(
      "", [weak](const util::syspolicy::policyclient::PolicyChange& c) {
        if (auto s = weak.lock()) s->sysPolicyChanged(c);
      });
  if (err) {
    logf("error registering policy change callback: %v", err);
  } else {
    m->unregisterPolicyChangeCb_ = std::move(unregister);
  }
  base::SharedPool().Submit([logf] {
    auto d = wslDistros();
    if (d) {
      logf("WSL: found %d distributions", d->size());
    } else {
      logf("WSL: could not list distributions: %v", d.error());
    }
  });
  return std::shared_ptr<OSConfigurator>(m);
}

windowsManager::~windowsManager() {
  if (unregisterPolicyChangeCb_) unregisterPolicyChangeCb_();
}

bool windowsManager::disableHostsFileUpdates() const {
  return knobs_ != nullptr && knobs_->DisableHostsFileUpdates.load();
}

bool windowsManager::disableLocalDNSOverrideViaNRPT() const {
  return knobs_ != nullptr && knobs_->DisableLocalDNSOverrideViaNRPT.load();
}

base::Error windowsManager::checkInterfaces() {
  auto g = winapi::GUID::Parse(guid_);
  if (!g) return base::Errorf("invalid GUID %q", guid_);
  auto luid = winapi::ConvertInterfaceGuidToLuid(*g);
  if (!luid) return luid.error();
  auto v4 = winapi::GetIpInterfaceEntry(winapi::AF_INET_WIN, *luid);
  if (v4) {
    doV4_ = true;
  } else if (!base::Is(v4.error(), winapi::ErrNotFound)) {
    return base::Errorf("getting AF_INET interface: %w", v4.error());
  }
  auto v6 = winapi::GetIpInterfaceEntry(winapi::AF_INET6_WIN, *luid);
  if (v6) {
    doV6_ = true;
  } else if (!base::Is(v6.error(), winapi::ErrNotFound)) {
    return base::Errorf("getting AF_INET6 interface: %w", v6.error());
  }
  if (!doV4_ && !doV6_) return base::NewError("no IP interfaces available for dns configuration");
  doNetBIOS_ = winapi::GetIpInterfaceEntry(kAFNetBIOS, *luid).has_value();
  return {};
}

base::Error windowsManager::muteKeyNotFoundIfClosing(base::Error err) {
  std::lock_guard lk(mu_);
  if (closing_ && (isFileNotFound(err) || base::Is(err, winapi::MakeErrno(3)))) return {};
  return err;
}

namespace {

base::Result<Key> openInterfaceKey(std::string_view prefix, const std::string& guid) {
  const std::string path = std::string(prefix) + guid;
  auto k = Key::Open(HKEY::kLocalMachine, path, winapi::KEY_SET_VALUE);
  if (!k) return base::Unexpected(base::Errorf("opening %s: %w", path, k.error()));
  return k;
}

}  // namespace

base::Error windowsManager::setSingleDWORD(std::string_view prefix, std::string_view name,
                                           uint32_t v) {
  auto k = openInterfaceKey(prefix, guid_);
  if (!k) return muteKeyNotFoundIfClosing(k.error());
  return k->SetDWordValue(name, v);
}

void windowsManager::disableNetBIOS() {
  if (auto err = setSingleDWORD(kNetBTInterfacesPrefix, "NetbiosOptions", 2)) {
    logf_("disableNetBIOS error: %v\n", err);
  }
}

base::Error windowsManager::setSplitDNS(const std::vector<Addr>& resolvers,
                                        const std::vector<std::string>& domains) {
  if (!nrptDB_) {
    if (resolvers.empty()) return {};
    return base::NewError("Split DNS unsupported on this Windows version");
  }
  base::Defer notify([this] { nrptDB_->NotifyPolicyChanged(); });
  if (resolvers.empty()) return nrptDB_->DelAllRuleKeys();
  std::vector<std::string> servers;
  servers.reserve(resolvers.size());
  for (const auto& r : resolvers) servers.push_back(r.String());
  return nrptDB_->WriteSplitDNSConfig(servers, domains);
}

base::Error windowsManager::setPrimaryDNS(const std::vector<Addr>& resolvers,
                                          const std::vector<std::string>& domains) {
  std::vector<std::string> v4, v6;
  for (const auto& r : resolvers) (r.Is4() ? v4 : v6).push_back(r.String());
  std::vector<std::string> doms;
  doms.reserve(domains.size());
  for (const auto& d : domains) {
    std::string_view s = d;
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    doms.emplace_back(s);
  }
  const auto apply = [&](std::string_view prefix, const std::vector<std::string>& servers,
                         bool* muted) -> base::Error {
    auto k = openInterfaceKey(prefix, guid_);
    if (!k) {
      auto err = muteKeyNotFoundIfClosing(k.error());
      *muted = !err;
      return err;
    }
    if (auto err = servers.empty() ? deleteValue(*k, "NameServer")
                                   : k->SetStringValue("NameServer", joinWith(servers, ",")))
      return err;
    if (auto err = doms.empty() ? deleteValue(*k, "SearchList")
                                : k->SetStringValue("SearchList", joinWith(doms, ",")))
      return err;
    return k->SetDWordValue("EnableMulticast", 0);
  };
  bool muted = false;
  if (doV4_) {
    if (auto err = apply(kTcpipInterfacesPrefix, v4, &muted)) return err;
    // A key gone while closing ends the operation: the adapter itself is gone.
    if (muted) return {};
  }
  if (doV6_) return apply(kTcpip6InterfacesPrefix, v6, &muted);
  return {};
}

namespace {

// Whether name can stand in a hosts line as one name: no blank, no control character and no
// comment mark, so that it cannot split its line or add lines of its own.
bool usableHostName(std::string_view name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '#';
  });
}

}  // namespace

base::Result<std::optional<std::string>> setLarkspireHosts(types::logger::Logf logf,
                                                           std::string_view content,
                                                           const std::vector<HostEntry>& given) {
  // The names come from the coordination server: one that could write lines of its own is
  // left out, and an entry without names with it.
  std::vector<HostEntry> entries;
  entries.reserve(given.size());
  for (const auto& e : given) {
    HostEntry clean{e.Addr, {}};
    for (const auto& h : e.Hosts) {
      if (usableHostName(h)) {
        clean.Hosts.push_back(h);
      } else {
        logf("unusable host name %q for %v", h, e.Addr);
      }
    }
    if (!clean.Hosts.empty()) entries.push_back(std::move(clean));
  }
  std::string out;
  std::map<Addr, std::vector<std::string>> had;
  bool inSection = false;
  while (!content.empty()) {
    const size_t nl = content.find('\n');
    std::string_view raw = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (raw.size() > kMaxHostsLine)
      return base::Unexpected(base::NewError("bufio.Scanner: token too long"));
    const std::string_view line = trimSpace(raw);
    if (line == kHostsSectionStart) {
      inSection = true;
      continue;
    }
    if (line == kHostsSectionEnd) {
      inSection = false;
      continue;
    }
    if (!inSection) {
      out.append(line);
      out += "\r\n";
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> fields;
    for (std::string_view rest = line;;) {
      const size_t sp = rest.find(' ');
      fields.emplace_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    auto ip = base::netip::ParseAddr(fields[0]);
    if (!ip) {
      logf("Parsing address from hosts: %v", ip.error());
      continue;
    }
    had[*ip] = std::vector<std::string>(fields.begin() + 1, fields.end());
  }
  std::map<Addr, std::vector<std::string>> want;
  for (const auto& e : entries) want[e.Addr] = e.Hosts;
  if (had == want) return std::optional<std::string>();
  if (!entries.empty()) {
    out.append(kHostsSectionStart);
    out +=
        "\r\n# This section contains Device names for Brackwood.\r\n"
        "# Do not edit this section manually.\r\n\r\n";
    for (const auto& e : entries) {
      out += e.Addr.String() + " " + joinWith(e.Hosts, " ") + "\r\n";
    }
    out += "\r\n";
    out.append(kHostsSectionEnd);
    out += "\r\n";
  }
  return std::optional<std::string>(std::move(out));
}

base::Error windowsManager::setHosts(const std::vector<HostEntry>& hosts) {
  const std::string path = hostsFile();
  std::string content;
  if (auto r = base::ReadWholeFile(path)) {
    content = std::move(*r);
  } else if (base::ErrnoOf(r.error()) == ENOENT) {
    logf_("failed to read the hosts file: %v", r.error());
  } else {
    return r.error();
  }
  auto next = setLarkspireHosts(logf_, content, hosts);
  if (!next) return next.error();
  if (!*next) return {};
  base::Error err;
  for (int i = 0; i < 5; i++) {
    err = atomicfile::WriteFile(path, **next, 0644);
    if (!err) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return err;
}

void windowsManager::reconfigureDNSRegistration() {
  using util::syspolicy::ptype::PreferenceOption;
  auto [opt, err] = polc_->GetPreferenceOption(util::syspolicy::pkey::EnableDNSRegistration,
                                               PreferenceOption::Never());
  if (err) logf_("error getting DNSRegistration policy setting: %v", err);
  if (!opt.IsAlways() && !opt.IsNever()) return;
  if (auto e = configureDNSRegistration(opt.IsAlways())) {
    logf_("error configuring DNS registration: %v", e);
  }
}

base::Error windowsManager::configureDNSRegistration(bool enabled) {
  const auto apply = [&](std::string_view prefix, bool* muted) -> base::Error {
    auto k = openInterfaceKey(prefix, guid_);
    if (!k) {
      auto err = muteKeyNotFoundIfClosing(k.error());
      *muted = !err;
      return err;
    }
    if (auto err = k->SetDWordValue("RegistrationEnabled", enabled ? 1 : 0)) return err;
    if (auto err = k->SetDWordValue("DisableDynamicUpdate", enabled ? 0 : 1)) return err;
    return k->SetDWordValue("MaxNumberOfAddressesToRegister", enabled ? 1 : 0);
  };
  bool muted = false;
  if (doV4_) {
    if (auto err = apply(kTcpipInterfacesPrefix, &muted)) return err;
    if (muted) return {};
  }
  if (doV6_) return apply(kTcpip6InterfacesPrefix, &muted);
  return {};
}

void windowsManager::sysPolicyChanged(const util::syspolicy::policyclient::PolicyChange& change) {
  if (change.HasChanged(util::syspolicy::pkey::EnableDNSRegistration)) reconfigureDNSRegistration();
}

base::Error windowsManager::SetDNS(const OSConfig& cfg) {
  reconfigureDNSRegistration();
  if (doNetBIOS_) disableNetBIOS();
  if (!cfg.MatchDomains.empty()) {
    if (auto err = setSplitDNS(cfg.Nameservers, cfg.MatchDomains)) return err;
    if (auto err = setPrimaryDNS({}, cfg.SearchDomains)) return err;
    if (!disableHostsFileUpdates()) {
      if (auto err = setHosts(cfg.Hosts)) return err;
    }
  } else {
    base::Error err = disableLocalDNSOverrideViaNRPT() ? setSplitDNS({}, {})
                                                       : setSplitDNS(cfg.Nameservers, {"."});
    if (err) return err;
    const bool hosts = !disableHostsFileUpdates() && util::winutil::IsDomainJoined();
    if (auto e = setHosts(hosts ? cfg.Hosts : std::vector<HostEntry>{})) return e;
    if (auto e = setPrimaryDNS(cfg.Nameservers, cfg.SearchDomains)) return e;
  }
  logf_("Re-registering DNS and flushing cache");
  RegisterDNS();
  FlushOSCache();
  if (envknob::Bool("LK_DEBUG_CONFIGURE_WSL")) {
    base::SharedPool().Submit([wsl = wslManager_, cfg, logf = logf_] {
      if (auto err = wsl->SetDNS(cfg)) {
        logf("WSL SetDNS: %v", err);
      } else {
        logf("WSL SetDNS: success");
      }
    });
  }
  return {};
}

bool windowsManager::SupportsSplitDNS() { return nrptDB_ != nullptr; }

base::Result<std::vector<Addr>> windowsManager::getBasePrimaryResolver() {
  auto g = winapi::GUID::Parse(guid_);
  if (!g) return base::Unexpected(base::Errorf("invalid GUID %q", guid_));
  auto tun = winapi::ConvertInterfaceGuidToLuid(*g);
  if (!tun) return base::Unexpected(tun.error());
  auto adapters = winapi::GetAdaptersAddresses(winapi::AF_UNSPEC_WIN, 0);
  if (!adapters) return base::Unexpected(adapters.error());
  struct candidate {
    uint32_t ifindex, metric;
  };
  // The IPv4 interface table; without any IPv4 interface, the IPv6 one.
  std::vector<candidate> cands;
  for (uint32_t family : {uint32_t(winapi::AF_INET_WIN), uint32_t(winapi::AF_INET6_WIN)}) {
    bool any = false;
    for (const auto& a : *adapters) {
      auto row = winapi::GetIpInterfaceEntry(family, a.Luid);
      if (!row) {
        if (base::Is(row.error(), winapi::ErrNotFound)) continue;
        return base::Unexpected(row.error());
      }
      any = true;
      if (row->Connected && !(row->InterfaceLuid == *tun)) {
        cands.push_back({a.IfIndex, row->Metric});
      }
    }
    if (any) break;
  }
  std::stable_sort(cands.begin(), cands.end(),
                   [](const candidate& a, const candidate& b) { return a.metric < b.metric; });
  static const Addr placeholders[] = {base::netip::MustParseAddr("fec0:0:0:ffff::1"),
                                      base::netip::MustParseAddr("fec0:0:0:ffff::2"),
                                      base::netip::MustParseAddr("fec0:0:0:ffff::3")};
  for (const auto& c : cands) {
    auto servers = winapi::GetInterfaceDnsServers(c.ifindex);
    if (!servers) return base::Unexpected(servers.error());
    std::vector<Addr> out;
    for (Addr a : *servers) {
      a = a.Unmap();
      const Addr bare = a.WithZone("");
      if (std::find(std::begin(placeholders), std::end(placeholders), bare) !=
          std::end(placeholders))
        continue;
      out.push_back(a);
    }
    if (!out.empty()) return out;
  }
  return std::vector<Addr>{};
}

base::Result<OSConfig> windowsManager::GetBaseConfig() {
  auto servers = getBasePrimaryResolver();
  if (!servers) return base::Unexpected(servers.error());
  OSConfig cfg;
  cfg.Nameservers = std::move(*servers);
  return cfg;
}

base::Error windowsManager::Close() {
  {
    std::lock_guard lk(mu_);
    if (closing_) return {};
    closing_ = true;
  }
  if (auto un = std::exchange(unregisterPolicyChangeCb_, nullptr)) un();
  base::Error err = SetDNS(OSConfig{});
  if (nrptDB_) {
    nrptDB_->Close();
    nrptDB_.reset();
  }
  return err;
}

void CleanUp(types::logger::Logf logf, std::shared_ptr<net::netmon::Monitor> netMon,
             std::shared_ptr<util::eventbus::Bus> bus, std::shared_ptr<health::Tracker> health,
             std::string ifName) {
  auto oscfg = NewOSConfigurator(logf, health, bus, &util::syspolicy::policyclient::Get(), nullptr,
                                 std::move(ifName));
  if (!oscfg) {
    logf("creating dns cleanup: %v", oscfg.error());
    return;
  }
  auto dialer = std::make_shared<net::lkdial::Dialer>();
  dialer->Logf = logf;
  if (netMon) dialer->SetNetMon(netMon);
  if (bus) dialer->SetBus(bus);
  auto m = NewManager(logf, *oscfg, health, dialer, nullptr, nullptr, bus, "windows");
  // The manager logs what Down's restore returned ("dns down" lines come from its Close).
  m->Down();
}

}  // namespace net::dns
