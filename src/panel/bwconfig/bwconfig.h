// The Panel's REST API: the client, every record that travels over it, which Panel a program
// talks to and which Panel origins the engine accepts.
//
//   bwconfig::Client c{.Panel = bwconfig::PanelURL(""), .Token = token};
//   auto cfg = c.Config(ctx, etag);
//   if (!cfg) { if (auto* p = bwconfig::AsProblem(cfg.error())) ... }
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/reflect.h"
#include "base/time.h"

namespace base::http {
class Client;
}  // namespace base::http

namespace panel::bwconfig {

// ---- Records ----

// The offer of a loopback proof made with a sign-in.
struct LoopbackOffer {
  int64_t port = 0;
  std::string nonce_sha256;
  LK_RECORD(LoopbackOffer, LK_FIELD(port), LK_FIELD(nonce_sha256));
};

// How this device describes itself when it signs in.
struct DeviceInfo {
  std::string name;
  std::string os;
  std::string app_version;
  std::string os_version;
  std::string client;
  std::optional<LoopbackOffer> loopback;
  LK_RECORD(DeviceInfo, LK_FIELD(name), LK_FIELD(os), LK_FIELD(app_version, ",omitempty"),
            LK_FIELD(os_version, ",omitempty"), LK_FIELD(client, ",omitempty"),
            LK_FIELD(loopback, ",omitempty"));
};

// The Panel's answer to a sign-in start.
struct SignInStart {
  std::string device_code;
  std::string user_code;
  std::string verification_url;
  std::string verification_uri_complete;
  base::Time expires_at;  // zero: no limit
  int64_t interval = 0;   // seconds between polls; <= 0 means 5
  // The page the user opens: the complete one when the Panel gave it.
  std::string Link() const;
  LK_RECORD(SignInStart, LK_FIELD(device_code), LK_FIELD(user_code), LK_FIELD(verification_url),
            LK_FIELD(verification_uri_complete, ",omitempty"), LK_FIELD(expires_at),
            LK_FIELD(interval));
};

// The answer of a completed sign-in or join.
struct Credentials {
  std::string device_id;
  std::string coordinator_url;
  std::string auth_key;
  std::string device_token;
  std::string panel_url;
  // The printed form leaves the auth key and the token out.
  std::string String() const;
  LK_RECORD(Credentials, LK_FIELD(device_id), LK_FIELD(coordinator_url), LK_FIELD(auth_key),
            LK_FIELD(device_token), LK_FIELD(panel_url, ",omitempty"));
};

// An error answer of the Panel.
struct Problem {
  int64_t status = 0;
  std::string code;
  std::string title;
  std::string detail;
  // "panel: <detail, title or reason phrase> (<code>)".
  std::string Error() const;
  LK_RECORD(Problem, LK_FIELD(status), LK_FIELD(code), LK_FIELD(title), LK_FIELD(detail));
};

// A failed call's error when the Panel answered with an error status.
class ProblemError : public base::ErrorBase {
 public:
  explicit ProblemError(Problem p) : problem(std::move(p)) {}
  std::string Message() const override { return problem.Error(); }
  Problem problem;
};

// The Problem carried by err's chain, or null.
const Problem* AsProblem(const base::Error& err);

struct Service {
  std::string id;
  std::string name;
  std::vector<std::string> hostnames;
  std::string kind;  // "web" or "tcp"
  std::string target;
  std::string address;
  std::vector<int64_t> ports;
  bool identity_headers = false;
  std::vector<std::string> allowed_sources;  // always written
  LK_RECORD(Service, LK_FIELD(id), LK_FIELD(name), LK_FIELD(hostnames, ",omitempty"),
            LK_FIELD(kind), LK_FIELD(target), LK_FIELD(address, ",omitempty"),
            LK_FIELD(ports, ",omitempty"), LK_FIELD(identity_headers, ",omitempty"),
            LK_FIELD(allowed_sources));
};

struct Identity {
  std::string device_id;
  std::string device_name;
  std::string member_id;
  std::string email;
  std::string name;
  LK_RECORD(Identity, LK_FIELD(device_id), LK_FIELD(device_name), LK_FIELD(member_id, ",omitempty"),
            LK_FIELD(email, ",omitempty"), LK_FIELD(name, ",omitempty"));
};

struct HTTPS {
  std::string domain;
  std::string acme_directory;
  LK_RECORD(HTTPS, LK_FIELD(domain), LK_FIELD(acme_directory));
};

struct SSHConfig {
  bool enabled = false;
  LK_RECORD(SSHConfig, LK_FIELD(enabled));
};

// The answer of the configuration call.
struct EngineConfig {
  std::string device_id;
  int64_t poll_seconds = 0;  // <= 0 keeps the current interval
  std::vector<Service> services;
  std::map<std::string, Identity> identities;  // mesh address text -> peer
  std::optional<HTTPS> https;
  std::string panel_url;
  std::optional<SSHConfig> ssh;
  LK_RECORD(EngineConfig, LK_FIELD(device_id), LK_FIELD(poll_seconds), LK_FIELD(services),
            LK_FIELD(identities, ",omitempty"), LK_FIELD(https, ",omitempty"),
            LK_FIELD(panel_url, ",omitempty"), LK_FIELD(ssh, ",omitempty"));
};

struct Connection {
  std::string peer_address;
  std::string mode;  // "direct" or "relayed"
  std::optional<std::string> relay;
  std::optional<double> latency_ms;
  int64_t tx_bytes = 0;
  int64_t rx_bytes = 0;
  LK_RECORD(Connection, LK_FIELD(peer_address), LK_FIELD(mode), LK_FIELD(relay),
            LK_FIELD(latency_ms), LK_FIELD(tx_bytes), LK_FIELD(rx_bytes));
};

struct ServiceHealth {
  std::string id;
  bool ok = false;
  std::optional<std::string> error;
  LK_RECORD(ServiceHealth, LK_FIELD(id), LK_FIELD(ok), LK_FIELD(error));
};

struct CertificateStatus {
  std::string domain;
  std::optional<base::Time> not_after;
  std::optional<std::string> error;
  LK_RECORD(CertificateStatus, LK_FIELD(domain), LK_FIELD(not_after), LK_FIELD(error));
};

struct Traffic {
  base::Time since;
  int64_t direct_tx_bytes = 0;
  int64_t direct_rx_bytes = 0;
  int64_t relayed_tx_bytes = 0;
  int64_t relayed_rx_bytes = 0;
  LK_RECORD(Traffic, LK_FIELD(since), LK_FIELD(direct_tx_bytes), LK_FIELD(direct_rx_bytes),
            LK_FIELD(relayed_tx_bytes), LK_FIELD(relayed_rx_bytes));
};

struct SSHSession {
  std::string id;
  std::string peer_address;
  std::string ssh_user;
  std::string local_user;
  base::Time started_at;
  std::optional<base::Time> ended_at;
  LK_RECORD(SSHSession, LK_FIELD(id), LK_FIELD(peer_address), LK_FIELD(ssh_user),
            LK_FIELD(local_user), LK_FIELD(started_at), LK_FIELD(ended_at));
};

struct SSHReport {
  bool running = false;
  std::vector<SSHSession> sessions;
  LK_RECORD(SSHReport, LK_FIELD(running), LK_FIELD(sessions));
};

// The body of the report call.
struct Report {
  std::string node_key;  // "nodekey:..."
  std::string app_version;
  std::string os_version;
  std::vector<Connection> connections;
  std::vector<ServiceHealth> services;
  std::optional<CertificateStatus> certificate;
  std::optional<Traffic> traffic;
  std::optional<SSHReport> ssh;
  LK_RECORD(Report, LK_FIELD(node_key), LK_FIELD(app_version), LK_FIELD(os_version, ",omitempty"),
            LK_FIELD(connections), LK_FIELD(services), LK_FIELD(certificate, ",omitempty"),
            LK_FIELD(traffic, ",omitempty"), LK_FIELD(ssh, ",omitempty"));
};

// ---- LocalAPI records of the extension ----

// A daemon-run sign-in as the GUI sees it.
struct SignInState {
  std::string state;  // "waiting", "signed_in", "denied", "expired", "canceled", "failed" or ""
  std::string user_code;
  std::string link;
  std::string verification_url;
  std::string verification_uri_complete;
  base::Time expires_at;
  std::string error;
  std::string device_id;
  LK_RECORD(SignInState, LK_FIELD(state), LK_FIELD(user_code, ",omitempty"),
            LK_FIELD(link, ",omitempty"), LK_FIELD(verification_url, ",omitempty"),
            LK_FIELD(verification_uri_complete, ",omitempty"), LK_FIELD(expires_at, ",omitzero"),
            LK_FIELD(error, ",omitempty"), LK_FIELD(device_id, ",omitempty"));
};

// The body that starts a daemon-run sign-in; every member is optional.
struct SignInRequest {
  std::string panel_url;
  std::string client;
  std::string name;
  std::string app_version;
  bool loopback = false;
  LK_RECORD(SignInRequest, LK_FIELD(panel_url), LK_FIELD(client), LK_FIELD(name),
            LK_FIELD(app_version), LK_FIELD(loopback));
};

// The token status of the current login profile.
struct DeviceStatus {
  bool signed_in = false;
  std::string panel_url;
  std::string device_id;
  std::string profile;  // the key read: the profile's identifier or "pending"
  std::string managed_by;
  LK_RECORD(DeviceStatus, LK_FIELD(signed_in), LK_FIELD(panel_url, ",omitempty"),
            LK_FIELD(device_id, ",omitempty"), LK_FIELD(profile, ",omitempty"),
            LK_FIELD(managed_by, ",omitempty"));
};

// One login profile with its Panel device.
struct Profile {
  std::string id;
  bool active = false;
  std::string network;
  std::string account;
  std::string account_name;
  bool signed_in = false;
  std::string panel_url;
  std::string device_id;
  std::string managed_by;
  LK_RECORD(Profile, LK_FIELD(id), LK_FIELD(active), LK_FIELD(network), LK_FIELD(account),
            LK_FIELD(account_name, ",omitempty"), LK_FIELD(signed_in),
            LK_FIELD(panel_url, ",omitempty"), LK_FIELD(device_id, ",omitempty"),
            LK_FIELD(managed_by, ",omitempty"));
};

struct Profiles {
  std::string current;
  std::vector<Profile> profiles;  // oldest first; empty writes []
  LK_RECORD(Profiles, LK_FIELD(current), LK_FIELD(profiles));
};

// ---- Errors ----

inline const base::Error& ErrIncompleteSignIn = base::Sentinel("panel: incomplete sign-in answer");
// WaitSignIn's two final outcomes, recognised by identity.
inline const base::Error& ErrSignInDenied = base::Sentinel("the sign-in was denied");
inline const base::Error& ErrSignInExpired =
    base::Sentinel("the sign-in request expired; run the command again");

// ---- Panel address and origin rules ----

// The value of OSTREL_<name> when non-empty, else of BRACKWOOD_<name>.
std::string Getenv(std::string_view name);
// url, else the knob PANEL, else the built-in Panel URL; trailing "/" removed.
std::string PanelURL(std::string_view url);
// Null when url's origin is one the engine accepts.
base::Error CheckPanel(std::string_view url);
// The normalised origin ("https://host[:port]") of a bare origin URL, else "".
std::string origin(std::string_view url);
// Whether a's origin is non-empty and equals b's.
bool sameOrigin(std::string_view a, std::string_view b);
// This machine's DeviceInfo: the name (or the host name) cut to 63 bytes on a character
// boundary, the OS name and app version.
DeviceInfo ThisDevice(std::string_view name, std::string_view app_version);

// The built-in Panel URL and allowed Panel hosts of this build.
inline constexpr std::string_view kBuiltinPanelURL = "https://panel.ostrel.net";
inline constexpr std::string_view kBuiltinPanelHosts[] = {"panel.ostrel.net", "app.ostrel.net",
                                                          "console.ostrel.net"};

// ---- Client ----

// The Panel REST client of one Panel and one device. Not changed after it is built, so any
// number of threads may call it at once.
struct Client {
  std::string Panel;  // base URL; a trailing "/" is tolerated
  std::string Token;  // the device token; empty before sign-in
  // Carries every call when set, with no per-call time-out; else each call uses a fresh client
  // with its own time-out.
  std::shared_ptr<base::http::Client> HTTP;
  // The clock WaitSignIn waits on; null means real time.
  base::Clock* Clock = nullptr;

  struct ConfigResult {
    std::optional<EngineConfig> config;  // none on 304
    std::string etag;
  };

  base::Result<SignInStart> StartSignIn(const base::Context& ctx, std::string_view name,
                                        std::string_view os, std::string_view app_version,
                                        std::string_view os_version, std::string_view client,
                                        std::optional<LoopbackOffer> loopback) const;
  // Polls until the sign-in completes, is denied or expires.
  base::Result<Credentials> WaitSignIn(const base::Context& ctx, const SignInStart& start) const;
  base::Result<Credentials> Join(const base::Context& ctx, std::string_view join_key,
                                 std::string_view name, std::string_view os,
                                 std::string_view app_version, std::string_view os_version,
                                 std::string_view client,
                                 std::optional<LoopbackOffer> loopback) const;
  base::Result<ConfigResult> Config(const base::Context& ctx, std::string_view etag) const;
  base::Error Report(const base::Context& ctx, const bwconfig::Report& report) const;
  base::Error SetACMEChallenge(const base::Context& ctx, std::string_view value) const;
  base::Error ClearACMEChallenge(const base::Context& ctx) const;
  base::Error RemoveDevice(const base::Context& ctx) const;
};

// The largest answer body read; longer ones are cut.
inline constexpr size_t kMaxAnswerBytes = 4 << 20;

}  // namespace panel::bwconfig
