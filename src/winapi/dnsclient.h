// The DNS Client service, standing on systemd-resolved over D-Bus (sd-bus, on the system bus
// that DBUS_SYSTEM_BUS_ADDRESS names, else the default one).
//
//   Windows                                  here
//   Tcpip and Tcpip6 interface values        SetLinkDNS on the link that carries the interface's
//   (NameServer, SearchList)                 GUID; SearchList as search domains
//   NRPT rules (policy base over local)      each suffix ".x" as the routing domain "~x", "." as
//                                            "~." with SetLinkDefaultRoute; the rule's servers
//                                            join the link's DNS servers
//   nothing left for an interface            RevertLink
//   DnsFlushResolverCache                    FlushCaches
//   CurrentMajorVersionNumber                present only while resolved answers on the bus:
//                                            without it the machine has no NRPT
//   an adapter's DNS server list             resolved's Link.DNS of that link, else the name
//                                            servers of the saved resolv.conf
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"

namespace winapi {

// The service: it watches the interface keys and both NRPT bases and applies them after every
// change. One runs per process (the daemon starts it before its DNS configurator).
class DnsClientService {
 public:
  using LogFn = std::function<void(const std::string&)>;
  // Probes resolved (setting or removing CurrentMajorVersionNumber), applies the registry state
  // once and starts watching. Needs write access to HKLM.
  static base::Result<std::unique_ptr<DnsClientService>> Start(LogFn log);
  ~DnsClientService();
  DnsClientService(const DnsClientService&) = delete;
  DnsClientService& operator=(const DnsClientService&) = delete;

  // Applies the registry state now (the watcher does this after each change).
  base::Error Apply();
  // Stops watching; what was applied stays.
  void Stop();
  // How many times the registry state was applied (tests wait on it).
  uint64_t Applied() const;

  struct Impl;

 private:
  explicit DnsClientService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether systemd-resolved answers on the system bus.
bool ResolvedAnswers();
// DnsFlushResolverCache: resolved's FlushCaches.
base::Error FlushResolverCache();
// The DNS servers of the link ifindex, in order.
base::Result<std::vector<base::netip::Addr>> GetInterfaceDnsServers(uint32_t ifindex);

// Where interface name servers and search domains go while resolved is absent: the resolv.conf
// writer installs itself here. Without one they are not applied.
using ResolvConfSink = std::function<base::Error(const std::vector<base::netip::Addr>& servers,
                                                 const std::vector<std::string>& search)>;
void SetResolvConfSink(ResolvConfSink sink);

// The files the base name servers are read from while resolved is absent (tests point them
// elsewhere): the saved file first, then the live one. Both "": the machine's own, below
// UnixRoot().
void SetResolvConfPathsForTest(std::string saved, std::string live);

}  // namespace winapi
