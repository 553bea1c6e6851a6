#include "net/dns/nrpt.h"

#include <algorithm>
#include <mutex>

#include "base/defer.h"
#include "base/strings.h"
#include "util/winutil/gp/gp.h"
#include "util/winutil/winutil.h"
#include "winapi/errors.h"
#include "winapi/guid.h"
#include "winapi/registry.h"

namespace net::dns {

namespace {

using winapi::HKEY;
using winapi::Key;

std::string localRuleKey(std::string_view id) {
  return std::string(kNRPTLocalBase) + "\\" + std::string(id);
}
std::string policyRuleKey(std::string_view id) {
  return std::string(kNRPTPolicyBase) + "\\" + std::string(id);
}

bool isMissing(const base::Error& err) { return base::Is(err, winapi::ErrFileNotFound); }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

std::string joinServers(const std::vector<std::string>& servers) {
  std::string out;
  for (size_t i = 0; i < servers.size(); i++) {
    if (i > 0) out += ';';
    out += servers[i];
  }
  return out;
}

}  // namespace

nrptRuleDatabase::nrptRuleDatabase(types::logger::Logf logf) : logf_(std::move(logf)) {}

nrptRuleDatabase::~nrptRuleDatabase() { Close(); }

std::unique_ptr<nrptRuleDatabase> newNRPTRuleDatabase(types::logger::Logf logf) {
  std::unique_ptr<nrptRuleDatabase> db(new nrptRuleDatabase(std::move(logf)));
  {
    std::lock_guard lk(db->mu_);
    db->loadRuleSubkeyNames();
  }
  db->detectWriteAsGP();
  db->watchForGPChanges();
  // Rules of an earlier run, found through the stored list, go now.
  db->DelAllRuleKeys();
  return db;
}

void nrptRuleDatabase::loadRuleSubkeyNames() {
  auto ids = util::winutil::GetRegStrings(kNRPTRuleIDsValue);
  if (ids) {
    ruleIDs_ = *ids;
  } else {
    ruleIDs_ = {std::string(kNRPTFirstRuleID)};
  }
}

void nrptRuleDatabase::watchForGPChanges() {
  auto w = util::winutil::gp::ChangeWatcher::New(util::winutil::gp::Scope::Machine, [this] {
    logf_("Received machine group policy change notification. Reconfiguring NRPT rule database.");
    detectWriteAsGP();
  });
  if (!w) return;
  std::lock_guard lk(mu_);
  watcher_ = std::move(*w);
}

void nrptRuleDatabase::detectWriteAsGP() {
  std::lock_guard lk(mu_);
  const bool was = writeAsGP_;
  auto base = Key::Open(HKEY::kLocalMachine, kNRPTPolicyBase, winapi::KEY_READ);
  if (!base) {
    if (!isMissing(base.error())) {
      logf_("Failed to open key %q with error: %v\n", kNRPTPolicyBase, base.error());
    }
    return;
  }
  auto names = base->ReadSubKeyNames();
  if (!names) {
    logf_("Failed to list subkeys under %q with error: %v\n", kNRPTPolicyBase, names.error());
    return;
  }
  std::vector<std::string> ours;
  for (const auto& id : ruleIDs_) ours.push_back(upper(id));
  bool foreign = false;
  for (const auto& n : *names) {
    if (std::find(ours.begin(), ours.end(), upper(n)) == ours.end()) foreign = true;
  }
  writeAsGP_ = foreign;
  logf_("nrptRuleDatabase using group policy: %v, was %v\n", writeAsGP_, was);
  if (watcher_ && writeAsGP_ != was) updateGroupPoliciesLocked(writeAsGP_);
}

void nrptRuleDatabase::updateGroupPoliciesLocked(bool writeAsGP) {
  base::Defer notify([this] { notifyPolicyChangedLocked(); });
  for (const auto& id : ruleIDs_) {
    if (writeAsGP) {
      if (auto err = copyNRPTRule(id)) {
        logf_("updateGroupPoliciesLocked: copyNRPTRule(%q) failed with error %v", id, err);
        return;
      }
    } else if (auto err = winapi::DeleteKey(HKEY::kLocalMachine, policyRuleKey(id));
               err && !isMissing(err)) {
      logf_("updateGroupPoliciesLocked: DeleteKey for rule %q failed with error %v", id, err);
      return;
    }
    isGPDirty_ = true;
  }
  if (writeAsGP) return;
  auto empty = isPolicyConfigSubkeyEmpty();
  if (!empty) {
    logf_("updateGroupPoliciesLocked: isPolicyConfigSubkeyEmpty error %v", empty.error());
    return;
  }
  if (*empty) {
    if (auto err = winapi::DeleteKey(HKEY::kLocalMachine, kNRPTPolicyBase)) {
      logf_("updateGroupPoliciesLocked DeleteKey error %v", err);
    }
    isGPDirty_ = true;
  } else {
    logf_("updateGroupPoliciesLocked: policy config subkey should be empty, but isn't!");
  }
}

base::Error copyNRPTRule(const std::string& id) {
  auto from = Key::Open(HKEY::kLocalMachine, localRuleKey(id), winapi::KEY_QUERY_VALUE);
  if (!from) return from.error();
  auto to = Key::Create(HKEY::kLocalMachine, policyRuleKey(id), winapi::KEY_WRITE);
  if (!to) return to.error();
  auto v = readNRPTValues(*from);
  if (!v) return v.error();
  return writeNRPTValues(*to, v->servers, v->domains);
}

base::Result<nrptValues> readNRPTValues(const Key& k) {
  nrptValues v;
  auto doms = k.GetStringsValue("Name");
  if (!doms) return base::Unexpected(doms.error());
  v.domains = std::move(*doms);
  auto servers = k.GetStringValue("GenericDNSServers");
  if (!servers) return base::Unexpected(servers.error());
  v.servers = std::move(*servers);
  return v;
}

base::Error writeNRPTValues(const Key& k, const std::string& servers,
                            const std::vector<std::string>& doms) {
  if (auto err = k.SetDWordValue("Version", 1)) return err;
  if (auto err = k.SetStringsValue("Name", doms)) return err;
  if (auto err = k.SetStringValue("GenericDNSServers", servers)) return err;
  return k.SetDWordValue("ConfigOptions", 8);
}

base::Error nrptRuleDatabase::WriteSplitDNSConfig(const std::vector<std::string>& servers,
                                                  const std::vector<std::string>& domains) {
  std::lock_guard lk(mu_);
  loadRuleSubkeyNames();
  const size_t n = (domains.size() + kNRPTMaxDomainsPerRule - 1) / kNRPTMaxDomainsPerRule;
  while (ruleIDs_.size() < n) ruleIDs_.push_back(winapi::NewGUID().String());
  if (ruleIDs_.size() > n) {
    // Failures are logged by delRuleKeys; the stored list below still names what is left.
    delRuleKeys(std::vector<std::string>(ruleIDs_.begin() + ptrdiff_t(n), ruleIDs_.end()));
  }
  if (n == 0) {
    if (auto err = util::winutil::DeleteRegValue(kNRPTRuleIDsValue)) return err;
    ruleIDs_.clear();
    return {};
  }
  ruleIDs_.resize(n);
  if (auto err = util::winutil::SetRegStrings(kNRPTRuleIDsValue, ruleIDs_)) return err;
  std::vector<std::string> texts;
  texts.reserve(domains.size());
  for (const auto& d : domains) {
    std::string_view s = d;
    if (s.size() > 1 && s.back() == '.') s.remove_suffix(1);
    texts.push_back(s == "." ? "." : "." + std::string(s));
  }
  for (size_t i = 0; i < n; i++) {
    const size_t at = i * kNRPTMaxDomainsPerRule;
    const size_t end = std::min(texts.size(), at + kNRPTMaxDomainsPerRule);
    std::vector<std::string> chunk(texts.begin() + ptrdiff_t(at), texts.begin() + ptrdiff_t(end));
    if (auto err = writeNRPTRule(ruleIDs_[i], servers, chunk)) return err;
  }
  return {};
}

base::Error nrptRuleDatabase::writeNRPTRule(const std::string& id,
                                            const std::vector<std::string>& servers,
                                            const std::vector<std::string>& doms) {
  std::vector<std::string> paths = {localRuleKey(id)};
  if (writeAsGP_) paths.push_back(policyRuleKey(id));
  std::vector<Key> keys;
  for (const auto& p : paths) {
    auto k = Key::Create(HKEY::kLocalMachine, p, winapi::KEY_SET_VALUE);
    if (!k) return base::Errorf("opening %q: %w", p, k.error());
    keys.push_back(std::move(*k));
  }
  const std::string joined = joinServers(servers);
  for (const auto& k : keys) {
    if (auto err = writeNRPTValues(k, joined, doms)) return err;
  }
  isGPDirty_ = writeAsGP_;
  return {};
}

base::Error nrptRuleDatabase::DelAllRuleKeys() {
  std::lock_guard lk(mu_);
  if (auto err = delRuleKeys(ruleIDs_)) return err;
  if (auto err = util::winutil::DeleteRegValue(kNRPTRuleIDsValue)) {
    logf_("Error deleting registry value %q: %v", kNRPTRuleIDsValue, err);
    return err;
  }
  ruleIDs_.clear();
  return {};
}

base::Error nrptRuleDatabase::delRuleKeys(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    const std::string local = localRuleKey(id);
    if (auto err = winapi::DeleteKey(HKEY::kLocalMachine, local); err && !isMissing(err)) {
      logf_("Error deleting NRPT rule key %q: %v", local, err);
      return err;
    }
    const std::string policy = policyRuleKey(id);
    auto err = winapi::DeleteKey(HKEY::kLocalMachine, policy);
    if (err && !isMissing(err)) {
      logf_("Error deleting NRPT rule key %q: %v", policy, err);
      return err;
    }
    if (!err) isGPDirty_ = true;
  }
  if (!isGPDirty_) return {};
  auto empty = isPolicyConfigSubkeyEmpty();
  if (!empty) return empty.error();
  if (*empty) return winapi::DeleteKey(HKEY::kLocalMachine, kNRPTPolicyBase);
  return {};
}

base::Result<bool> isPolicyConfigSubkeyEmpty() {
  auto k = Key::Open(HKEY::kLocalMachine, kNRPTPolicyBase, winapi::KEY_READ);
  if (!k) {
    if (isMissing(k.error())) return false;
    return base::Unexpected(k.error());
  }
  auto subs = k->ReadSubKeyNames();
  if (!subs) return base::Unexpected(subs.error());
  auto vals = k->ReadValueNames();
  if (!vals) return base::Unexpected(vals.error());
  if (!subs->empty()) return false;
  if (vals->empty()) return true;
  if (vals->size() != 1 || !(*vals)[0].empty()) return false;
  // The default value counts as nothing only while it holds no data.
  auto v = k->GetValue("");
  if (!v) return base::Unexpected(v.error());
  return std::all_of(v->data.begin(), v->data.end(), [](uint8_t b) { return b == 0; });
}

void nrptRuleDatabase::NotifyPolicyChanged() {
  std::lock_guard lk(mu_);
  notifyPolicyChangedLocked();
}

void nrptRuleDatabase::notifyPolicyChangedLocked() {
  if (!isGPDirty_) return;
  logf_("Calling NotifyMachinePolicyChange");
  if (auto err = util::winutil::gp::NotifyMachinePolicyChange()) {
    logf_("NotifyMachinePolicyChange failed: %v", err);
    return;
  }
  isGPDirty_ = false;
}

base::Error nrptRuleDatabase::Close() {
  std::unique_ptr<util::winutil::gp::ChangeWatcher> w;
  {
    std::lock_guard lk(mu_);
    w = std::move(watcher_);
  }
  // Closing waits for a running callback, which takes mu_.
  return w ? w->Close() : base::Error();
}

std::vector<std::string> nrptRuleDatabase::RuleIDsForTest() {
  std::lock_guard lk(mu_);
  return ruleIDs_;
}

bool nrptRuleDatabase::WriteAsGPForTest() {
  std::lock_guard lk(mu_);
  return writeAsGP_;
}

}  // namespace net::dns
