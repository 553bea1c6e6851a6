/*
 * Talks to the Panel over HTTP and JSON: signs a device in or joins it with a key, fetches its
 * configuration, posts reports, and decides which Panel addresses are acceptable. Client methods
 * marshal a body, wrap it in a Call and pass it through Exchange, which sends it with Do and turns
 * error statuses into a ProblemError that AsProblem can read back. A configuration fetch can be
 * conditional, so 304 counts as a good answer throughout that path. Addresses are compared by
 * origin, and the environment can name further Panels to accept. The client methods are const and
 * keep no state between calls; the caller holds the token and the etag.
 */
#include "panel/bwconfig/bwconfig.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "base/chan.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/status.h"
#include "base/http/url.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "hostinfo/hostinfo.h"

namespace panel::bwconfig {

namespace {

constexpr base::Duration kCallTimeout = 30 * base::Second;
// Longer than kCallTimeout; SetACMEChallenge enforces it through the context rather than the HTTP
// client.
constexpr base::Duration kACMETimeout = 90 * base::Second;
// Counted in bytes, not characters; ThisDevice cuts longer names.
constexpr size_t kMaxNameBytes = 63;
// The platform this system is built for; ThisDevice reports it.
constexpr std::string_view kPlatform = "windows";

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: passing a negative char to tolower is undefined, and bytes above 0x7F can be
  // negative.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Returns a view into s, so the result must not outlive the string behind it.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The lower-case reason phrase of status with spaces as "_": 404 gives "not_found".
std::string ReasonCode(int64_t status) {
  // A status without a known phrase gives an empty code.
  std::string code = Lower(base::http::StatusText(int(status)));
  for (char& c : code) {
    if (c == ' ') c = '_';
  }
  return code;
}

// Maps a platform name to the one sent to the Panel: "darwin" becomes "macos", three names pass
// unchanged, and everything else counts as "linux".
std::string OSName(std::string_view platform) {
  if (platform == "darwin") return "macos";
  if (platform == "ios" || platform == "android" || platform == "windows") {
    return std::string(platform);
  }
  return "linux";
}

// One exchange with the Panel.
struct Call {
  Call(std::string_view m, std::string_view p, std::optional<std::string> b = std::nullopt)
      : method(m), path(p), body(std::move(b)) {}
  // Method, path and ifNoneMatch are views, so the strings behind them must live until the
  // exchange ends.
  std::string_view method;
  std::string_view path;  // below /api/v1
  // Unset means no body and no Content-Type header, which is different from an empty string.
  std::optional<std::string> body;
  std::string_view ifNoneMatch;
  base::Duration timeout = kCallTimeout;  // zero: none beyond the context
};

struct Answer {
  int status = 0;
  std::string body;
  std::string etag;
};

// Sends one request and reads the answer whole. An error here means that no usable answer arrived;
// any HTTP status, 500 included, is a success at this level and is judged by Exchange.
base::Result<Answer> Do(const Client& c, const base::Context& ctx, const Call& call) {
  std::string url(TrimSlashes(c.Panel));
  url += "/api/v1";
  url += call.path;
  auto req = base::http::NewRequestWithString(ctx, call.method, url, call.body.value_or(""));
  if (!req) return base::Unexpected(req.error());
  if (!call.body) req->ContentLength = 0;
  if (!call.ifNoneMatch.empty()) req->Header.Set("If-None-Match", call.ifNoneMatch);
  if (call.body) req->Header.Set("Content-Type", "application/json");
  req->Header.Set("Accept", "application/json");
  req->Header.Set("User-Agent", "ostrel");
  // The token goes only to paths below /engine/, so sign-in and join requests leave without it
  // even when one is set.
  if (!c.Token.empty() && call.path.starts_with("/engine/")) {
    req->Header.Set("Authorization", "Bearer " + c.Token);
  }

  base::Result<base::http::Response> resp;
  // A caller's own client keeps its own timeout: call.timeout takes effect only on the fresh
  // client below.
  if (c.HTTP) {
    resp = c.HTTP->Do(*req);
  } else {
    base::http::Client fresh;
    fresh.Timeout = call.timeout;
    resp = fresh.Do(*req);
  }
  if (!resp) return base::Unexpected(resp.error());
  Answer a;
  a.status = resp->StatusCode;
  a.etag = resp->Header.Get("ETag");
  // Bounds the memory that an answer can take, whatever length the server sends.
  auto limited = base::io::LimitReader(*resp->Body, kMaxAnswerBytes);
  auto body = base::io::ReadAll(limited);
  resp->Body->Close();
  if (!body) return base::Unexpected(body.error());
  a.body = std::move(*body);
  return a;
}

// The error of a non-2xx answer (never 304).
base::Error ProblemOf(const Answer& a) {
  Problem p;
  p.status = a.status;
  base::Error err = base::json::Unmarshal(a.body, p);
  // Set again because decoding may have overwritten it with a "status" from the body; the real
  // HTTP status wins.
  p.status = a.status;
  // Callers such as WaitSignIn branch on the code, so a body that is not JSON or names no code
  // still gets one: 503 gives "service_unavailable".
  if (err || p.code.empty()) p.code = ReasonCode(a.status);
  return base::MakeError<ProblemError>(std::move(p));
}

// Runs call: a non-2xx answer other than 304 is its Problem.
base::Result<Answer> Exchange(const Client& c, const base::Context& ctx, const Call& call) {
  auto a = Do(c, ctx, call);
  if (!a) return a;
  // 304 passes through because it is the expected reply to a matching If-None-Match.
  if (a->status != 304 && (a->status < 200 || a->status > 299)) {
    return base::Unexpected(ProblemOf(*a));
  }
  return a;
}

// Decodes a non-empty 2xx answer of call into out.
template <class T>
base::Error Decode(const Call& call, const Answer& a, T& out) {
  // Leaves out untouched, so a caller that needs certain fields must check them itself, as
  // StartSignIn does.
  if (a.status == 304 || a.body.empty()) return {};
  if (base::Error err = base::json::Unmarshal(a.body, out)) {
    return base::Errorf("panel: bad answer to %s %s: %w", call.method, call.path, err);
  }
  return {};
}

// Runs call and decodes its answer into out.
template <class T>
base::Error Exchange(const Client& c, const base::Context& ctx, const Call& call, T& out) {
  auto a = Exchange(c, ctx, call);
  if (!a) return a.error();
  return Decode(call, *a, out);
}

// Runs call, whose answer is not read.
base::Error Send(const Client& c, const base::Context& ctx, const Call& call) {
  auto a = Exchange(c, ctx, call);
  // A 2xx or 304 yields the empty error, whatever the body holds.
  return a ? base::Error() : a.error();
}

DeviceInfo MakeDeviceInfo(std::string_view name, std::string_view os, std::string_view app_version,
                          std::string_view os_version, std::string_view client,
                          std::optional<LoopbackOffer> loopback) {
  DeviceInfo d;
  d.name = name;
  d.os = os;
  d.app_version = app_version;
  d.os_version = os_version;
  d.client = client;
  d.loopback = std::move(loopback);
  return d;
}

// The join body: every DeviceInfo key at the top level plus join_key.
struct JoinBody : DeviceInfo {
  std::string join_key;
  LK_RECORD(JoinBody, LK_EMBED(DeviceInfo), LK_FIELD(join_key));
};

// The body of a sign-in poll.
struct Poll {
  std::string device_code;
  LK_RECORD(Poll, LK_FIELD(device_code));
};

// The body of an ACME challenge.
struct ChallengeValue {
  std::string value;
  LK_RECORD(ChallengeValue, LK_FIELD(value));
};

// Sleeps d on clock, or until ctx ends (its error).
base::Error Sleep(const base::Context& ctx, base::Clock& clock, base::Duration d) {
  // The timer comes from the given clock, so a fake clock can drive the wait without real time
  // passing.
  base::Timer t = clock.NewTimer(d);
  base::Error err;
  // Whichever comes first ends the wait; the timer branch does nothing, so err stays empty after a
  // full sleep.
  base::Select(base::OnDone(ctx, [&] { err = ctx.Err(); }),
               base::Recv(t.C(), [](base::Time, bool) {}));
  t.Stop();
  return err;
}

}  // namespace

// Prefers the complete link and falls back to the plain one, which StartSignIn guarantees is not
// empty.
std::string SignInStart::Link() const {
  return verification_uri_complete.empty() ? verification_url : verification_uri_complete;
}

// Leaves out device_token, so printing credentials does not reveal it.
std::string Credentials::String() const {
  return base::Sprintf("{device_id:%s coordinator_url:%s panel_url:%s}", device_id, coordinator_url,
                       panel_url);
}

// Takes the first non-empty of detail, title and the status phrase. A bare 503 reads "panel:
// Service Unavailable (service_unavailable)".
std::string Problem::Error() const {
  std::string what = !detail.empty()  ? detail
                     : !title.empty() ? title
                                      : std::string(base::http::StatusText(int(status)));
  return base::Sprintf("panel: %s (%s)", what, code);
}

// Null when err holds no ProblemError, as with a transport or decoding error. The pointer refers
// into the error, so keep err alive while using it.
const Problem* AsProblem(const base::Error& err) {
  const ProblemError* p = base::As<ProblemError>(err);
  return p ? &p->problem : nullptr;
}

// Takes the name without its prefix: "PANEL" looks up OSTREL_PANEL, then BRACKWOOD_PANEL.
std::string Getenv(std::string_view name) {
  for (std::string_view prefix : {"OSTREL_", "BRACKWOOD_"}) {
    std::string key = std::string(prefix) + std::string(name);
    const char* v = std::getenv(key.c_str());
    // A variable set to the empty string counts as unset, so the next prefix still gets its turn.
    if (v && *v) return v;
  }
  return "";
}

// An explicit url wins over the environment, which wins over the built-in address.
std::string PanelURL(std::string_view url) {
  std::string u(url);
  if (u.empty()) u = Getenv("PANEL");
  if (u.empty()) u = kBuiltinPanelURL;
  return std::string(TrimSlashes(u));
}

std::string origin(std::string_view raw) {
  auto u = base::http::ParseURL(TrimSpace(raw));
  if (!u) return "";
  // User info, a query (even a bare "?"), a fragment or a path other than "/" disqualifies the
  // address.
  if (u->Host.empty() || u->User || !u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty() ||
      !u->Opaque.empty() || (!u->Path.empty() && u->Path != "/")) {
    return "";
  }
  std::string scheme = Lower(u->Scheme);
  if (scheme != "http" && scheme != "https") return "";
  std::string host = Lower(u->Host);
  std::string_view drop = scheme == "http" ? ":80" : ":443";
  if (host.ends_with(drop)) host.resize(host.size() - drop.size());
  return scheme + "://" + host;
}

bool sameOrigin(std::string_view a, std::string_view b) {
  std::string oa = origin(a);
  // Two invalid addresses both reduce to "", so the emptiness check keeps them from counting as
  // equal.
  return !oa.empty() && oa == origin(b);
}

// Accepts url if its origin equals the built-in one, the one in PANEL, an entry of PANEL_ALLOW or
// a built-in host over https. The match is exact, so a subdomain or another port needs its own
// entry.
base::Error CheckPanel(std::string_view url) {
  std::string o = origin(url);
  if (o.empty()) return base::Errorf("%q is not a Panel address (https://host)", url);
  std::vector<std::string> allowed{origin(kBuiltinPanelURL), origin(Getenv("PANEL"))};
  std::string list = Getenv("PANEL_ALLOW");
  size_t i = 0;
  while (i < list.size()) {
    size_t j = list.find_first_of(", \t\r\n", i);
    if (j == std::string::npos) j = list.size();
    // Adjacent separators give empty pieces, which are skipped: in "a, b" the comma ends "a", the
    // space right after it yields nothing, and "b" follows.
    if (j > i) allowed.push_back(origin(std::string_view(list).substr(i, j - i)));
    i = j + 1;
  }
  for (std::string_view host : kBuiltinPanelHosts)
    allowed.push_back("https://" + std::string(host));
  for (const std::string& a : allowed) {
    // Unset variables and malformed entries became "" above and must match nothing.
    if (!a.empty() && a == o) return {};
  }
  return base::Errorf(
      "%s is not an Ostrel Panel; a self-hosted Panel must be named in the engine's "
      "$OSTREL_PANEL_ALLOW",
      o);
}

DeviceInfo ThisDevice(std::string_view name, std::string_view app_version) {
  DeviceInfo d;
  d.name = name.empty() ? hostinfo::Hostname().value_or("") : std::string(name);
  if (d.name.size() > kMaxNameBytes) {
    // Cut before the character that straddles the limit, so the name stays valid UTF-8.
    size_t n = kMaxNameBytes;
    while (n > 0 && (static_cast<unsigned char>(d.name[n]) & 0xC0) == 0x80) n--;
    // With a two-byte character at bytes 62 and 63, n steps back from 63 to 62 and the name keeps
    // 62 bytes, dropping the character whole.
    d.name.resize(n);
  }
  d.os = OSName(kPlatform);
  d.app_version = app_version;
  return d;
}

base::Result<SignInStart> Client::StartSignIn(const base::Context& ctx, std::string_view name,
                                              std::string_view os, std::string_view app_version,
                                              std::string_view os_version, std::string_view client,
                                              std::optional<LoopbackOffer> loopback) const {
  auto body =
      base::json::Marshal(MakeDeviceInfo(name, os, app_version, os_version, client, loopback));
  if (!body) return base::Unexpected(body.error());
  SignInStart s;
  if (base::Error err = Exchange(*this, ctx, {"POST", "/device-sign-ins", std::move(*body)}, s)) {
    return base::Unexpected(err);
  }
  // An empty 2xx body decodes without error, so this check is what stops a sign-in that could not
  // be shown or polled.
  if (s.device_code.empty() || s.verification_url.empty()) {
    return base::Unexpected(ErrIncompleteSignIn);
  }
  return s;
}

// Polls until the Panel grants or refuses the sign-in, it expires, or ctx ends. Blocks the calling
// thread meanwhile.
base::Result<Credentials> Client::WaitSignIn(const base::Context& ctx,
                                             const SignInStart& start) const {
  base::Clock& clock = Clock ? *Clock : base::RealClock();
  // A missing, zero or negative interval becomes 5 s.
  base::Duration interval = start.interval > 0 ? start.interval * base::Second : 5 * base::Second;
  auto body = base::json::Marshal(Poll{start.device_code});
  if (!body) return base::Unexpected(body.error());
  for (;;) {
    // A zero expires_at sets no local limit; the Panel's expired_token answer then ends the wait.
    if (!start.expires_at.IsZero() && clock.Now().After(start.expires_at)) {
      return base::Unexpected(ErrSignInExpired);
    }
    // Sleeps before the first poll too, so the interval also separates it from the start request.
    if (base::Error err = Sleep(ctx, clock, interval)) return base::Unexpected(err);
    Credentials creds;
    // The body is copied, not moved, because later rounds send it again.
    base::Error err = Exchange(*this, ctx, {"POST", "/device-sign-ins/token", *body}, creds);
    if (!err) return creds;
    if (const Problem* p = AsProblem(err)) {
      if (p->code == "authorization_pending") continue;
      if (p->code == "slow_down") {
        // The increase lasts for all later polls: 5 s becomes 10 s, and a second slow_down makes
        // it 15 s.
        interval += 5 * base::Second;
        continue;
      }
      if (p->code == "access_denied") return base::Unexpected(ErrSignInDenied);
      if (p->code == "expired_token") return base::Unexpected(ErrSignInExpired);
      // Any other Problem, a 500 included, ends the wait.
      return base::Unexpected(err);
    }
    // Errors that are not Problems, such as a dropped connection, are retried after the next
    // interval unless ctx has ended.
    if (ctx.Err()) return base::Unexpected(ctx.Err());
  }
}

base::Result<Credentials> Client::Join(const base::Context& ctx, std::string_view join_key,
                                       std::string_view name, std::string_view os,
                                       std::string_view app_version, std::string_view os_version,
                                       std::string_view client,
                                       std::optional<LoopbackOffer> loopback) const {
  JoinBody join;
  // Assigns only the DeviceInfo part of join; join_key is filled in separately.
  static_cast<DeviceInfo&>(join) =
      MakeDeviceInfo(name, os, app_version, os_version, client, std::move(loopback));
  join.join_key = join_key;
  auto body = base::json::Marshal(join);
  if (!body) return base::Unexpected(body.error());
  Credentials creds;
  if (base::Error err = Exchange(*this, ctx, {"POST", "/join", std::move(*body)}, creds)) {
    return base::Unexpected(err);
  }
  return creds;
}

base::Result<Client::ConfigResult> Client::Config(const base::Context& ctx,
                                                  std::string_view etag) const {
  Call call{"GET", "/engine/config"};
  call.ifNoneMatch = etag;
  auto a = Exchange(*this, ctx, call);
  if (!a) return base::Unexpected(a.error());
  // No configuration here means "unchanged", and the caller gets its own etag back to use next
  // time.
  if (a->status == 304) return ConfigResult{std::nullopt, std::string(etag)};
  EngineConfig cfg;
  if (base::Error err = Decode(call, *a, cfg)) return base::Unexpected(err);
  // The new etag comes with the configuration it describes; pass it to the next call to make that
  // fetch conditional.
  return ConfigResult{std::move(cfg), a->etag};
}

base::Error Client::Report(const base::Context& ctx, const bwconfig::Report& report) const {
  auto body = base::json::Marshal(report);
  if (!body) return body.error();
  return Send(*this, ctx, {"POST", "/engine/report", std::move(*body)});
}

base::Error Client::SetACMEChallenge(const base::Context& ctx, std::string_view value) const {
  auto body = base::json::Marshal(ChallengeValue{std::string(value)});
  if (!body) return body.error();
  auto [limited, cancel] = base::WithTimeout(ctx, kACMETimeout);
  Call call{"PUT", "/engine/acme-challenge", std::move(*body)};
  // Zero turns off the default 30 s client timeout, which would otherwise cut the call short of
  // the 90 s allowed by the context.
  call.timeout = base::Duration();
  base::Error err = Send(*this, limited, call);
  // Runs whether or not Send succeeded, releasing the deadline's resources early.
  cancel();
  return err;
}

base::Error Client::ClearACMEChallenge(const base::Context& ctx) const {
  return Send(*this, ctx, {"DELETE", "/engine/acme-challenge"});
}

// Sends no device id; the bearer token is all in the request that identifies the device.
base::Error Client::RemoveDevice(const base::Context& ctx) const {
  return Send(*this, ctx, {"DELETE", "/engine/device"});
}

}  // namespace panel::bwconfig
