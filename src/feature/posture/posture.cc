#include "feature/posture/posture.h"

#include "base/http/handler.h"
#include "base/json/json.h"
#include "feature/feature.h"
#include "larkcfg/services.h"
#include "posture/posture.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/ptype/ptype.h"
#include "vav/ipnlocal/c2n.h"

namespace feature::posture {

const health::Warnable* const postureCheckingSerialCollectionFailed =
    health::Register(new health::Warnable{
        .Code = "posture-checking-serial-collection-failed",
        .Title = "Device Posture: serial number collection failed",
        .Text =
            [](const health::Args& args) {
              auto it = args.find(health::ArgError);
              return base::Sprintf(
                  "Could not collect device serial numbers for posture checking. (%v)",
                  it == args.end() ? std::string() : it->second);
            },
        .Severity = health::kSeverityMedium,
    });

Collectors SystemCollectors() {
  return {.SerialNumbers = ::posture::GetSerialNumbers,
          .HardwareAddrs = ::posture::GetHardwareAddrs};
}

extension::extension(types::logger::Logf logf, Collectors c)
    : logf_(types::logger::WithPrefix(std::move(logf), "posture: ")), c_(std::move(c)) {
  lastKnownHardwareAddrs_.Store(std::make_shared<const std::vector<std::string>>());
}

std::pair<std::vector<std::string>, base::Error> extension::getHardwareAddrs() {
  auto [addrs, err] = c_.HardwareAddrs();
  if (err) return {{}, err};
  if (!addrs.empty()) {
    lastKnownHardwareAddrs_.Store(std::make_shared<const std::vector<std::string>>(addrs));
    return {std::move(addrs), nullptr};
  }
  logf_("getHardwareAddrs: got empty list of hwaddrs, returning previous list");
  return {*lastKnownHardwareAddrs_.Load(), nullptr};
}

namespace detail {

void serveIdentity(extension& e, util::syspolicy::policyclient::Client& polc, health::Tracker* ht,
                   bool userPostureChecking, base::http::ResponseWriter& w,
                   base::http::Request& r) {
  using util::syspolicy::ptype::PreferenceOption;
  const types::logger::Logf& logf = e.logf();
  logf("c2n: %s %s received", r.Method, r.URL.String());

  auto [opt, perr] = polc.GetPreferenceOption(util::syspolicy::pkey::PostureChecking,
                                              PreferenceOption::UserDecides());
  if (perr) {
    logf(
        "c2n: failed to read PostureChecking from syspolicy, returning default from CLI: %v; "
        "got error: %s",
        userPostureChecking, perr);
  }

  larkcfg::C2NPostureIdentityResponse res;
  if (!opt.ShouldEnable(userPostureChecking)) {
    res.PostureDisabled = true;
  } else {
    base::Result<std::vector<std::string>> sns = e.getSerialNumbers();
    if (!sns) {
      logf("c2n: GetSerialNumbers returned error: %v", sns.error());
      if (ht != nullptr) {
        ht->SetUnhealthy(postureCheckingSerialCollectionFailed,
                         health::Args{{health::ArgError, sns.error().String()}});
      }
    } else {
      res.SerialNumbers = std::move(*sns);
      if (ht != nullptr) ht->SetHealthy(postureCheckingSerialCollectionFailed);
    }
    if (r.URL.Query().Get("hwaddrs") == "true") {
      auto [addrs, herr] = e.getHardwareAddrs();
      if (herr) {
        logf("c2n: GetHardwareAddrs returned error: %v", herr);
      } else {
        res.IfaceHardwareAddrs = std::move(addrs);
      }
    }
  }
  logf("c2n: posture identity disabled=%v reported %d serials %d hwaddrs", res.PostureDisabled,
       res.SerialNumbers.size(), res.IfaceHardwareAddrs.size());

  base::Result<std::string> js = base::json::Marshal(res);
  if (!js) {
    base::http::Error(w, js.error().String(), 500);
    return;
  }
  *js += '\n';
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.WriteString(*js);
}

}  // namespace detail

void handleC2NPostureIdentityGet(ipnlocal::LocalBackend& b, base::http::ResponseWriter& w,
                                 base::http::Request& r) {
  auto e = b.GetExt<extension>();
  if (!e) {
    base::http::Error(w, "posture extension not available", 500);
    return;
  }
  detail::serveIdentity(*e, b.PolicyClient(), b.HealthTracker(), b.Prefs().PostureChecking(), w, r);
}

namespace {

const bool kInit = [] {
  if (!feature::Register("posture")) return false;
  ipnext::RegisterExtension(
      "posture",
      [](types::logger::Logf logf,
         ipnext::SafeBackend&) -> base::Result<std::shared_ptr<ipnext::Extension>> {
        return std::make_shared<extension>(std::move(logf));
      });
  ipnlocal::RegisterC2N("GET /posture/identity", handleC2NPostureIdentityGet);
  return true;
}();

}  // namespace

}  // namespace feature::posture
