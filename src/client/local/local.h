// The LocalAPI client: the library through which the command line and the tray program talk to
// the daemon over its pipe. Every call is one HTTP/1.1 request to a path under /localapi/v0/ on
// the pseudo host "local-larkspired.sock"; the daemon's error bodies become error texts, 403 and
// 412 become AccessDeniedError and PreconditionsFailedError, and other unexpected statuses an
// httpStatusError that keeps the status and header.
//
//   client::local::Client lc;               // the default pipe, per-user pipe as fallback
//   auto st = lc.StatusWithoutPeers(ctx);
//   if (!st) return st.error();
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appc/appc.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/header.h"
#include "base/http/transport.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/time.h"
#include "base/tls/tls.h"
#include "base/typename.h"
#include "client/larkspire/apitype/apitype.h"
#include "larkcfg/dns.h"
#include "larkcfg/ids.h"
#include "larkcfg/services.h"
#include "larkcfg/varu.h"
#include "lka/aum.h"
#include "lka/lock_records.h"
#include "net/udprelay/status/status.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "util/clientmetric/clientmetric.h"
#include "util/syspolicy/setting/setting.h"
#include "util/syspolicy/setting/snapshot.h"
#include "vav/ipnstate/ipnstate.h"
#include "vav/notify.h"
#include "vav/prefs.h"
#include "vav/profiles.h"
#include "vav/serve.h"
#include "vav/share.h"

namespace client::local {

namespace apitype = ::client::larkspire::apitype;

// The pseudo host of every request URL; the HTTP layer dials it with port 80.
inline constexpr std::string_view kPseudoHost = "local-larkspired.sock";
// The capability version sent in "Larkspire-Cap".
inline constexpr int kCapabilityVersion = 148;
// The daemon's pipe, and the prefix of a user's own pipe (followed by the user's SID).
inline constexpr std::string_view kDefaultPipePath =
    "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\Brackwood\\brackwoodd";
inline constexpr std::string_view kPerUserPipePrefix = "\\\\.\\pipe\\brackwood-";

// Who-is on an address the daemon does not know.
inline const base::Error& ErrPeerNotFound = base::Sentinel("peer not found");
// A route check asked for before the daemon has a report.
inline const base::Error& ErrReportPending = base::Sentinel("report pending");

// The daemon answered 403: "Access denied: <its message>".
class AccessDeniedError final : public base::ErrorBase {
 public:
  explicit AccessDeniedError(base::Error err) : err_(std::move(err)) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return err_; }

 private:
  base::Error err_;
};

// The daemon answered 412: "Preconditions failed: <its message>".
class PreconditionsFailedError final : public base::ErrorBase {
 public:
  explicit PreconditionsFailedError(base::Error err) : err_(std::move(err)) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return err_; }

 private:
  base::Error err_;
};

// Another status than the call expected: the text of the error it carries, with the status and
// the answer's header for callers that look for this record.
class httpStatusError final : public base::ErrorBase {
 public:
  httpStatusError(base::Error err, int status, base::http::Header header)
      : err_(std::move(err)), HTTPStatus(status), Header(std::move(header)) {}
  std::string Message() const override { return err_.String(); }

 private:
  base::Error err_;

 public:
  int HTTPStatus;
  base::http::Header Header;
};

// A rate-limited answer: the underlying error's text, and how long to wait before trying again.
class rateLimitedError final : public base::ErrorBase {
 public:
  rateLimitedError(base::Duration retryAfter, base::Error underlying)
      : retryAfter(retryAfter), underlying_(std::move(underlying)) {}
  std::string Message() const override { return underlying_.String(); }
  base::Error Unwrap() const override { return underlying_; }

  base::Duration retryAfter;

 private:
  base::Error underlying_;
};

bool IsAccessDeniedError(const base::Error& err);
bool IsPreconditionsFailedError(const base::Error& err);

// Installs the process-wide handler called with (client version, daemon version) on every answer
// whose "Larkspire-Version" is set and differs from IPCVersion(). Install it before the first
// request.
void SetVersionMismatchHandler(std::function<void(std::string_view, std::string_view)> f);
// The version compared with the daemon's: LK_DEBUG_FAKE_IPC_VERSION when set and not empty,
// else the program's long version.
std::string IPCVersion();

// The wait that a "Retry-After" value asks for: whole seconds, or the time from now until an
// HTTP date (IMF-fixdate, RFC 850 or asctime form), never below zero; zero when nothing parses.
base::Duration retryAfterFromHeader(const base::http::Header& h);
// The instant of an HTTP date in one of the three forms.
std::optional<base::Time> ParseHTTPTime(std::string_view s);

// The daemon's message in an error body: the "error" member of a JSON object (any letter case)
// when it is a non-empty text, else the body without surrounding white space.
std::string errorMessageFromBody(std::string_view body);
// A plain error with the body's JSON "error" text when it has one, else err.
base::Error bestError(base::Error err, std::string_view body);

// What a feature query answered.
struct QueryFeatureResponse {
  bool Complete = false;
  std::string Text;
  std::string URL;
  bool ShouldWait = false;

  LK_RECORD(QueryFeatureResponse, LK_FIELD(Complete, ",omitempty"), LK_FIELD(Text, ",omitempty"),
            LK_FIELD(URL, ",omitempty"), LK_FIELD(ShouldWait, ",omitempty"));
};

// An identity token for an audience.
struct TokenResponse {
  std::string IDToken;
  LK_RECORD(TokenResponse, LK_FIELD(IDToken, "id_token"));
};

// What a bug report asks for besides the marker: a note, a diagnosis, and, with Record, a
// recording that lasts until Record yields or is closed.
struct BugReportOpts {
  std::string Note;
  bool Diagnose = false;
  std::optional<base::Chan<std::monostate>> Record;
};

// The port-mapping probe's options; zero values ask for the defaults (5 s, every protocol).
struct DebugPortmapOpts {
  base::Duration Duration;
  std::string Type;
  base::netip::Addr GatewayAddr;  // with SelfAddr: both valid or both absent
  base::netip::Addr SelfAddr;
  bool LogHTTP = false;
};

// A stream the caller reads and closes.
using Stream = std::unique_ptr<base::io::ReadCloser>;

// An open VAV-bus stream; one task reads it, Close may come from another.
class VAVBusWatcher {
 public:
  VAVBusWatcher(base::Context ctx, base::http::Response resp);
  ~VAVBusWatcher();
  VAVBusWatcher(const VAVBusWatcher&) = delete;
  VAVBusWatcher& operator=(const VAVBusWatcher&) = delete;

  // The next message. When the watcher's context has ended, its error; else the decoding error
  // (base::json::ErrEOF at the end of the stream).
  base::Result<vav::Notify> Next();
  // Closes the stream; a second Close returns no error.
  base::Error Close();

 private:
  base::Context ctx_;
  base::http::Response resp_;
  base::json::Decoder dec_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

// One routed event of the event-bus debug stream as the client reads it: the bus's own record
// keeps its event typed and cannot be read back, so the event stays in its JSON form here.
struct DebugEvent {
  int64_t Count = 0;
  std::string Type;
  std::string From;
  std::vector<std::string> To;
  base::json::RawMessage Event;
  LK_RECORD(DebugEvent, LK_FIELD(Count), LK_FIELD(Type), LK_FIELD(From), LK_FIELD(To),
            LK_FIELD(Event));
};

// One pair the event-bus stream hands its consumer; returns whether it wants more.
using BusEventFunc = std::function<bool(const DebugEvent&, const base::Error&)>;

// The client. Set the fields before the first request; the client may then be shared by tasks.
class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Replaces the default dialer; read once, at the first request.
  base::http::DialFunc Dial;
  // Used as is when set (Dial is then never consulted); read once, at the first request.
  std::shared_ptr<base::http::RoundTripper> Transport;
  // The pipe; empty means kDefaultPipePath. An absolute file path names the pipe whose socket
  // file it is. Read on every dial.
  std::string Socket;
  // Never try the local TCP port, never attach its basic-auth token. No platform of this system
  // offers that port or token, so both hold whatever these say.
  bool UseSocketOnly = false;
  bool OmitAuth = false;

  // Sends a request the caller built (http://local-larkspired.sock/localapi/v0/...), with the
  // capability header.
  base::Result<base::http::Response> DoLocalRequest(base::http::Request& req);

  // ---- state, preferences, login ----
  base::Result<vav::ipnstate::Status> Status(const base::Context& ctx);
  base::Result<vav::ipnstate::Status> StatusWithoutPeers(const base::Context& ctx);
  base::Result<vav::Prefs> GetPrefs(const base::Context& ctx);
  base::Result<vav::Prefs> EditPrefs(const base::Context& ctx, const vav::MaskedPrefs& mp);
  base::Error CheckPrefs(const base::Context& ctx, const vav::Prefs& p);
  base::Error CheckIPForwarding(const base::Context& ctx);
  base::Error Start(const base::Context& ctx, const vav::Options& opts);
  base::Error StartLoginInteractive(const base::Context& ctx);
  base::Error Logout(const base::Context& ctx);

  // ---- profiles ----
  base::Result<std::pair<vav::LoginProfile, std::vector<vav::LoginProfile>>> ProfileStatus(
      const base::Context& ctx);
  base::Error SwitchProfile(const base::Context& ctx, const vav::ProfileID& id);
  base::Error DeleteProfile(const base::Context& ctx, const vav::ProfileID& id);
  base::Error SwitchToEmptyProfile(const base::Context& ctx);

  // ---- exit nodes, who-is, services, features ----
  base::Error SetUseExitNode(const base::Context& ctx, bool enabled);
  base::Result<apitype::ExitNodeSuggestionResponse> SuggestExitNode(const base::Context& ctx);
  base::Result<apitype::ExitNodeSuggestionResponse> SuggestExitNodeWithProbe(
      const base::Context& ctx);
  // ErrPeerNotFound when the daemon does not know the address.
  base::Result<apitype::WhoIsResponse> WhoIsProto(const base::Context& ctx, std::string_view proto,
                                                  std::string_view addrPort);
  base::Result<std::map<larkcfg::ServiceName, larkcfg::ServiceDetails>> GetServices(
      const base::Context& ctx);
  base::Result<QueryFeatureResponse> QueryFeature(const base::Context& ctx,
                                                  std::string_view feature);
  base::Result<bool> ReloadConfig(const base::Context& ctx);
  // The route-check report as the daemon wrote it; ErrReportPending while it has none.
  base::Result<base::json::RawMessage> RouteCheck(const base::Context& ctx);
  base::Result<base::json::RawMessage> RouteCheckProbe(const base::Context& ctx);
  base::Result<appc::RouteInfo> GetAppConnectorRouteInfo(const base::Context& ctx);

  // ---- serve configuration (ETag travels in headers) ----
  base::Result<vav::ServeConfig> GetServeConfig(const base::Context& ctx);
  // nullptr sends null without "If-Match".
  base::Error SetServeConfig(const base::Context& ctx, const vav::ServeConfig* config);

  // ---- metrics ----
  base::Result<std::string> DaemonMetrics(const base::Context& ctx);
  base::Result<std::string> UserMetrics(const base::Context& ctx);
  base::Error IncrementCounter(const base::Context& ctx, std::string_view name, int64_t delta);

  // ---- streams ----
  base::Result<std::unique_ptr<VAVBusWatcher>> WatchVAVBus(const base::Context& ctx,
                                                           vav::NotifyWatchOpt mask);
  // Runs the event-bus debug stream, handing each event (or one final error) to f.
  void StreamBusEvents(const base::Context& ctx, const BusEventFunc& f);

  // ---- diagnostics ----
  base::Result<std::string> Goroutines(const base::Context& ctx);
  // seconds outside 0..300: "duration out of range", nothing sent.
  base::Result<std::string> Pprof(const base::Context& ctx, std::string_view name, int seconds);
  base::Result<std::string> BugReportWithOpts(const base::Context& ctx, const BugReportOpts& opts);
  base::Result<std::string> BugReport(const base::Context& ctx, std::string_view note);
  base::Error DebugAction(const base::Context& ctx, std::string_view action);
  base::Error DebugActionBody(const base::Context& ctx, std::string_view action, std::string body);
  base::Result<base::json::RawMessage> DebugResultJSON(const base::Context& ctx,
                                                       std::string_view action);
  base::Error SetDevStoreKeyValue(const base::Context& ctx, std::string_view key,
                                  std::string_view value);
  base::Error SetComponentDebugLogging(const base::Context& ctx, std::string_view component,
                                       base::Duration d);
  base::Result<TokenResponse> IDToken(const base::Context& ctx, std::string_view aud);
  base::Result<Stream> LarkDaemonLogs(const base::Context& ctx);
  base::Result<std::string> EventBusGraph(const base::Context& ctx);
  base::Result<std::string> EventBusQueues(const base::Context& ctx);
  base::Result<Stream> StreamDebugCapture(const base::Context& ctx);
  // opts null: the defaults.
  base::Result<Stream> DebugPortmap(const base::Context& ctx, const DebugPortmapOpts* opts);
  base::Result<vav::ipnstate::DebugVARURegionReport> DebugVARURegion(const base::Context& ctx,
                                                                     std::string_view region);
  base::Error DebugSetExpireIn(const base::Context& ctx, base::Duration d);
  base::Result<net::udprelay::status::ServerStatus> DebugPeerRelaySessions(
      const base::Context& ctx);
  base::Result<larkcfg::VARUMap> CurrentVARUMap(const base::Context& ctx);

  // ---- pings and dials through the mesh ----
  base::Result<vav::ipnstate::PingResult> PingWithOpts(const base::Context& ctx,
                                                       const base::netip::Addr& ip,
                                                       std::string_view pingType, int size);
  // A connection to host:port through the daemon, or one this process dials itself when the
  // daemon answers Dial-Self.
  base::Result<std::unique_ptr<base::net::Conn>> UserDial(const base::Context& ctx,
                                                          std::string_view network,
                                                          std::string_view host, uint16_t port);
  base::Result<std::unique_ptr<base::net::Conn>> DialTCP(const base::Context& ctx,
                                                         std::string_view host, uint16_t port);

  // ---- files ----
  base::Result<std::vector<apitype::FileTarget>> FileTargets(const base::Context& ctx);
  // size -1: not known, the body is sent chunked.
  base::Error PushFile(const base::Context& ctx, const larkcfg::StableNodeID& target, int64_t size,
                       std::string_view name, std::unique_ptr<base::io::ReadCloser> r);
  base::Result<std::vector<apitype::WaitingFile>> AwaitWaitingFiles(const base::Context& ctx,
                                                                    base::Duration d);
  base::Result<std::vector<apitype::WaitingFile>> WaitingFiles(const base::Context& ctx);
  base::Result<std::pair<Stream, int64_t>> GetWaitingFile(const base::Context& ctx,
                                                          std::string_view name);
  base::Error DeleteWaitingFile(const base::Context& ctx, std::string_view name);

  // ---- network-drive shares ----
  base::Error DriveShareSet(const base::Context& ctx, const vav::Share& share);
  base::Error DriveShareRemove(const base::Context& ctx, std::string_view name);
  base::Error DriveShareRename(const base::Context& ctx, std::string_view oldName,
                               std::string_view newName);
  base::Result<std::vector<vav::Share>> DriveShareList(const base::Context& ctx);

  // ---- DNS ----
  base::Result<larkcfg::DNSConfig> DNSConfig(const base::Context& ctx);
  base::Result<apitype::DNSOSConfig> GetDNSOSConfig(const base::Context& ctx);
  base::Result<std::pair<std::vector<uint8_t>, larkcfg::ResolverList>> QueryDNS(
      const base::Context& ctx, std::string_view name, std::string_view queryType);

  // ---- certificates ----
  // (certificate PEM, key PEM) for domain, a valid DNS name; a 429 becomes a rateLimitedError.
  base::Result<std::pair<std::string, std::string>> CertPairWithValidity(
      const base::Context& ctx, std::string_view domain, base::Duration minValidity);
  base::Result<std::pair<std::string, std::string>> CertPair(const base::Context& ctx,
                                                             std::string_view domain);
  // A TLS server's certificate callback: the pair for the client's server name, a short name
  // expanded to the node's certificate domain.
  base::Result<std::shared_ptr<const base::tls::Certificate>> GetCertificate(
      const base::tls::ClientHelloInfo* hi);
  // The first certificate domain of the node that is name followed by a dot and more.
  std::optional<std::string> ExpandSNIName(const base::Context& ctx, std::string_view name);

  // ---- policy ----
  base::Result<util::syspolicy::setting::Snapshot> GetEffectivePolicy(
      const base::Context& ctx, const util::syspolicy::setting::PolicyScope& scope);
  base::Result<util::syspolicy::setting::Snapshot> ReloadEffectivePolicy(
      const base::Context& ctx, const util::syspolicy::setting::PolicyScope& scope);

  // ---- network lock ----
  base::Result<vav::ipnstate::LarknetLockStatus> LarknetLockStatus(const base::Context& ctx);
  base::Result<vav::ipnstate::LarknetLockStatus> LarknetLockInit(
      const base::Context& ctx, const std::vector<lka::Key>& keys,
      const std::vector<std::vector<uint8_t>>& disablementValues,
      const std::vector<uint8_t>& supportDisablement);
  base::Result<std::string> LarknetLockWrapPreauthKey(const base::Context& ctx,
                                                      std::string_view authKey,
                                                      const types::key::NLPrivate& lockKey);
  base::Error LarknetLockModify(const base::Context& ctx, const std::vector<lka::Key>& add,
                                const std::vector<lka::Key>& remove);
  base::Error LarknetLockSign(const base::Context& ctx, const types::key::NodePublic& nodeKey,
                              const std::vector<uint8_t>& rotationPublic);
  base::Result<std::vector<std::vector<uint8_t>>> LarknetLockAffectedSigs(
      const base::Context& ctx, const std::vector<uint8_t>& keyID);
  base::Result<std::vector<vav::ipnstate::LarknetLockUpdate>> LarknetLockLog(
      const base::Context& ctx, int limit);
  base::Error LarknetLockForceLocalDisable(const base::Context& ctx);
  base::Result<std::vector<uint8_t>> LarknetLockGenRecoveryAUM(
      const base::Context& ctx, const std::vector<std::vector<uint8_t>>& keyIDs,
      const lka::AUMHash& forkFrom);
  base::Result<std::vector<uint8_t>> LarknetLockCosignRecoveryAUM(const base::Context& ctx,
                                                                  const lka::AUM& aum);
  base::Error LarknetLockSubmitRecoveryAUM(const base::Context& ctx, const lka::AUM& aum);
  base::Error LarknetLockDisable(const base::Context& ctx, const std::vector<uint8_t>& secret);

  // ---- the sending steps every call goes through (public for the program's raw commands) ----
  struct Body {
    std::string bytes;
    base::Error err;  // an encoding error: nothing is sent
  };
  // A JSON body of v (compact, no trailing newline).
  template <class T>
  static Body jsonBody(const T& v) {
    auto js = base::json::Marshal(v);
    if (!js) return Body{{}, js.error()};
    return Body{std::move(*js), nullptr};
  }
  base::Result<std::pair<std::string, base::http::Header>> sendWithHeaders(
      const base::Context& ctx, std::string_view method, std::string_view path, int wantStatus,
      const base::http::Header* header, const Body* body);
  // sendWithHeaders with the caller's reason header, when the context carries a reason.
  base::Result<std::string> send(const base::Context& ctx, std::string_view method,
                                 std::string_view path, int wantStatus, const Body* body = nullptr);
  base::Result<std::string> get200(const base::Context& ctx, std::string_view path);

  base::Result<base::http::Response> doLocalRequestNiceError(base::http::Request& req);
  // Steps of sendWithHeaders after the request is built: send, read the whole answer, check the
  // status.
  base::Result<std::pair<std::string, base::http::Header>> sendRequest(base::http::Request& req,
                                                                       int wantStatus);
  // Sets the caller's reason header on req, when the context carries a reason.
  static void addReason(const base::Context& ctx, base::http::Request& req);

 private:
  base::Result<std::unique_ptr<base::net::Conn>> dial(const base::Context& ctx,
                                                      std::string_view addr);
  base::Result<vav::ipnstate::Status> status(const base::Context& ctx, std::string_view query);
  base::http::Client& httpClient();

  std::once_flag once_;
  base::http::Client http_;  // built once, by once_
};

// A certificate answer split into (certificate PEM, key PEM): the key block comes first, and the
// certificate part must hold no private key.
base::Result<std::pair<std::string, std::string>> SplitCertPair(std::string_view pair);

// Decodes body into a new T; "failed to unmarshal JSON into %T: %w" on failure.
template <class T>
base::Result<T> decodeJSON(std::string_view body);

template <class T>
base::Result<T> decodeJSON(std::string_view body) {
  T v{};
  if (base::Error err = base::json::Unmarshal(body, v)) {
    return base::Unexpected(
        base::Errorf("failed to unmarshal JSON into %s: %w", base::TypeName<T>(), err));
  }
  return v;
}

}  // namespace client::local
