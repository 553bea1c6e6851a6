#include "panel/bwcli/panelup.h"

#include <memory>

#include "base/format.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/up.h"
#include "hostinfo/hostinfo.h"
#include "util/qrcodes/qrcodes.h"
#include "version/version.h"

namespace panel::bwcli {
namespace {

namespace cli = cmd::larkspire::cli;

std::string trimmed(std::string_view s) { return std::string(cli::trimSpace(s)); }

std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Brings a logged-in node up again: only WantRunning changes.
base::Error reconnect(const base::Context& ctx, client::local::Client& lc) {
  vav::MaskedPrefs mp;
  mp.WantRunning = true;
  mp.WantRunningSet = true;
  if (auto p = lc.EditPrefs(ctx, mp); !p) return p.error();
  cli::Stdout->WriteString("Ostrel is up.\n");
  return nullptr;
}

struct panelFlags {
  std::string joinKey, panel, client;
};

base::Error runWrapped(const base::Context& ctx, const std::vector<std::string>& args,
                       cli::FlagSet& fs, const panelFlags& pf, client::local::Client& lc,
                       bool login, const cli::RunFunc& ordinary) {
  std::vector<std::string> given;
  for (cli::Flag* f : fs.Given()) given.push_back(f->Name);
  auto wasGiven = [&](std::string_view n) {
    return std::find(given.begin(), given.end(), n) != given.end();
  };
  if (wasGiven("login-server") || wasGiven("auth-key")) {
    if (!pf.joinKey.empty())
      return base::NewError("--join-key cannot be combined with --login-server or --auth-key");
    return ordinary(ctx, args);
  }
  auto clientName = resolveClient(pf.client);
  if (!clientName) return clientName.error();
  if (!login) {
    auto ds = deviceStatus(ctx, lc);
    if (!ds) return ds.error();
    auto st = lc.StatusWithoutPeers(ctx);
    if (!st) return st.error();
    const bool loggedIn = st->BackendState != "NeedsLogin" && st->BackendState != "NoState";
    bool setsSomething = false;
    for (const auto& n : given) setsSomething = setsSomething || (n != "panel" && n != "client");
    // A node that logged in without the Panel (an auth key with its own coordination server)
    // keeps its settings with the ordinary up: the restate rule or the partial edit answers,
    // not a sign-in to a Panel that never knew the node. A bare up reconnects it, as it does a
    // signed-in device.
    if (!ds->signed_in && loggedIn && pf.joinKey.empty()) {
      if (setsSomething) return ordinary(ctx, args);
      auto profile = lc.ProfileStatus(ctx);
      if (!profile) return profile.error();
      if (!profile->first.UserProfile.LoginName.empty()) return reconnect(ctx, lc);
    }
    if (ds->signed_in && loggedIn && pf.joinKey.empty()) {
      if (setsSomething)
        return base::NewError(
            "this Device is already signed in: change settings with 'ostrel set', sign in to "
            "another Network with 'ostrel login', or run 'ostrel logout' and sign in again");
      return reconnect(ctx, lc);
    }
  }
  auto joinKey = resolveJoinKey(pf.joinKey);
  if (!joinKey) return joinKey.error();
  const std::string panelURL = bwconfig::PanelURL(pf.panel);
  std::string deviceName;
  if (cli::Flag* h = fs.Lookup("hostname")) deviceName = h->value->String();
  auto creds = signIn(ctx, panelURL, *joinKey, *clientName, deviceName);
  if (!creds) return creds.error();
  const std::string storeURL =
      creds->panel_url.empty() ? panelURL : withoutTrailingSlash(creds->panel_url);
  if (login)
    if (base::Error err = lc.SwitchToEmptyProfile(ctx)) return err;
  bwconfig::Stored stored;
  stored.panel_url = storeURL;
  stored.device_id = creds->device_id;
  stored.device_token = creds->device_token;
  stored.client = *clientName;
  stored.coordinator_url = creds->coordinator_url;
  if (base::Error err = storeToken(ctx, lc, stored))
    return base::Errorf("handing the Device token to ostreld: %w", err);

  // From here on an ordinary run that definitely failed would leave the token of a device that
  // never joined with the daemon, and the next bare up would answer that it is up: sign that
  // device out again. A run that ends once the daemon took the login (a --timeout, an interrupt)
  // leaves a node that may still come up, and its token.
  auto signOut = [ctx, &lc] {
    if (auto r = deviceRequest(ctx, lc, "DELETE", "", "")) (void)r->Body->Close();
  };
  auto set = [&](std::string_view name, std::string_view value) -> base::Error {
    if (!fs.Lookup(name)) return nullptr;
    return fs.Set(name, value);
  };
  // An --reset of the user's own stands (a flag takes one value).
  base::Error err = wasGiven("reset") ? nullptr : set("reset", "true");
  if (!err) err = set("login-server", creds->coordinator_url);
  if (!err) err = set("auth-key", creds->auth_key);
  if (!err && !wasGiven("accept-routes")) err = set("accept-routes", "true");
  if (!err && joinKey->empty() && !wasGiven("shields-up")) err = set("shields-up", "true");
  if (!err) {
    cli::beforeFatalExit = signOut;
    err = ordinary(ctx, args);
    cli::beforeFatalExit = nullptr;
  }
  if (err && !cli::upHandedToDaemon()) signOut();
  return err;
}

}  // namespace

base::Result<std::string> resolveClient(std::string_view value) {
  std::string name = trimmed(value.empty() ? bwconfig::Getenv("CLIENT") : std::string(value));
  bool ok = name.size() <= 32;
  for (char c : name) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok)
    return base::Unexpected(base::Errorf(
        "--client %q: use lowercase letters, digits and hyphens, such as %q", name, "greywharf"));
  return name;
}

base::Result<std::string> resolveJoinKey(std::string_view value) {
  std::string key = value.empty() ? bwconfig::Getenv("JOIN_KEY") : std::string(value);
  if (key.starts_with("file:")) {
    auto content = base::ReadWholeFile(key.substr(5));
    if (!content)
      return base::Unexpected(base::Errorf("reading the Join key: %w", content.error()));
    key = *content;
  }
  return trimmed(key);
}

void printSignIn(base::io::Writer& w, const bwconfig::SignInStart& start) {
  if (!start.verification_uri_complete.empty()) {
    w.WriteString(base::Sprintf(
        "\nTo add this Device to your Network, open\n\n\t%s\n\nand check that the page shows the "
        "code\n\n\t%s\n\n",
        start.verification_uri_complete, start.user_code));
  } else {
    w.WriteString(base::Sprintf(
        "\nTo add this Device to your Network, open\n\n\t%s\n\nand enter the code\n\n\t%s\n\n",
        start.verification_url, start.user_code));
  }
  (void)util::qrcodes::Fprintln(w, util::qrcodes::kFormatAuto, start.Link());
  w.WriteString("\n");
}

base::Result<bwconfig::Credentials> signIn(const base::Context& ctx, std::string_view panelURL,
                                           std::string_view joinKey, std::string_view client,
                                           std::string_view deviceName) {
  bwconfig::DeviceInfo dev = bwconfig::ThisDevice(deviceName, version::Short());
  dev.os_version = hostinfo::GetOSVersion();
  bwconfig::Client pc;
  pc.Panel = std::string(panelURL);
  if (!joinKey.empty())
    return pc.Join(ctx, joinKey, dev.name, dev.os, dev.app_version, dev.os_version, "",
                   std::nullopt);
  auto start =
      pc.StartSignIn(ctx, dev.name, dev.os, dev.app_version, dev.os_version, client, std::nullopt);
  if (!start) return base::Unexpected(start.error());
  printSignIn(*cli::Stderr, *start);
  return pc.WaitSignIn(ctx, *start);
}

base::Result<base::http::Response> localRequest(const base::Context& ctx, client::local::Client& lc,
                                                std::string_view method, std::string_view path,
                                                std::string_view body) {
  const std::string url =
      base::Sprintf("http://%s/localapi/v0/%s", client::local::kPseudoHost, path);
  auto req = body.empty() ? base::http::NewRequest(ctx, method, url)
                          : base::http::NewRequestWithString(ctx, method, url, std::string(body));
  if (!req) return base::Unexpected(req.error());
  auto resp = lc.DoLocalRequest(*req);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->StatusCode >= 200 && resp->StatusCode < 300) return resp;
  auto data = base::io::ReadAll(*resp->Body, 1024);
  (void)resp->Body->Close();
  const std::string text = data ? *data : std::string();
  if (resp->StatusCode == 404 && text.find("404 page not found") != std::string::npos)
    return base::Unexpected(ErrNotOstreld);
  return base::Unexpected(base::Errorf("ostreld: %s: %s", resp->Status, trimmed(text)));
}

base::Result<base::http::Response> deviceRequest(const base::Context& ctx,
                                                 client::local::Client& lc, std::string_view method,
                                                 std::string_view suffix, std::string_view body) {
  auto r = localRequest(ctx, lc, method, "ostrel/device" + std::string(suffix), body);
  if (!r && r.error() == ErrNotOstreld)
    return localRequest(ctx, lc, method, "brackwood/device" + std::string(suffix), body);
  return r;
}

base::Result<bwconfig::DeviceStatus> deviceStatus(const base::Context& ctx,
                                                  client::local::Client& lc) {
  auto r = deviceRequest(ctx, lc, "GET", "", "");
  if (!r) return base::Unexpected(r.error());
  auto data = base::io::ReadAll(*r->Body, bwconfig::kMaxAnswerBytes);
  (void)r->Body->Close();
  if (!data) return base::Unexpected(data.error());
  bwconfig::DeviceStatus ds;
  if (base::Error err = base::json::Unmarshal(*data, ds)) return base::Unexpected(err);
  return ds;
}

base::Error storeToken(const base::Context& ctx, client::local::Client& lc,
                       const bwconfig::Stored& s) {
  auto body = base::json::Marshal(s);
  if (!body) return body.error();
  auto r = deviceRequest(ctx, lc, "POST", "", *body);
  if (!r) return r.error();
  (void)r->Body->Close();
  return nullptr;
}

void wrapUp(cli::Command& c, client::local::Client& lc, bool login) {
  if (!c.Flags) return;
  auto pf = std::make_shared<panelFlags>();
  cli::FlagSet& fs = *c.Flags;
  fs.StringVar(&pf->joinKey, "join-key", "",
               "add this Server with a Join key (" + std::string(kJoinKeyPrefix) +
                   "…), without a browser; \"file:PATH\" reads it from a file; default "
                   "$OSTREL_JOIN_KEY");
  fs.StringVar(
      &pf->panel, "panel", "",
      "Panel URL (default $OSTREL_PANEL, else " + std::string(bwconfig::kBuiltinPanelURL) + ")");
  fs.StringVar(&pf->client, "client", "",
               "sign in as a user of another product: \"greywharf\" signs in with a Greywharf "
               "account; default $OSTREL_CLIENT");
  if (cli::Flag* ls = fs.Lookup("login-server")) {
    ls->DefValue.clear();
    ls->Usage = "Coordinator URL, only to sign in without the Panel (the Panel sets it)";
  }
  if (login) {
    c.ShortUsage = "ostrel login [flags]";
    c.ShortHelp = "Sign in to another Network and switch to it";
    c.LongHelp =
        "\"ostrel login\" signs this Device in to one more Network, as \"ostrel up\" does\n"
        "for the first one, and switches to it. The Networks signed in before stay\n"
        "signed in: list them and switch back with \"ostrel switch\". This machine is\n"
        "connected to one Network at a time.";
  } else {
    c.ShortUsage = "ostrel up [flags]";
    c.ShortHelp = "Sign this Device in to its Network and connect";
    c.LongHelp =
        "\"ostrel up\" signs this Device in through the Panel. It prints a link and a\n"
        "QR code: open it, sign in and approve the Device. A Server joins without a\n"
        "browser: \"ostrel up --join-key " +
        std::string(kJoinKeyPrefix) +
        "…\". A Greywharf user signs in with\n"
        "\"ostrel up --client greywharf\": the link then opens on Greywharf.\n\n"
        "Once signed in, \"ostrel up\" only reconnects after \"ostrel down\"; change\n"
        "settings with \"ostrel set\". Sign in to another Network with \"ostrel login\".";
  }
  cli::RunFunc ordinary = c.Exec;
  cli::FlagSet* fsp = c.Flags.get();
  c.Exec = [pf, fsp, &lc, login, ordinary](const base::Context& ctx,
                                           const std::vector<std::string>& args) {
    return runWrapped(ctx, args, *fsp, *pf, lc, login, ordinary);
  };
}

}  // namespace panel::bwcli
