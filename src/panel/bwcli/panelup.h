// Panel sign-in from the command line: up and login sign the device in to the Panel (device code
// or join key), hand the device token to the daemon, then run the ordinary command with the
// coordinator URL and auth key the Panel returned.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/request.h"
#include "base/io/io.h"
#include "client/local/local.h"
#include "cmd/larkspire/cli/ffcli.h"
#include "panel/bwconfig/bwconfig.h"
#include "panel/bwconfig/tokens.h"

namespace panel::bwcli {

// The prefix of the Panel's join keys.
inline constexpr std::string_view kJoinKeyPrefix = "ojoin-";

// The daemon answered 404 "404 page not found" on a Panel route.
inline const base::Error& ErrNotOstreld = base::Sentinel("the running daemon is not ostreld");

// Adds --join-key, --panel and --client to up (login false) or login, sets their texts and
// wraps the run.
void wrapUp(cmd::larkspire::cli::Command& c, client::local::Client& lc, bool login);

// The client name of the flag, else of OSTREL_CLIENT; lowercase letters, digits and "-".
base::Result<std::string> resolveClient(std::string_view value);
// The join key of the flag, else of OSTREL_JOIN_KEY; "file:PATH" reads it from a file.
base::Result<std::string> resolveJoinKey(std::string_view value);
// Signs in at the Panel: with the join key, or by the device-code flow (printed on standard
// error).
base::Result<bwconfig::Credentials> signIn(const base::Context& ctx, std::string_view panelURL,
                                           std::string_view joinKey, std::string_view client,
                                           std::string_view deviceName);
void printSignIn(base::io::Writer& w, const bwconfig::SignInStart& start);

base::Result<bwconfig::DeviceStatus> deviceStatus(const base::Context& ctx,
                                                  client::local::Client& lc);
base::Error storeToken(const base::Context& ctx, client::local::Client& lc,
                       const bwconfig::Stored& s);
// A request on ostrel/device+suffix, again on brackwood/device+suffix when the daemon does not
// know the first.
base::Result<base::http::Response> deviceRequest(const base::Context& ctx,
                                                 client::local::Client& lc, std::string_view method,
                                                 std::string_view suffix, std::string_view body);
// A request on /localapi/v0/<path>; a 2xx answer comes back open.
base::Result<base::http::Response> localRequest(const base::Context& ctx, client::local::Client& lc,
                                                std::string_view method, std::string_view path,
                                                std::string_view body);

}  // namespace panel::bwcli
