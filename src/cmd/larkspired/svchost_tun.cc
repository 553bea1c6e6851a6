// TUN creation with retries, the TUN driver's removal, and the session-unlock DNS flush.
#include <time.h>

#include <filesystem>

#include "base/format.h"
#include "cmd/larkspired/stdlog.h"
#include "cmd/larkspired/svchost.h"
#include "envknob/envknob.h"
#include "net/dns/manager.h"
#include "net/lktun/lktun.h"
#include "util/backoff/backoff.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "util/winutil/svcstate.h"
#include "winapi/errors.h"
#include "winapi/library.h"
#include "winapi/process.h"
#include "winapi/wintun.h"
#include "wireguard/tun/tun.h"

namespace cmd::larkspired {
namespace {

constexpr std::string_view kWintunVersion = "0.14.1";
// The system error of a device that is not available yet.
constexpr uint32_t kErrorDeviceNotAvailable = 4319;

// Where the driver package of kWintunVersion can be downloaded; a setting.
std::string wintunDownloadURL() {
  std::string url = envknob::String("LK_WINTUN_DOWNLOAD_URL");
  if (!url.empty()) return url;
  return base::Sprintf("https://www.wintun.net/builds/wintun-%s.zip", kWintunVersion);
}

bool hasErrno(const base::Error& err, uint32_t code) { return winapi::ErrnoOf(err) == code; }

}  // namespace

base::Result<std::pair<std::unique_ptr<wireguard::tun::Device>, std::string>>
lktunNewWithWindowsRetries(types::logger::Logf logf, const std::string& name) {
  const base::Duration span(5 * 60 * base::Second);
  util::backoff::Backoff bo("lktunNew", logf, base::Duration(10 * base::Second));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), span);
  base::Error last;
  for (;;) {
    auto dev = net::lktun::New(logf, name);
    if (dev) {
      cancel();
      return dev;
    }
    last = dev.error();
    // The driver library loads with the TUN device; without it no retry can help.
    base::Error missing = last;
    if (!hasErrno(missing, winapi::ERROR_MOD_NOT_FOUND)) {
      auto lib = winapi::LoadLibraryEx(fullyQualifiedWintunPath(logf));
      missing = lib ? nullptr : lib.error();
    }
    if (hasErrno(missing, winapi::ERROR_MOD_NOT_FOUND)) {
      cancel();
      return base::Unexpected(base::Errorf(
          "creating TUN device %q requires wintun.dll (%s) at %s or in System32, downloadable "
          "from %s, or use --tun=userspace-networking: %w",
          name, kWintunVersion, fullyQualifiedWintunPath(logf), wintunDownloadURL(), missing));
    }
    logf("lktun.New(%q): %v", name, last);
    if (hasErrno(last, kErrorDeviceNotAvailable) ||
        windowsUptime() < base::Duration(10 * 60 * base::Second)) {
      util::winutil::LogSvcState(logf, "NetSetupSvc");
    }
    bo.BackOff(ctx, last);
    if (ctx.Err()) break;
  }
  cancel();
  return base::Unexpected(
      base::Errorf("creating TUN device %q: gave up after %v; last error: %w", name, span, last));
}

void uninstallWinTun(types::logger::Logf logf) {
  if (auto lib = winapi::LoadLibraryEx(fullyQualifiedWintunPath(logf)); !lib) {
    logf("Cannot load wintun.dll for uninstall: %v", lib.error());
    return;
  }
  logf("Removing wintun driver...");
  base::Error err = winapi::wintun::DeleteDriver();
  logf("Uninstall: %v", err);
}

std::string fullyQualifiedWintunPath(types::logger::Logf logf) {
  auto exe = winapi::ExecutablePath();
  if (!exe) {
    logf("ProcessImageName failed: %v", exe.error());
    return "wintun.dll";
  }
  return (std::filesystem::path(*exe).parent_path() / "wintun.dll").string();
}

base::Duration windowsUptime() {
  struct timespec ts {};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  // The tick count has millisecond resolution.
  return base::Duration((int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000) * base::Millisecond);
}

void handleSessionChange(const winapi::ChangeRequest& r) {
  if (r.cmd != winapi::SERVICE_CONTROL_SESSIONCHANGE ||
      r.event_type != winapi::WTS_SESSION_UNLOCK) {
    return;
  }
  auto [flush, _] = util::syspolicy::policyclient::Get().GetBoolean(
      util::syspolicy::pkey::FlushDNSOnSessionUnlock, false);
  if (!flush) return;
  stdlog::Logf()("Received WTS_SESSION_UNLOCK event, initiating DNS flush.");
  // The flush is one coalesced background operation for the whole process.
  net::dns::FlushOSCache();
}

}  // namespace cmd::larkspired
