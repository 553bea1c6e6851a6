// switch, switch remove, logout and device in the product's form.
#include "panel/bwcli/profiles.h"

#include "base/http/url.h"
#include "base/json/json.h"
#include "cmd/larkspire/cli/cli.h"
#include "panel/bwcli/panelup.h"

namespace panel::bwcli {
namespace {

namespace cli = cmd::larkspire::cli;

// The daemon's answer to a Panel sign-out.
struct signOutAnswer {
  // Both flags start false, so an empty answer to logout counts as no Panel sign-in, and the
  // command then reports only its own result.
  bool was_signed_in = false;
  bool removed = false;
  std::string error;
  LK_RECORD(signOutAnswer, LK_FIELD(was_signed_in), LK_FIELD(removed),
            LK_FIELD(error, ",omitempty"));
};

// The body of an answer, closed afterwards.
base::Result<std::string> readBody(base::http::Response& r) {
  // The size limit bounds what a single answer can take in memory. The result is held in data so
  // that the body is closed after a failed read too.
  auto data = base::io::ReadAll(*r.Body, bwconfig::kMaxAnswerBytes);
  (void)r.Body->Close();
  return data;
}

// Resolves the argument against the daemon's profile list, then has the daemon delete the profile
// with that ID. A failed request ends the command with its error; a Panel that kept the Device
// gives an error only after the local profile is gone.
base::Error removeProfile(const base::Context& ctx, client::local::Client& lc,
                          const std::vector<std::string>& args) {
  if (args.size() != 1) return base::NewError("usage: ostrel switch remove <id>");
  auto r = localRequest(ctx, lc, "GET", "ostrel/profiles", "");
  if (!r) return r.error();
  auto body = readBody(*r);
  if (!body) return body.error();
  // The list is read before the delete and used again after it. ps.current tells whether the
  // removed profile was the active one, and the size still counts that profile: with two entries
  // one Network is left and the text offers 'ostrel switch', with one entry it names only 'ostrel
  // up'.
  bwconfig::Profiles ps;
  if (base::Error err = base::json::Unmarshal(*body, ps)) return err;
  auto id = matchProfile(ps.profiles, args[0]);
  if (!id) return id.error();
  // The request carries the matched ID, not the user's text, which may have been a Network or
  // account name. Escaping keeps characters such as "&" inside the id value.
  auto del =
      localRequest(ctx, lc, "DELETE", "ostrel/profiles?id=" + base::http::QueryEscape(*id), "");
  if (!del) return del.error();
  signOutAnswer so;
  if (auto data = readBody(*del)) (void)base::json::Unmarshal(*data, so);
  // Kept until the end instead of being returned at once, so the notice about the current Network
  // is printed even when the Panel did not remove the Device.
  base::Error err;
  if (so.removed) {
    cli::Stdout->WriteString("Removed this Device from that Network.\n");
  } else if (so.was_signed_in) {
    err = base::Errorf(
        "forgot the Network here, but its Panel did not remove this Device (%s): remove it in "
        "the console",
        so.error);
  }
  // The daemon leaves a removed current profile for a new empty one: the node is logged out.
  if (*id == ps.current)
    cli::Stdout->WriteString(
        ps.profiles.size() > 1
            ? "That was the current Network: this machine is logged out now. Switch to another "
              "Network with 'ostrel switch', or sign in with 'ostrel up'.\n"
            : "That was the current Network: this machine is logged out now. Sign in with "
              "'ostrel up'.\n");
  return err;
}

// Runs the wrapped logout between two steps of its own: noting the profile first, and signing that
// profile out of the Panel afterwards. The Panel step runs even if the wrapped logout failed.
base::Error logout(const base::Context& ctx, client::local::Client& lc, const cli::RunFunc& inner,
                   const std::vector<std::string>& args) {
  // With arguments, the call goes to the wrapped command alone and nothing is signed out of the
  // Panel.
  if (!args.empty()) return inner(ctx, args);
  std::string target;
  // The profile has to be read before inner runs, because the logout may change which profile is
  // current. If the status fails or names no profile, target stays empty and the request goes out
  // without a profile.
  if (auto ds = deviceStatus(ctx, lc); ds && !ds->profile.empty())
    target = "?profile=" + base::http::QueryEscape(ds->profile);
  const base::Error logoutErr = inner(ctx, args);
  signOutAnswer so;
  base::Error signOutErr;
  if (auto r = deviceRequest(ctx, lc, "DELETE", target, ""); !r) {
    signOutErr = r.error();
  } else if (auto data = readBody(*r); !data) {
    // An empty body is not an error: so keeps its defaults and the function returns the logout's
    // own result. Only a body with text in it has to be valid JSON.
    signOutErr = data.error();
  } else if (!cli::trimSpace(*data).empty()) {
    signOutErr = base::json::Unmarshal(*data, so);
  }
  if (signOutErr) {
    // The wrapped logout's error comes first, since the message below says "logged out", which
    // would be untrue if that step had failed.
    if (logoutErr) return logoutErr;
    return base::Errorf("logged out, but signing out of the Panel failed: %w", signOutErr);
  }
  if (!so.was_signed_in) return logoutErr;
  if (so.removed) {
    cli::Stdout->WriteString("Removed this Device from its Network.\n");
    return logoutErr;
  }
  // Joined so that a failed logout is not hidden by the Panel's refusal, and the user still learns
  // that the Device has to be removed in the console.
  return base::Join(
      logoutErr,
      base::Errorf(
          "signed out here, but the Panel did not remove this Device (%s): remove it in the "
          "console",
          so.error));
}

// What device prints.
struct identity {
  // thisDevice fills this record by position, as ID, address, name, Panel. All four are strings,
  // so a changed order would still compile and put values under the wrong names.
  std::string DeviceID, Address, Name, Panel;
  LK_RECORD(identity, LK_FIELD(DeviceID, "device_id"), LK_FIELD(Address, "address"),
            LK_FIELD(Name, "name"), LK_FIELD(Panel, "panel"));
};

// Combines two sources: the device status gives the ID and the Panel, the node's status gives the
// name and address. Output is written only once all checks have passed, so a script gets either
// the whole record or an error.
base::Error thisDevice(const base::Context& ctx, client::local::Client& lc,
                       const std::vector<std::string>& args, bool json) {
  if (!args.empty()) return base::Errorf("too many non-flag arguments: %q", args);
  auto ds = deviceStatus(ctx, lc);
  if (!ds) return ds.error();
  if (!ds->signed_in) return base::NewError("this Device is not signed in: run 'sudo ostrel up'");
  auto st = lc.StatusWithoutPeers(ctx);
  if (!st) return st.error();
  identity id{ds->device_id, "", "", ds->panel_url};
  if (st->Self) {
    id.Name = st->Self->HostName;
    if (st->Self->LarkspireIPs)
      for (const auto& ip : *st->Self->LarkspireIPs)
        if (ip.Is4()) {
          id.Address = ip.String();
          break;
        }
  }
  if (id.Address.empty())
    return base::Errorf("this Device is signed in but not up yet (%s): run 'sudo ostrel up'",
                        st->BackendState);
  if (json) {
    auto js = base::json::Marshal(id);
    if (!js) return js.error();
    cli::Stdout->WriteString(*js + "\n");
    return nullptr;
  }
  cli::Stdout->WriteString(
      cli::TabAlign(base::Sprintf("Device ID\t%s\nAddress\t%s\nName\t%s\nPanel\t%s\n", id.DeviceID,
                                  id.Address, id.Name, id.Panel)));
  return nullptr;
}

}  // namespace

// Tries one field at a time over all profiles, and the first field with a match decides. If "home"
// is the network of one profile and the account of another, the first one is returned and accounts
// are not looked at.
base::Result<std::string> matchProfile(const std::vector<bwconfig::Profile>& profiles,
                                       std::string_view arg) {
  using field = const std::string& (*)(const bwconfig::Profile&);
  static constexpr field kFields[] = {
      [](const bwconfig::Profile& p) -> const std::string& { return p.id; },
      [](const bwconfig::Profile& p) -> const std::string& { return p.network; },
      [](const bwconfig::Profile& p) -> const std::string& { return p.account; },
  };
  for (field f : kFields) {
    // Starts empty for each field, so matches on different fields are not added together into a
    // false ambiguity.
    std::vector<std::string> ids;
    for (const auto& p : profiles)
      if (f(p) == arg) ids.push_back(p.id);
    if (ids.size() == 1) return ids.front();
    // Several matches end the search here instead of moving on to the next field. For example, an
    // account "ann" on two profiles fails, and the user has to give an ID.
    if (ids.size() > 1)
      return base::Unexpected(base::Errorf(
          "%q names more than one Network: use the ID from 'ostrel switch --list'", arg));
  }
  return base::Unexpected(base::Errorf("no Network %q: see 'ostrel switch --list'", arg));
}

// Rewrites the help texts in place and leaves the command's own Exec as it is; only the "remove"
// subcommand gets a new action. That action holds lc by reference, so the client must outlive the
// command.
void wrapSwitch(cli::Command& c, client::local::Client& lc) {
  c.ShortUsage = "ostrel switch <id>\nostrel switch --list [--json]";
  c.ShortHelp = "Switch to another Network this machine is signed in to";
  c.LongHelp =
      "\"ostrel switch\" connects to another Network this machine is signed in to\n"
      "(\"ostrel login\" adds one). Everything of the current Network goes first:\n"
      "its routes, DNS, exit node and Services. Name the Network by the ID that\n"
      "\"ostrel switch --list\" prints, or by its Network or account name.";
  for (auto& s : c.Subcommands) {
    if (s->Name != "remove") continue;
    s->ShortUsage = "ostrel switch remove <id>";
    s->ShortHelp = "Sign out of a Network and forget it";
    s->LongHelp =
        "\"ostrel switch remove\" removes this Device from that Network on its Panel,\n"
        "as \"ostrel logout\" does for the current one, and forgets the Network here.";
    s->Exec = [&lc](const base::Context& ctx, const std::vector<std::string>& args) {
      return removeProfile(ctx, lc, args);
    };
  }
}

void wrapLogout(cli::Command& c, client::local::Client& lc) {
  c.ShortUsage = "ostrel logout";
  c.ShortHelp = "Sign this Device out and remove it from its Network";
  c.LongHelp =
      "\"ostrel logout\" disconnects, logs this Device out of the Coordinator and\n"
      "removes it from its Network on the Panel, as removing it in the console\n"
      "does. Other Networks this machine is signed in to stay signed in (\"ostrel\n"
      "switch --list\"). Sign in again with \"ostrel up\".\n\n"
      "If the Panel cannot be reached, the Device is still signed out here, and\n"
      "the command says so: then remove the Device in the console.";
  // Copied before Exec is replaced. Without the copy the new action would have no way to reach the
  // wrapped logout, and calling c.Exec from it would call itself.
  cli::RunFunc inner = c.Exec;
  c.Exec = [&lc, inner](const base::Context& ctx, const std::vector<std::string>& args) {
    return logout(ctx, lc, inner, args);
  };
}

std::shared_ptr<cli::Command> deviceCmd(client::local::Client& lc) {
  // Static because the flag set keeps its address and the action reads it after this function has
  // returned. It is shared by all commands built here, so each build resets it and a --json from
  // an earlier run does not carry over.
  static bool json = false;
  json = false;
  auto c = std::make_shared<cli::Command>();
  c->Name = "device";
  c->ShortUsage = "ostrel device [--json]";
  c->ShortHelp = "Print this Device's ID, address, name and Panel";
  c->LongHelp =
      "\"ostrel device\" prints who this Device is once it is up: its Device ID on\n"
      "the Panel, its address on the Network, its name and its Panel. It fails\n"
      "while the Device is not signed in or has no address yet, so scripts can run\n"
      "it right after \"ostrel up\":\n\n"
      "  ostrel device --json\n"
      "  {\"device_id\":\"dev_…\",\"address\":\"100.64.0.7\",\"name\":\"web-1\",\"panel\":"
      "\"https://…\"}";
  c->Flags = std::make_unique<cli::FlagSet>("device", cli::ErrorHandling::kContinue, cli::Stderr);
  c->Flags->BoolVar(&json, "json", false,
                    "print JSON: {\"device_id\", \"address\", \"name\", \"panel\"}");
  c->Exec = [&lc](const base::Context& ctx, const std::vector<std::string>& args) {
    return thisDevice(ctx, lc, args, json);
  };
  return c;
}

}  // namespace panel::bwcli
