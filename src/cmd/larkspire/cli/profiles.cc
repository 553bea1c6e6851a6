// switch, logout and down.
#include "cmd/larkspire/cli/profiles.h"

#include <cstdlib>
#include <set>
#include <thread>

#include "base/json/json.h"
#include "base/reflect.h"
#include "client/larkspire/apitype/apitype.h"
#include "cmd/larkspire/cli/risks.h"
#include "cmd/larkspire/cli/status.h"

namespace cmd::larkspire::cli {
namespace {

// One profile in switch --list --json.
struct switchProfileJSON {
  std::string id;
  std::string nickname;
  std::string larknet;
  std::string account;
  bool selected = false;
  LK_RECORD(switchProfileJSON, LK_FIELD(id), LK_FIELD(nickname), LK_FIELD(larknet),
            LK_FIELD(account), LK_FIELD(selected));
};

// Prints why the command ends, then ends the program with the status.
[[noreturn]] void endWith(base::io::Writer* w, const std::string& text, int code) {
  w->WriteString(text);
  std::exit(code);
}

// The current profile is recognised by comparing IDs, then shown as selected in JSON or by a *
// after the name in the table. The table is built as tab-separated text first, and TabAlign turns
// the tabs into columns.
base::Error listProfiles(const base::Context& ctx, bool json) {
  auto ps = localClient().ProfileStatus(ctx);
  if (!ps) return ps.error();
  const auto& [cur, all] = *ps;
  if (json) {
    std::vector<switchProfileJSON> out;
    for (const auto& p : all)
      out.push_back({std::string(p.ID.String()), p.Name, p.NetworkProfile.DisplayNameOrDefault(),
                     p.UserProfile.LoginName, p.ID == cur.ID});
    auto js = base::json::MarshalIndent(out, "", "  ");
    if (!js) return js.error();
    Stdout->WriteString(*js + "\n");
    return nullptr;
  }
  std::string t = "ID\tLarknet\tAccount\n";
  for (const auto& p : all)
    t += std::string(p.ID.String()) + "\t" + p.NetworkProfile.DisplayNameOrDefault() + "\t" +
         p.Name + (p.ID == cur.ID ? "*" : "") + "\n";
  Stdout->WriteString(TabAlign(t, 2, 2));
  return nullptr;
}

struct switchArgsT {
  bool list = false, json = false;
};

// Most failures leave through endWith, which prints the text as it stands and exits with the code
// given here, so the caller sees an error only from --list. After SwitchProfile succeeds the
// change may still be under way, so the loop polls the daemon's state until it settles.
base::Error switchProfile(const base::Context& ctx, const std::vector<std::string>& args,
                          const switchArgsT& a) {
  // --list is handled first, so --json is accepted together with it and refused without it.
  if (a.list) return listProfiles(ctx, a.json);
  if (a.json) {
    endWith(Stdout, "--json argument cannot be used with larkspire switch NAME\n", 1);
  }
  if (args.size() != 1) {
    endWith(Stdout, "usage: larkspire switch NAME\n", 1);
  }
  auto ps = localClient().ProfileStatus(ctx);
  if (!ps) {
    endWith(Stderr, base::Sprintf("Failed to switch to account: %v\n", ps.error()), 1);
  }
  const vav::ProfileID id = matchSwitchProfile(ps->second, args[0]);
  if (id.IsZero()) {
    endWith(Stderr, base::Sprintf("No profile named %q\n", args[0]), 1);
  }
  // Choosing the current profile is a success: the process exits with 0 and no switch is
  // requested.
  if (id == ps->first.ID) {
    endWith(Stdout, base::Sprintf("Already on account %q\n", args[0]), 0);
  }
  if (base::Error err = localClient().SwitchProfile(ctx, id)) {
    endWith(Stderr, base::Sprintf("Failed to switch to account: %v\n", err), 1);
  }
  Stdout->WriteString(base::Sprintf("Switching to account %q\n", args[0]));
  // Each round asks for the status again and sleeps 100 ms while the daemon is in NoState or
  // Starting. Running and NeedsLogin both end the wait with success, since a profile without a
  // login has still been switched to. Any other state prints its description and exits with 1.
  for (;;) {
    // Checked at the top of each round, so a context that ends during the sleep stops the loop
    // before another status request.
    if (ctx.Err()) {
      endWith(Stderr, "Timed out waiting for switch to complete.", 1);
    }
    auto st = localClient().StatusWithoutPeers(ctx);
    if (!st) {
      endWith(Stderr, base::Sprintf("Error getting status: %v", st.error()), 1);
    }
    const std::string& s = st->BackendState;
    if (s == "NoState" || s == "Starting") {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (s == "Running") {
      Stdout->WriteString("Success.\n");
      return nullptr;
    }
    if (s == "NeedsLogin") {
      Stdout->WriteString("Logged out.\nTo log in, run:\n  larkspire up\n");
      return nullptr;
    }
    endWith(Stdout, isRunningOrStarting(*st).first + "\n", 1);
  }
}

// The reason travels in the context rather than as an argument of Logout, under the same key that
// runDown uses.
base::Error runLogout(const base::Context& ctx, const std::vector<std::string>& args,
                      const std::string& reason) {
  if (!args.empty()) return base::Errorf("too many non-flag arguments: %q", args);
  return localClient().Logout(client::larkspire::apitype::RequestReasonKey.WithValue(ctx, reason));
}

// Reads the state first, so that a second down is a success with a notice and edits no preference.
base::Error runDown(const base::Context& ctx, const std::vector<std::string>& args,
                    const std::string& reason) {
  if (!args.empty()) return base::Errorf("too many non-flag arguments: %q", args);
  auto st = localClient().Status(ctx);
  if (!st) return base::Errorf("error fetching current status: %w", st.error());
  if (st->BackendState == "Stopped") {
    Stderr->WriteString("Larkspire was already stopped.\n");
    return nullptr;
  }
  vav::MaskedPrefs mp;
  mp.WantRunning = false;
  // The Set member marks WantRunning as part of this edit; without it the false above could not be
  // told from a field that was left alone.
  mp.WantRunningSet = true;
  auto r = localClient().EditPrefs(
      client::larkspire::apitype::RequestReasonKey.WithValue(ctx, reason), mp);
  if (!r) return r.error();
  return nullptr;
}

}  // namespace

// The outer loop goes over the kinds of name and the inner one over the profiles, so the kind
// outranks list order. If the first profile is named "x" and the second has the ID "x", then "x"
// selects the second.
vav::ProfileID matchSwitchProfile(const std::vector<vav::LoginProfile>& all, std::string_view arg) {
  using field = std::string (*)(const vav::LoginProfile&);
  // The order of these entries is the order of precedence.
  static constexpr field kFields[] = {
      [](const vav::LoginProfile& p) { return std::string(p.ID.String()); },
      [](const vav::LoginProfile& p) { return p.NetworkProfile.DomainName; },
      [](const vav::LoginProfile& p) { return p.Name; },
      [](const vav::LoginProfile& p) { return p.NetworkProfile.DisplayName; },
  };
  // An empty field names nothing: switch "" selects no profile.
  if (arg.empty()) return vav::ProfileID();
  for (field f : kFields)
    for (const auto& p : all)
      if (f(p) == arg) return p.ID;
  return vav::ProfileID();
}

// Three passes put all IDs before the network names, and those before the profile names. A word
// that turns up again, such as a network shared by two profiles, keeps the description of the
// profile that brought it first. The tab separates the word from its description.
std::vector<std::string> switchCompletions(const std::vector<vav::LoginProfile>& all) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& v, const vav::LoginProfile& p) {
    if (!seen.insert(v).second) return;
    out.push_back(base::Sprintf("%s\tid: %s, Network: %s, account: %s", v,
                                std::string(p.ID.String()), p.NetworkProfile.DisplayNameOrDefault(),
                                p.Name));
  };
  for (const auto& p : all) add(std::string(p.ID.String()), p);
  for (const auto& p : all) add(p.NetworkProfile.DisplayNameOrDefault(), p);
  for (const auto& p : all) add(p.Name, p);
  return out;
}

std::shared_ptr<Command> downCmd() {
  // The flag writes into this variable and the capture-free lambda below reads it, so it has to
  // outlive this function.
  static std::string reason, accepted;
  auto c = std::make_shared<Command>();
  c->Name = "down";
  c->ShortUsage = "larkspire down";
  c->ShortHelp = "Disconnect from Larkspire";
  c->Flags = newFlagSet("down", StartStderr);
  c->Flags->StringVar(&reason, "reason", "", "reason for the disconnect, if required by a policy");
  registerAcceptRiskFlag(*c->Flags, &accepted);
  c->Exec = [](const base::Context& ctx, const std::vector<std::string>& args) {
    return runDown(ctx, args, reason);
  };
  return c;
}

std::shared_ptr<Command> logoutCmd() {
  static std::string reason;
  auto c = std::make_shared<Command>();
  c->Name = "logout";
  c->ShortUsage = "larkspire logout [flags]";
  c->ShortHelp = "Disconnect from Larkspire and expire current node key";
  c->Flags = newFlagSet("logout", StartStderr);
  c->Flags->StringVar(&reason, "reason", "", "reason for the logout, if required by a policy");
  c->Exec = [](const base::Context& ctx, const std::vector<std::string>& args) {
    return runLogout(ctx, args, reason);
  };
  return c;
}

std::shared_ptr<Command> switchCmd() {
  // Static because the flags hold pointers into it and Exec runs after this function returns. The
  // assignment below clears what an earlier parse left behind when the command is built again.
  static switchArgsT a;
  a = switchArgsT{};
  auto remove = std::make_shared<Command>();
  remove->Name = "remove";
  remove->ShortUsage = "larkspire switch remove <id>";
  remove->ShortHelp = "Remove a Larkspire account";
  // Resolves its argument as switch does, so a network or profile name works as well as an ID.
  // Unlike switchProfile it returns its errors instead of ending the process.
  remove->Exec = [](const base::Context& ctx, const std::vector<std::string>& args) {
    if (args.size() != 1) return base::NewError("usage: larkspire switch remove <id>");
    auto ps = localClient().ProfileStatus(ctx);
    if (!ps) return ps.error();
    const vav::ProfileID id = matchSwitchProfile(ps->second, args[0]);
    if (id.IsZero()) return base::Errorf("No profile named %q", args[0]);
    return localClient().DeleteProfile(ctx, id);
  };

  auto c = std::make_shared<Command>();
  c->Name = "switch";
  c->ShortUsage = "larkspire switch <id>\nlarkspire switch --list";
  c->ShortHelp = "Switch to a different Larkspire account";
  // The set writes to the process's standard error.
  c->Flags = std::make_unique<FlagSet>("switch", ErrorHandling::kExit);
  c->Flags->BoolVar(&a.list, "list", false, "list available accounts");
  c->Flags->BoolVar(&a.json, "json", false, "list available accounts in JSON format");
  c->Subcommands = {remove};
  c->Exec = [](const base::Context& ctx, const std::vector<std::string>& args) {
    return switchProfile(ctx, args, a);
  };
  // The completion callback gets no context, hence the background one. The directive stops the
  // shell from adding file names to the candidates.
  ffcomplete::Args(c, [](const std::vector<std::string>&) -> base::Result<ffcomplete::Candidates> {
    auto ps = localClient().ProfileStatus(base::Background());
    if (!ps) return base::Unexpected(ps.error());
    ffcomplete::Candidates cands;
    cands.words = switchCompletions(ps->second);
    cands.directive = ffcomplete::compshell::ShellCompDirectiveNoFileComp;
    return cands;
  });
  return c;
}

}  // namespace cmd::larkspire::cli
