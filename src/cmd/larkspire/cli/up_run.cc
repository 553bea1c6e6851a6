// The run of up and login: start or edit, then follow the VAV bus until the backend runs,
// printing sign-in and approval links (optionally as QR codes) or JSON objects.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/json/json.h"
#include "client/local/connect_error.h"
#include "cmd/larkspire/cli/sigwatch.h"
#include "cmd/larkspire/cli/up.h"
#include "util/qrcodes/qrcodes.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vav/notify.h"

namespace cmd::larkspire::cli {

// What up --json prints; empty fields are left out.
struct upOutputJSON {
  std::string AuthURL;
  std::string QR;
  std::string BackendState;
  std::string Error;
  LK_RECORD(upOutputJSON, LK_FIELD(AuthURL, ",omitempty"), LK_FIELD(QR, ",omitempty"),
            LK_FIELD(BackendState, ",omitempty"), LK_FIELD(Error, ",omitempty"));
};

namespace {

// runUp joins the non-flag arguments with single spaces inside brackets and compares the result
// with this text, so order, spacing and case all count.
constexpr std::string_view kEgg = "[up down down left right left right b a]";

// Process-wide, so it outlives the run that set it. runUp clears it on entry and sets it after a
// successful Start or EditPrefs.
std::atomic<bool> handedToDaemon{false};

// An empty errMsg leaves the Error key out of the object. A marshalling failure goes to standard
// error, which keeps standard output free of anything but JSON.
void printUpDoneJSON(vav::State state, const std::string& errMsg) {
  upOutputJSON js;
  js.BackendState = vav::String(state);
  js.Error = errMsg;
  auto out = base::json::MarshalIndent(js, "", "  ");
  if (!out) {
    ProcessStderr().WriteString(
        base::Sprintf("printUpDoneJSON marshalling error: %v\n", out.error()));
    return;
  }
  Stdout->WriteString(*out + "\n");
}

// The device-approval notice; lastLink is the last printed link, updated when this prints.
void printDeviceApprovalInfo(bool json, const vav::Prefs& prefs, std::string& lastLink) {
  // JSON mode returns before lastLink is looked at, so a repeated NeedsMachineAuth notification
  // prints its object again.
  if (json) {
    printUpDoneJSON(vav::State::NeedsMachineAuth, "");
    return;
  }
  const std::string url = prefs.AdminPageURL(util::syspolicy::policyclient::Get());
  // The bus can report the same state more than once; an unchanged link is printed once. The
  // caller keeps sign-in links in the same variable, so a sign-in link shown in between lets the
  // approval link appear again.
  if (url == lastLink) return;
  lastLink = url;
  Stderr->WriteString(
      base::Sprintf("\nTo approve your machine, visit (as admin):\n\n\t%s\n\n", url));
}

}  // namespace

void warnOnAdvertiseRoutes(const base::Context& ctx, const vav::Prefs& p) {
  // IP forwarding matters only to a node that offers routes or acts as a connector. For other
  // nodes the daemon is not asked. A failed check prints a warning and never stops the run.
  if ((!p.AdvertiseRoutes || p.AdvertiseRoutes->empty()) && !p.AppConnector.Advertise) return;
  if (base::Error err = localClient().CheckIPForwarding(ctx))
    Stdout->WriteString(base::Sprintf("Warning: %v\n", err));
}

// Matching is by substring, and only the update notice ignores case: "Update Available: 2" passes,
// while "larkspire ssh enabled, but " does not.
bool upWorthyWarning(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s.find("Larkspire SSH enabled, but ") != std::string_view::npos ||
         s.find("Some peers are advertising routes but --accept-routes is false") !=
             std::string_view::npos ||
         s.find(
             "this node is locked out; it will not have connectivity until it is signed. For "
             "more info, see ") != std::string_view::npos ||
         s.find(
             "Larknet Lock state is only being stored in-memory. Set --statedir to store state "
             "on disk, which is more secure. See ") != std::string_view::npos ||
         lower.find("update available: ") != std::string::npos;
}

void checkUpWarnings(const base::Context& ctx) {
  auto st = localClient().StatusWithoutPeers(ctx);
  // The request has already succeeded when this runs, so a failed status query is dropped instead
  // of turning the run into an error.
  if (!st) return;
  std::vector<std::string> warn;
  if (st->Health)
    for (const auto& h : *st->Health)
      if (upWorthyWarning(h)) warn.push_back(h);
  if (warn.empty()) return;
  if (warn.size() == 1) {
    Stdout->WriteString(warn[0] + "\n");
    return;
  }
  std::string out = "# Health check warnings:\n";
  for (const auto& w : warn) out += base::Sprintf("#     - %s\n", w);
  Stdout->WriteString(out);
}

bool upHandedToDaemon() { return handedToDaemon.load(); }

base::Error runUp(const base::Context& ctx, std::string_view cmd,
                  const std::vector<std::string>& args, upArgsT upArgs) {
  handedToDaemon = false;
  bool egg = false;
  if (!args.empty()) {
    // Two renderings of the same words: list is compared with kEgg, quoted goes into the error.
    // The arguments a and "b c" give [a b c] and ["a" "b c"], so only the second shows where a
    // word ends.
    std::string list = "[", quoted = "[";
    for (size_t i = 0; i < args.size(); i++) {
      list += (i ? " " : "") + args[i];
      quoted += (i ? " " : "") + base::Sprintf("%q", args[i]);
    }
    list += "]";
    quoted += "]";
    if (list != kEgg) fatalf("too many non-flag arguments: %s", quoted);
    egg = true;
  }
  client::local::Client& lc = localClient();
  auto st = lc.Status(ctx);
  if (!st) return client::local::fixLarkspiredConnectErrorImpl(st.error());
  const std::string goos = effectiveGOOS();
  auto prefs = prefsFromUpArgs([](const std::string& w) { warnf("%s", w); }, *st, goos, upArgs);
  // The record is dereferenced right below, so this relies on fatalf not returning. Bad flag
  // values end the run here, before any request that changes the daemon.
  if (!prefs) fatalf("%s", prefs.error());
  warnOnAdvertiseRoutes(ctx, *prefs);
  auto curPrefs = lc.GetPrefs(ctx);
  if (!curPrefs) return curPrefs.error();
  // up keeps the current profile's name, since its record would otherwise carry whatever the flags
  // left in that field. For login the name from the flags stands.
  if (cmd == "up") prefs->ProfileName = curPrefs->ProfileName;

  upCheckEnv env;
  env.goos = goos;
  // getenv gives null for an unset variable, and a std::string must not be built from null; user
  // then stays empty.
  if (const char* u = std::getenv("USER")) env.user = u;
  env.flagSet = upFlagSet();
  env.upArgs = upArgs;
  env.backendState = st->BackendState;
  // The exit node may be stored as an address or only as a node ID. An ID is turned into the first
  // address of the matching peer; with no such peer, or a peer without addresses, curExitNodeIP
  // stays invalid.
  if (curPrefs->ExitNodeIP.IsValid()) {
    env.curExitNodeIP = curPrefs->ExitNodeIP;
  } else if (!curPrefs->ExitNodeID.IsZero() && st->Peer) {
    for (const auto& [k, ps] : *st->Peer) {
      if (ps && ps->ID == curPrefs->ExitNodeID) {
        if (ps->LarkspireIPs && !ps->LarkspireIPs->empty())
          env.curExitNodeIP = ps->LarkspireIPs->front();
        break;
      }
    }
  }

  auto decided = updatePrefs(*prefs, *curPrefs, env);
  if (!decided) fatalf("%s", decided.error());
  // A partial edit returns as soon as the daemon accepts it. It opens no bus watch, prints no
  // links and does not wait for the Running state, so --timeout has no effect here.
  if (decided->justEditMP) {
    decided->justEditMP->EggSet = egg;
    auto edited = lc.EditPrefs(ctx, *decided->justEditMP);
    if (!edited) return edited.error();
    handedToDaemon = true;
    checkUpWarnings(ctx);
    return nullptr;
  }

  auto [watchCtx, cancelWatch] = base::WithCancel(ctx);
  base::Error result;
  {
    signalWatch signals(watchCtx, cancelWatch);
    // The watch must be open before Start or EditPrefs below, or notifications caused by the
    // request could pass before anyone listens.
    auto watcher = lc.WatchVAVBus(watchCtx, vav::NotifyWatchOpt{});
    if (!watcher) {
      cancelWatch();
      return watcher.error();
    }
    // The progress thread copies its captures, so the watcher is shared: this function closes it
    // while the thread may still be reading from it.
    std::shared_ptr<client::local::VAVBusWatcher> w = std::move(*watcher);
    vav::Prefs approvalPrefs;
    if (!decided->simpleUp) {
      // The daemon judges the record first, so a refused one returns before Start has changed
      // anything.
      if (base::Error err = lc.CheckPrefs(ctx, *prefs)) return err;
      auto authKey = resolveValue(ctx, upArgs.authKeyOrFile);
      if (!authKey) return authKey.error();
      vav::Options opts;
      opts.UpdatePrefs = prefs->Clone();
      opts.AuthKey = *authKey;
      if (base::Error err = lc.Start(ctx, opts)) return err;
      handedToDaemon = true;
      // Start alone resumes a node that has a key. Without a key, or when a new login is forced,
      // the login has to be requested as well.
      if (upArgs.forceReauth || !st->HaveNodeKey)
        if (base::Error err = lc.StartLoginInteractive(ctx)) return err;
      approvalPrefs = *prefs;
    } else {
      // Only WantRunning carries a change mark, so the edit leaves the other preferences as they
      // are.
      vav::MaskedPrefs mp;
      mp.WantRunning = true;
      mp.WantRunningSet = true;
      auto edited = lc.EditPrefs(ctx, mp);
      if (!edited) return edited.error();
      handedToDaemon = true;
      approvalPrefs = *curPrefs;
    }

    // One slot in each channel lets the thread leave its result and exit even when the select
    // below has already finished through another case.
    base::Chan<bool> doneQ(1);
    base::Chan<base::Error> errQ(1);
    // These three values come from the status taken before the request. They let the thread tell a
    // new key or sign-in link from the old one.
    const types::key::NodePublic startKey =
        st->Self ? st->Self->PublicKey : types::key::NodePublic();
    const std::string startAuthURL = st->AuthURL;
    const std::string startState = st->BackendState;
    const bool simpleUp = decided->simpleUp;
    std::thread progress([=] {
      // With --force-reauth the node may still be Running under its old key, so Running alone does
      // not end the wait. Starting from key K1, a Running state keeps the loop going until a
      // SelfChange carries a key other than K1.
      bool printed = false, running = false, awaitKeyChange = upArgs.forceReauth;
      std::string lastLink;
      // A node already waiting for approval may send no new state change, so the notice is printed
      // before the first read.
      if (simpleUp && startState == "NeedsMachineAuth") {
        printed = true;
        printDeviceApprovalInfo(upArgs.json, approvalPrefs, lastLink);
      }
      for (;;) {
        auto n = w->Next();
        if (!n) {
          errQ.TrySend(n.error());
          return;
        }
        if (n->ErrMessage) fatalf("backend error: %v\n", *n->ErrMessage);
        if (n->State && *n->State == vav::State::NeedsMachineAuth) {
          printed = true;
          printDeviceApprovalInfo(upArgs.json, approvalPrefs, lastLink);
        }
        // State and key changes can arrive in separate notifications, so running is remembered
        // between them and is cleared again by any other state.
        if (n->State) running = *n->State == vav::State::Running;
        if (n->SelfChange && n->SelfChange->Key != startKey) awaitKeyChange = false;
        if (running && !awaitKeyChange) break;
        if (n->BrowseToURL) {
          const std::string& url = *n->BrowseToURL;
          // No link is shown when an auth key was given, nor, in a forced login, when it is the
          // link that was pending before the run.
          const bool show = !url.empty() && upArgs.authKeyOrFile.empty() &&
                            (!upArgs.forceReauth || url != startAuthURL);
          if (show && url != lastLink) {
            printed = true;
            lastLink = url;
            if (upArgs.json) {
              upOutputJSON js;
              js.AuthURL = url;
              js.BackendState = startState;
              // If encoding fails, QR stays empty and is left out of the object; the link is still
              // printed.
              if (auto png = util::qrcodes::EncodePNG(url, 128))
                js.QR = "data:image/png;base64," +
                        base::Base64::Std.Encode(std::span<const uint8_t>(*png));
              auto out = base::json::MarshalIndent(js, "", "\t");
              if (out) {
                Stdout->WriteString(*out + "\n");
              } else {
                Stdout->WriteString(
                    base::Sprintf("upOutputJSON marshalling error: %v", out.error()));
              }
            } else {
              Stderr->WriteString(base::Sprintf("\nTo authenticate, visit:\n\n\t%s\n\n", url));
              if (upArgs.qr) {
                auto r = util::qrcodes::Fprintln(*Stderr, upArgs.qrFormat, url);
                if (!r) ProcessStderr().WriteString(r.error().String() + "\n");
              }
            }
          }
        }
      }
      if (upArgs.json) {
        printUpDoneJSON(vav::State::Running, "");
      } else if (printed) {
        Stderr->WriteString("Success.\n");
      }
      // The done value must be queued before the cancel. The cancel wakes the OnDone case below,
      // which looks in doneQ to tell a finished run from an interrupted one.
      doneQ.TrySend(true);
      cancelWatch();
    });

    base::Timer timer;
    base::Chan<base::Time> timeC = base::Chan<base::Time>::Nil();
    if (upArgs.timeout > base::Duration()) {
      timer = base::RealClock().NewTimer(upArgs.timeout);
      timeC = timer.C();
    }
    // Several cases can be ready at once, and the select may pick the error or the cancel of a run
    // that did finish. Finding the done value keeps result empty then. The call consumes that
    // value.
    auto doneAlready = [&] { return doneQ.TryRecv().has_value(); };
    base::Select(
        base::Recv(timeC,
                   [&](base::Time, bool) {
                     result = base::NewError(
                         "timeout waiting for Larkspire service to enter a Running state; check "
                         "health with \"larkspire status\"");
                   }),
        base::Recv(errQ,
                   [&](base::Error err, bool) {
                     if (!doneAlready()) result = err;
                   }),
        base::OnDone(watchCtx,
                     [&] {
                       if (!doneAlready()) result = watchCtx.Err();
                     }),
        base::Recv(doneQ, [&](bool, bool) {}));
    if (timeC != base::Chan<base::Time>::Nil()) timer.Stop();
    // The thread may be blocked in Next, so the watcher is closed and the context cancelled before
    // the join. The join is required: destroying a joinable std::thread ends the process.
    w->Close();
    cancelWatch();
    progress.join();
  }
  // This uses ctx because watchCtx is cancelled by now.
  if (!result) checkUpWarnings(ctx);
  return result;
}

namespace {

// A non-owning pointer set by upCmd, null until then. The flag set belongs to the Command, so the
// pointer is valid only as long as that command lives.
FlagSet*& currentUpFlagSet() {
  static FlagSet* fs = nullptr;
  return fs;
}

}  // namespace

FlagSet* upFlagSet() { return currentUpFlagSet(); }

std::shared_ptr<Command> upCmd() {
  // Static because the flags write into it at parse time and Exec reads it later, both after this
  // function has returned. login has its own record, so flags of one command do not show up in the
  // other.
  static upArgsT a;
  auto c = std::make_shared<Command>();
  c->Name = "up";
  c->ShortUsage = "larkspire up [flags]";
  c->ShortHelp = "Connect to Larkspire, logging in if needed";
  c->LongHelp =
      "\"larkspire up\" connects this machine to its larknet and logs in when needed.\n\n"
      "Without flags it only brings the connection up. With flags, they must name every\n"
      "setting that differs from its default, or --reset must be given.";
  c->Flags = newUpFlagSet(effectiveGOOS(), &a, "up");
  currentUpFlagSet() = c->Flags.get();
  c->Exec = [](const base::Context& ctx, const std::vector<std::string>& args) {
    return runUp(ctx, "up", args, a);
  };
  return c;
}

std::shared_ptr<Command> loginCmd() {
  static upArgsT a;
  auto c = std::make_shared<Command>();
  c->Name = "login";
  c->ShortUsage = "larkspire login [flags]";
  c->ShortHelp = "Log in to a Larkspire account";
  c->LongHelp =
      "\"larkspire login\" logs this machine in to one more Larkspire account and switches\n"
      "to it.";
  c->Flags = newUpFlagSet(effectiveGOOS(), &a, "login");
  c->Exec = [](const base::Context& ctx, const std::vector<std::string>& args) -> base::Error {
    // The switch comes first so that the status and preferences runUp reads are those of the new,
    // empty profile. If it fails, no login is attempted.
    if (base::Error err = localClient().SwitchToEmptyProfile(ctx)) return err;
    return runUp(ctx, "login", args, a);
  };
  return c;
}

}  // namespace cmd::larkspire::cli
