// The NRPT rule database: the rules that send the mesh's DNS suffixes (or every name) to the
// mesh resolver, kept under the DNS client's local NRPT key and, while Group Policy manages NRPT
// on the machine, under the policy NRPT key as well.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/sync.h"
#include "types/logger/logger.h"

namespace util::winutil::gp {
class ChangeWatcher;
}
namespace winapi {
class Key;
}

namespace net::dns {

// HKLM paths of the two NRPT bases and the first rule's fixed ID.
inline constexpr std::string_view kNRPTLocalBase =
    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
inline constexpr std::string_view kNRPTPolicyBase =
    "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";
inline constexpr std::string_view kNRPTFirstRuleID = "{2c7d9e14-3b8a-4f61-a0d5-6e9b1f4c8d27}";
// The value of "SOFTWARE\Brackwood" that lists the rules in use.
inline constexpr std::string_view kNRPTRuleIDsValue = "NRPTRuleIDs";
// Domains a rule holds at most.
inline constexpr size_t kNRPTMaxDomainsPerRule = 50;

class nrptRuleDatabase {
 public:
  ~nrptRuleDatabase();
  nrptRuleDatabase(const nrptRuleDatabase&) = delete;
  nrptRuleDatabase& operator=(const nrptRuleDatabase&) = delete;

  // Makes the rules send exactly domains (fully qualified; "." for every name) to servers.
  base::Error WriteSplitDNSConfig(const std::vector<std::string>& servers,
                                  const std::vector<std::string>& domains);
  // Removes every rule and the stored rule list.
  base::Error DelAllRuleKeys();
  // Sends the machine policy change notification that writes under the policy base owe.
  void NotifyPolicyChanged();
  // Stops following Group Policy changes.
  base::Error Close();

  // For tests.
  std::vector<std::string> RuleIDsForTest();
  bool WriteAsGPForTest();

 private:
  friend std::unique_ptr<nrptRuleDatabase> newNRPTRuleDatabase(types::logger::Logf logf);
  explicit nrptRuleDatabase(types::logger::Logf logf);

  void loadRuleSubkeyNames();
  void detectWriteAsGP();
  void watchForGPChanges();
  base::Error delRuleKeys(const std::vector<std::string>& ids);
  void updateGroupPoliciesLocked(bool writeAsGP);
  void notifyPolicyChangedLocked();
  base::Error writeNRPTRule(const std::string& id, const std::vector<std::string>& servers,
                            const std::vector<std::string>& doms);

  types::logger::Logf logf_;
  std::unique_ptr<util::winutil::gp::ChangeWatcher> watcher_;
  base::Mutex mu_;
  std::vector<std::string> ruleIDs_;  // guarded by mu_
  bool isGPDirty_ = false;            // guarded by mu_
  bool writeAsGP_ = false;            // guarded by mu_
};

// The database; it removes the rules an earlier run left. Problems are logged, never fatal.
std::unique_ptr<nrptRuleDatabase> newNRPTRuleDatabase(types::logger::Logf logf);

// Whether the policy base holds nothing: no subkeys and no values but an empty default one. A
// missing base is not empty.
base::Result<bool> isPolicyConfigSubkeyEmpty();
// Copies the local rule id to the policy base.
base::Error copyNRPTRule(const std::string& id);
// The servers text and the domains of an open rule key.
struct nrptValues {
  std::string servers;
  std::vector<std::string> domains;
};
base::Result<nrptValues> readNRPTValues(const winapi::Key& k);
base::Error writeNRPTValues(const winapi::Key& k, const std::string& servers,
                            const std::vector<std::string>& doms);

}  // namespace net::dns
