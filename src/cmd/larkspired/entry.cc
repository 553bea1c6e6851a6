#include "cmd/larkspired/entry.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "cmd/larkspired/assembly.h"
#include "cmd/larkspired/flags.h"
#include "cmd/larkspired/proxies.h"
#include "cmd/larkspired/stdlog.h"
#include "cmd/larkspired/svchost.h"
#include "control/controlknobs/controlknobs.h"
#include "drive/driveimpl/launcher.h"
#include "drive/driveimpl/local.h"
#include "envknob/envknob.h"
#include "feature/acme/cert.h"
#include "feature/c2n/c2n.h"
#include "feature/hooks.h"
#include "feature/relayserver/relayserver.h"
#include "feature/remoteconfig/remoteconfig.h"
#include "feature/ruzodovu/ruzodovu.h"
#include "lkd/lkd.h"
#include "panel/bwext/bwext.h"
#include "paths/paths.h"
#include "proxymap/proxymap.h"
#include "types/logger/logger.h"
#include "util/osshare/osshare.h"
#include "util/syspolicy/syspolicy.h"
#include "util/usermetric/usermetric.h"
#include "vav/auditlog/auditlog.h"
#include "vav/desktop/sessions.h"
#include "version/version.h"
#include "wgengine/router/osrouter/osrouter.h"
#include "winapi/service.h"
#include "winapi/token.h"

namespace cmd::larkspired {
namespace {

// The subcommands known at program start.
[[maybe_unused]] const bool kSubcommandsRegistered = [] {
  auto& t = Subcommands();
  t["install-system-daemon"] = installSystemDaemonWindows;
  t["uninstall-system-daemon"] = uninstallSystemDaemonWindows;
  t["be-child"] = beChild;
  t["serve-zurovuvaz"] = serveDrive;
  return true;
}();

// The identity the drive's file server runs as for shares set by as (an account name, as
// "DOMAIN\user"); a share that names nobody has none, rather than the daemon's own.
base::Result<drive::driveimpl::Credentials> driveShareCredentials(const std::string& as) {
  if (as.empty()) return base::Unexpected(base::NewError("the share names no user"));
  auto account = winapi::LookupAccountName(as);
  std::optional<uid_t> uid = account ? winapi::UIDFromSID(account->first) : std::nullopt;
  if (!uid) return base::Unexpected(base::Errorf("no user for %q", as));
  auto tok = winapi::Token::ForUser(*uid);
  if (!tok) return base::Unexpected(tok.error());
  return drive::driveimpl::Credentials{tok->Uid(), tok->Gid(), tok->UnixGroups()};
}

// What the program registers before the entry point's checks. Hooks are filled here rather
// than by static initialisers, whose order between files is not fixed.
void registerAtStart() {
  // The outbound proxies' flags join the daemon's flag set; their listeners open before the
  // engine is built.
  feature::HookRegisterOutboundProxyFlags.Set([] {
    registerOutboundProxyFlags([](std::string_view name, std::string* v, std::string_view usage) {
      CommandLine().StringVar(v, std::string(name), "", std::string(usage));
    });
  });
  HookOutboundProxyListen.Set(outboundProxyListen);
  // The userspace network stack, made right after the engine.
  HookNewNetstack.Set(newNetstack);
  // --syspolicy-file as a device-scope policy source.
  feature::HookLoadJSONPolicyFile.Set([] {
    const std::string& path = args().syspolicyFile;
    if (path.empty()) return;
    if (base::Error err = util::syspolicy::LoadJSONPolicyFile("JSONFile", path)) {
      stdlog::Output(err.String());
    }
  });
  // The OS router behind router::New.
  wgengine::router::osrouter::Register();
  // The desktop-sessions extension (its registration is linked in by this reference).
  (void)desktop::Registered();
  // The peer-relay server extension, which runs while the preferences name its port.
  (void)feature::relayserver::Registered();
  // File sending: the received-file store, "/v0/put/" and the LocalAPI's file routes.
  (void)feature::ruzodovu::Registered();
  // The audit log, which gives the backend's audit-log function its queue.
  (void)auditlog::Registered();
  // Certificates for the node's own names, issued and renewed over ACME.
  (void)feature::acme::Registered();
  // Control-to-node pings and the remote LocalAPI.
  (void)feature::c2n::Registered();
  (void)feature::remoteconfig::Registered();
  // The drive: peers reach this node's shares through the remote file system, which proxies
  // to the file server child; the local view shows the peers' shares, its listings cached for
  // 10 seconds.
  HookSetDriveForRemote.Set([](lkd::System& sys, types::logger::Logf logf) {
    drive::driveimpl::FileServerLauncher::Options o;
    // Read now: once the child has dropped to a user, its own /proc entries are closed to it.
    std::error_code ec;
    o.Exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    o.Logf = logf;
    o.Resolve = driveShareCredentials;
    sys.Set(drive::driveimpl::NewLaunchingFileSystemForRemote(std::move(logf), std::move(o)));
  });
  HookConfigureDriveForLocal.Set([](wgengine::Config& conf, types::logger::Logf logf) {
    conf.DriveForLocal = std::any(drive::driveimpl::NewFileSystemForLocal(
        std::move(logf), std::make_shared<drive::driveimpl::compositedav::StatCache>(
                             10 * base::Second, base::RealClock(), logf)));
  });
  // The Panel extension "ostrel".
  (void)panel::bwext::Registered();
  // The records every System holds: control knobs, the proxy mapper and the user metrics
  // that the LocalAPI serves.
  lkd::Providers& p = lkd::SubsystemProviders();
  p.NewControlKnobs = [] { return std::make_shared<control::controlknobs::Knobs>(); };
  p.NewProxyMapper = [] { return std::make_shared<proxymap::Mapper>(); };
  p.NewUserMetricsRegistry = [] { return std::make_shared<util::usermetric::Registry>(); };
  // As a service, Group Policy locks wait until the service reports that it runs.
  if (isWindowsService()) restrictGroupPolicyLocks();
}

// The non-flag arguments as a bracketed list of quoted texts.
std::string quoteList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) s += (i ? " " : "") + base::Quote(v[i]);
  return s + "]";
}

}  // namespace

bool isWindowsService() {
  static const bool answer = winapi::IsWindowsService();
  return answer;
}

int Main(const std::vector<std::string>& cmdline) {
  registerAtStart();
  const std::vector<std::string> argv(cmdline.begin() + (cmdline.empty() ? 0 : 1), cmdline.end());
  // 1. Knob reads during program start are a programming error.
  envknob::PanicIfAnyEnvCheckedInInit();
  // 2. The environment file; its failure is reported by the role that starts.
  (void)envknob::ApplyDiskConfig();
  // 3–4. The flags, with --verbose defaulting to LK_LOG_VERBOSITY.
  RegisterFlags();

  // 5. A subcommand takes every argument after its name; no flag is parsed.
  if (!argv.empty()) {
    auto it = Subcommands().find(argv[0]);
    if (it != Subcommands().end()) {
      if (base::Error err = it->second(std::vector<std::string>(argv.begin() + 1, argv.end()))) {
        stdlog::SetDateTime(false);
        stdlog::Fatal(err.String());
      }
      return 0;
    }
  }

  // 6. The flags; only a child role's mode word may follow them.
  FlagSet& fs = CommandLine();
  fs.ParseOrExit(argv);
  Flags& a = args();
  const auto& rest = fs.Args();
  if (!rest.empty() && rest[0] != "/subproc" && rest[0] != "/firewall") {
    stdlog::Fatalf("larkspired does not take non-flag arguments: %s", quoteList(rest));
  }

  // 7. A parent that holds a pipe open: its end is our end.
  if (auto fd = envknob::LookupInt("LK_PARENT_DEATH_FD"); fd && *fd > 2) {
    std::thread([fd = int(*fd)] { dieOnPipeReadErrorOfFD(fd); }).detach();
  }

  // 8.
  if (a.printVersion) {
    std::string v = version::String();
    if (!v.ends_with('\n')) v += '\n';
    std::fputs(v.c_str(), stdout);
    return 0;
  }

  // 9–10.
  if (base::Error err = applyWindowsMode()) {
    stdlog::SetDateTime(false);
    stdlog::Fatal(err.String());
  }
  if (!a.birdSocket.empty()) {
    stdlog::SetDateTime(false);
    stdlog::Fatalf("--bird-socket is not supported on %s", "windows");
  }

  // 11.
  if (a.statepath.empty() && a.statedir.empty()) {
    a.statepath = paths::DefaultLarkspiredStateFile();
  }
  // 12.
  if (auto f = feature::HookLoadJSONPolicyFile.GetOk()) (*f)();
  // 13.
  {
    stdlog::SetDateTime(false);
    handleTPMFlags();
    stdlog::SetDateTime(true);
  }
  // 14.
  if (a.disableLogs) envknob::SetNoLogsNoSupport();

  // 15. The service host's children.
  if (beWindowsSubprocess(cmdline, startVAVServer)) return 0;

  // 16. The daemon itself.
  base::Error err = run();
  util::osshare::SetFileSharingEnabled(
      false, [](std::string_view, std::span<const types::logger::Arg>) {});
  if (err) stdlog::Fatal(err.String());
  return 0;
}

}  // namespace cmd::larkspired
