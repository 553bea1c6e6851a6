// The Windows DNS configurator: NRPT rules, the tunnel interface's TCP/IP registry values, the
// managed hosts-file section, and re-registration and cache flush after every change.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/sync.h"
#include "net/dns/config.h"
#include "net/dns/nrpt.h"
#include "net/dns/wsl.h"
#include "types/logger/logger.h"

namespace control::controlknobs {
struct Knobs;
}
namespace health {
class Tracker;
}
namespace net::netmon {
class Monitor;
}
namespace util::eventbus {
class Bus;
}
namespace util::syspolicy::policyclient {
class Client;
class PolicyChange;
}  // namespace util::syspolicy::policyclient
namespace util::coalescedop {
class CoalescedOp;
}

namespace net::dns {

// HKLM key prefixes of the tunnel interface's values; the braced GUID follows directly.
inline constexpr std::string_view kTcpipInterfacesPrefix =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
inline constexpr std::string_view kTcpip6InterfacesPrefix =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\";
inline constexpr std::string_view kNetBTInterfacesPrefix =
    "SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_";
inline constexpr std::string_view kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

inline constexpr std::string_view kHostsSectionStart = "# BrackwoodHostsSectionStart";
inline constexpr std::string_view kHostsSectionEnd = "# BrackwoodHostsSectionEnd";

class windowsManager final : public OSConfigurator {
 public:
  ~windowsManager() override;
  base::Error SetDNS(const OSConfig& cfg) override;
  bool SupportsSplitDNS() override;
  base::Result<OSConfig> GetBaseConfig() override;
  base::Error Close() override;

 private:
  friend base::Result<std::shared_ptr<OSConfigurator>> NewOSConfigurator(
      types::logger::Logf, std::shared_ptr<health::Tracker>, std::shared_ptr<util::eventbus::Bus>,
      util::syspolicy::policyclient::Client*, control::controlknobs::Knobs*, std::string);
  windowsManager() = default;

  bool disableHostsFileUpdates() const;
  bool disableLocalDNSOverrideViaNRPT() const;
  void disableNetBIOS();
  base::Error checkInterfaces();
  base::Error muteKeyNotFoundIfClosing(base::Error err);
  base::Error setSplitDNS(const std::vector<base::netip::Addr>& resolvers,
                          const std::vector<std::string>& domains);
  base::Error setPrimaryDNS(const std::vector<base::netip::Addr>& resolvers,
                            const std::vector<std::string>& domains);
  base::Error setHosts(const std::vector<HostEntry>& hosts);
  base::Error setSingleDWORD(std::string_view prefix, std::string_view name, uint32_t v);
  void reconfigureDNSRegistration();
  base::Error configureDNSRegistration(bool enabled);
  base::Result<std::vector<base::netip::Addr>> getBasePrimaryResolver();
  void sysPolicyChanged(const util::syspolicy::policyclient::PolicyChange& change);

  types::logger::Logf logf_;
  std::string guid_;
  control::controlknobs::Knobs* knobs_ = nullptr;
  std::shared_ptr<nrptRuleDatabase> nrptDB_;
  std::shared_ptr<wslManager> wslManager_;
  util::syspolicy::policyclient::Client* polc_ = nullptr;
  bool doV4_ = false;
  bool doV6_ = false;
  bool doNetBIOS_ = false;
  std::function<void()> unregisterPolicyChangeCb_;
  base::Mutex mu_;
  bool closing_ = false;  // guarded by mu_
};

// The configurator for the tunnel interface whose braced GUID text is guid. The bus is not used;
// knobs may be null (all off); polc must not be null.
base::Result<std::shared_ptr<OSConfigurator>> NewOSConfigurator(
    types::logger::Logf logf, std::shared_ptr<health::Tracker> health,
    std::shared_ptr<util::eventbus::Bus> bus, util::syspolicy::policyclient::Client* polc,
    control::controlknobs::Knobs* knobs, std::string guid);

// Undoes the OS DNS settings an earlier run left on the tunnel interface ifName.
void CleanUp(types::logger::Logf logf, std::shared_ptr<net::netmon::Monitor> netMon,
             std::shared_ptr<util::eventbus::Bus> bus, std::shared_ptr<health::Tracker> health,
             std::string ifName);

// The hosts file content with the managed section holding entries, or none when the section
// already says the same.
base::Result<std::optional<std::string>> setLarkspireHosts(types::logger::Logf logf,
                                                           std::string_view content,
                                                           const std::vector<HostEntry>& entries);

// Whether the system has the NRPT (CurrentMajorVersionNumber is readable).
bool isWindows10OrBetter();

// Points the configurator at another hosts file (tests); "" restores the system's. Returns the
// previous override.
std::string SetHostsFileForTest(std::string path);

}  // namespace net::dns
