/*
 * Serves a scripted, in-memory Panel for tests: the public handler answers sign-in, join and
 * device requests, while the admin handler and the scripting methods change or read the same state
 * under mu_. A public request is recorded first, then matched against the overrides, and only then
 * routed. A device starts as a sign-in that is polled for a token, or as a join key; the device
 * token it is given then opens the /engine/ routes. Each listener runs on its own thread, and
 * Close shuts listeners and servers before it joins those threads.
 */
#include "testing/panel/panel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "base/crypto/sha.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/status.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "base/rand.h"
#include "base/time.h"

namespace testing::panel {

namespace {

namespace json = base::json;

// Returns two lowercase digits per random byte, high half first: 0xa7 becomes "a7", and Hex(8) is
// 16 characters long.
std::string Hex(size_t nbytes) {
  std::vector<uint8_t> b(nbytes);
  base::CryptoRandom(b);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

void Reply(base::http::ResponseWriter& w, int status, std::string_view body,
           std::string_view type = "application/json") {
  // An empty body sends neither a Content-Type nor any bytes, which is what the 204 and 304
  // answers rely on.
  if (!body.empty()) w.Header().Set("Content-Type", type);
  w.WriteHeader(status);
  if (!body.empty()) w.WriteString(body);
}

// A Panel error answer, written by hand.
void Problem(base::http::ResponseWriter& w, int status, std::string_view code,
             std::string_view detail) {
  std::string out;
  json::Writer j(&out);
  j.BeginObject();
  j.Key("status"), j.Int(status);
  j.Key("code"), j.String(code);
  j.Key("title"), j.String(base::http::StatusText(status));
  j.Key("detail"), j.String(detail);
  j.EndObject();
  Reply(w, status, out);
}

// The member key of a JSON object text, or "".
std::string Member(std::string_view body, std::string_view key) {
  json::Value v;
  // Unmarshal returns an error, so a true result means the text did not parse. Bad JSON, a missing
  // key, a non-string value and an empty string all come out as "", and callers treat them alike
  // as missing.
  if (json::Unmarshal(body, v) || v.kind() != json::Value::Kind::kObject) return "";
  const json::Value* m = v.Find(key);
  return m && m->kind() == json::Value::Kind::kString ? m->AsString() : "";
}

// Passes a limit of 8 << 20 = 8388608 bytes. A failed read yields "", which callers cannot tell
// from a request without a body.
std::string ReadBody(base::http::Request& r) {
  return base::io::ReadAll(*r.Body, 8 << 20).value_or("");
}

}  // namespace

// Lets openssl create a CA and a server certificate signed by it inside dir, which must already
// exist. The result holds the CA only as a path, so dir has to stay in place for as long as CAFile
// is used.
base::Result<TestCA> NewTestCA(const std::string& dir, const std::vector<std::string>& ips) {
  std::string ext = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  for (const std::string& name : ips) {
    unsigned char addr[16];
    bool ip =
        inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
    ext += (ip ? ",IP:" : ",DNS:") + name;
  }
  // set -e ends the script at the first failing step, and the cd lets the steps that follow use
  // bare file names.
  std::string cmd = "set -e; cd '" + dir + "'; " +
                    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout ca.key -out ca.crt -subj /CN=TestPanelCA -days 2 "
                    "-addext basicConstraints=critical,CA:TRUE "
                    "-addext keyUsage=critical,keyCertSign,cRLSign; "
                    "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-keyout srv.key -out srv.csr -subj /CN=localhost; "
                    "echo '" +
                    ext +
                    "' > srv.ext; "
                    "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
                    "-out srv.crt -days 2 -extfile srv.ext";
  // The parentheses put the output of every step into one log. They also confine the cd to a
  // subshell whose redirection is opened before it runs, so a relative dir is resolved from the
  // caller's directory both times.
  std::string quiet = "(" + cmd + ") >'" + dir + "/openssl.log' 2>&1";
  if (std::system(quiet.c_str()) != 0) {
    return base::Unexpected(base::Errorf("test CA: openssl failed, see %s/openssl.log", dir));
  }
  auto crt = base::ReadWholeFile(dir + "/srv.crt");
  auto key = base::ReadWholeFile(dir + "/srv.key");
  if (!crt) return base::Unexpected(crt.error());
  if (!key) return base::Unexpected(key.error());
  auto pair = base::tls::X509KeyPair(*crt, *key);
  if (!pair) return base::Unexpected(pair.error());
  TestCA ca;
  ca.CAFile = dir + "/ca.crt";
  ca.Server.Certificates.push_back(std::move(*pair));
  return ca;
}

// Both handlers capture this, so the Server must stay at its address while they can run; the
// destructor's Close joins the listener threads before the members go away.
Server::Server(Options o) : opts_(std::move(o)) {
  http_.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) {
    ServePanel(w, r);
  };
  admin_.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) {
    ServeAdminHTTP(w, r);
  };
}

Server::~Server() { Close(); }

void Server::Close() {
  {
    // The flag makes a second call return at once, without waiting for a first one still in
    // progress. The lock ends with this block because handlers take mu_ too, and joining their
    // threads while holding it could deadlock.
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Closing comes before joining, since the threads leave their accept loops only when their
  // listener fails. The listener objects stay in listeners_, because the threads still refer to
  // them.
  for (auto& l : listeners_) l->Close();
  http_.Close();
  admin_.Close();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

base::Result<std::string> Server::ListenHTTP(std::string_view addr) {
  return Listen(addr, std::nullopt);
}

base::Result<std::string> Server::ListenHTTPS(std::string_view addr, base::tls::Config cfg) {
  return Listen(addr, std::move(cfg));
}

base::Result<std::string> Server::Listen(std::string_view addr,
                                         std::optional<base::tls::Config> cfg) {
  auto l = base::net::Listen("tcp", addr);
  if (!l) return base::Unexpected(l.error());
  std::string url = (cfg ? "https://" : "http://") + (*l)->LocalAddr().String();
  // The thread needs a pointer that survives the move into listeners_. Later growth of that vector
  // moves the owning pointers, not the listener itself.
  base::net::Listener* raw = l->get();
  listeners_.push_back(std::move(*l));
  threads_.emplace_back([this, raw, cfg = std::move(cfg)] { Accept(*raw, cfg); });
  return url;
}

// Runs on the listener's thread until the listener is closed. Plain connections are left to
// http_.Serve; for TLS this loop accepts by itself, wraps each connection and serves it on a
// thread of its own.
void Server::Accept(base::net::Listener& l, std::optional<base::tls::Config> cfg) {
  if (!cfg) {
    http_.Serve(l);
    return;
  }
  std::vector<std::thread> conns;
  for (;;) {
    auto c = l.Accept();
    if (!c) break;
    std::unique_ptr<base::net::Conn> conn = base::tls::Server(std::move(*c), *cfg);
    conns.emplace_back(
        [this, conn = std::move(conn)]() mutable { http_.ServeConn(std::move(conn)); });
  }
  // Connection threads are joined here and Close joins this thread, so none of them is left using
  // http_ after Close.
  for (auto& t : conns) t.join();
}

base::Error Server::ServeAdmin(std::string_view path) {
  auto l = base::net::Listen("unix", path);
  if (!l) return l.error();
  base::net::Listener* raw = l->get();
  listeners_.push_back(std::move(*l));
  threads_.emplace_back([this, raw] { admin_.Serve(*raw); });
  return {};
}

// ---- Scripting ----

void Server::SetCredentials(std::string coordinator, std::string authKey, std::string panelURL) {
  std::lock_guard lock(mu_);
  coordinator_ = std::move(coordinator);
  authKey_ = std::move(authKey);
  panelURL_ = std::move(panelURL);
}

void Server::ScriptSignIns(std::vector<std::string> answers) {
  std::lock_guard lock(mu_);
  // Each sign-in copies this list when it is created, so a new script affects later sign-ins only,
  // and one sign-in using up its answers takes none from another.
  script_ = std::move(answers);
}

// Searches from the newest sign-in back, so an empty userCode picks the latest one. The state is
// replaced whatever it was; false means nothing matched.
bool Server::SetSignInState(std::string_view userCode, std::string_view state) {
  std::lock_guard lock(mu_);
  for (auto it = signIns_.rbegin(); it != signIns_.rend(); ++it) {
    if (userCode.empty() || it->userCode == userCode) {
      it->state = state;
      return true;
    }
  }
  return false;
}

void Server::SetConfig(std::string_view device, std::string body) {
  std::lock_guard lock(mu_);
  configs_[std::string(device)] = std::move(body);
  // The count goes into the config ETag, so replacing a body by another of the same length is
  // still seen as a change. The device "" holds the default for devices without a config of their
  // own.
  configGen_++;
}

// Overrides are tried in the order they were added and an empty method matches any. A positive
// times counts down to removal; zero or less keeps the override until ClearOverrides.
void Server::Override(std::string method, std::string path, int status, std::string body,
                      int times) {
  std::lock_guard lock(mu_);
  overrides_.push_back({std::move(method), std::move(path), std::move(body), status, times});
}

void Server::ClearOverrides() {
  std::lock_guard lock(mu_);
  overrides_.clear();
}

std::vector<Recorded> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> Server::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

std::map<std::string, std::string> Server::Devices() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& d : devices_) out[d.id] = d.token;
  return out;
}

std::optional<std::string> Server::Challenge() const {
  std::lock_guard lock(mu_);
  return challenge_;
}

void Server::AddJoinKey(std::string key) {
  std::lock_guard lock(mu_);
  joinKeys_.push_back(std::move(key));
}

// ---- The Panel API ----

std::string Server::NewDeviceLocked() {
  // The caller holds mu_. serial_ also numbers the user codes, so after UC-5 the next device is
  // dev-6: ids are unique but not consecutive. The token is "bwdt-" and 32 hex digits.
  Device d{base::Sprintf("dev-%d", ++serial_), "bwdt-" + Hex(16)};
  devices_.push_back(d);
  std::string out;
  json::Writer j(&out);
  j.BeginObject();
  j.Key("device_id"), j.String(d.id);
  j.Key("coordinator_url"), j.String(coordinator_);
  j.Key("auth_key"), j.String(authKey_);
  j.Key("device_token"), j.String(d.token);
  if (!panelURL_.empty()) j.Key("panel_url"), j.String(panelURL_);
  j.EndObject();
  return out;
}

// The caller holds mu_, and the returned pointer leads into devices_, so it is valid only until
// that vector changes. "Bearer " is 7 characters long, hence substr(7).
const Server::Device* Server::Authorized(const base::http::Request& r) const {
  std::string auth = r.Header.Get("Authorization");
  if (!auth.starts_with("Bearer ")) return nullptr;
  std::string_view token = std::string_view(auth).substr(7);
  for (const auto& d : devices_) {
    if (d.token == token) return &d;
  }
  return nullptr;
}

// Does nothing unless a challtestsrv address is set. The outcome is dropped, so a failed post does
// not change the answer the device gets. It can take up to 10 s and must be called without mu_.
void Server::Forward(std::string_view path, std::string body) {
  if (opts_.ChallTestSrv.empty()) return;
  base::http::Client c;
  c.Timeout = 10 * base::Second;
  auto resp = c.Post(base::Background(), opts_.ChallTestSrv + std::string(path), "application/json",
                     std::move(body));
  if (resp) resp->Body->Close();
}

void Server::ServePanel(base::http::ResponseWriter& w, base::http::Request& r) {
  // The body is read before mu_ is taken, so a slow sender does not block other requests. The
  // stream is used up by this; code further down works from rec.body.
  Recorded rec{r.Method, r.URL.Path, {}, ReadBody(r)};
  for (const auto& [k, vals] : r.Header) {
    // Only the first value of a repeated header is recorded.
    if (!vals.empty()) rec.headers.emplace(k, vals.front());
  }
  rec.headers.emplace("Host", r.Host);
  // Held through the routing below, which is why the helpers are named Locked. It is a unique_lock
  // so that overrides and challenge forwarding can release it early.
  std::unique_lock lock(mu_);
  requests_.push_back(rec);
  for (auto it = overrides_.begin(); it != overrides_.end(); ++it) {
    if ((it->method.empty() || it->method == r.Method) && it->path == r.URL.Path) {
      // Status and body are copied out because the erase below destroys the entry. With times 2
      // the first hit leaves 1 and the second reaches 0 and removes it. Overrides come before
      // routing and token checks, so they can also answer for paths that do not exist.
      int status = it->status;
      std::string body = it->body;
      if (it->times > 0 && --it->times == 0) overrides_.erase(it);
      lock.unlock();
      return Reply(w, status, body);
    }
  }
  const std::string& path = rec.path;
  if (path == "/verify" || path == "/verify/proof") return ServeVerifyLocked(w, r, rec.body);
  if (!path.starts_with("/api/v1/")) return Problem(w, 404, "not_found", "no such page");
  // "/api/v1" is 7 characters, so the slash stays: "/api/v1/join" becomes "/join".
  std::string_view route = std::string_view(path).substr(7);

  if (route == "/device-sign-ins" && r.Method == "POST") {
    if (Member(rec.body, "name").empty() || Member(rec.body, "os").empty()) {
      return Problem(w, 400, "bad_request", "name and os are required");
    }
    SignIn s;
    s.deviceCode = "dc-" + Hex(8);
    s.userCode = base::Sprintf("UC-%d", ++serial_);
    // The body is kept as raw text. The check above has shown it to be a JSON object, which lets
    // GET /sign-ins insert it unquoted.
    s.device = rec.body;
    s.script.assign(script_.begin(), script_.end());
    s.expiresUnix = base::Now().Unix() + opts_.SignInSeconds;
    signIns_.push_back(s);
    std::string base = (r.TLS ? "https://" : "http://") + r.Host;
    std::string out;
    json::Writer j(&out);
    j.BeginObject();
    j.Key("device_code"), j.String(s.deviceCode);
    j.Key("user_code"), j.String(s.userCode);
    j.Key("verification_url"), j.String(base + "/verify");
    j.Key("verification_uri_complete"), j.String(base + "/verify?code=" + s.userCode);
    j.Key("expires_at"), j.String(base::Time::Unix(s.expiresUnix, 0).FormatRFC3339());
    j.Key("interval"), j.Int(opts_.IntervalSeconds);
    j.EndObject();
    return Reply(w, 200, out);
  }
  if (route == "/device-sign-ins/token" && r.Method == "POST") {
    std::string code = Member(rec.body, "device_code");
    auto it = std::find_if(signIns_.begin(), signIns_.end(),
                           [&](const SignIn& s) { return s.deviceCode == code; });
    if (it == signIns_.end()) return Problem(w, 400, "invalid_grant", "unknown device code");
    // Scripted answers go before the state. With the script {"slow_down"} and a sign-in already
    // approved, the first poll gets 400 slow_down and the second gets the device.
    if (!it->script.empty()) {
      std::string answer = it->script.front();
      it->script.pop_front();
      return Problem(w, 400, answer, "scripted answer");
    }
    if (it->state == "approved") {
      // A device code yields one device: the next poll finds "used" and is told expired_token.
      it->state = "used";
      return Reply(w, 200, NewDeviceLocked());
    }
    if (it->state == "denied") return Problem(w, 400, "access_denied", "the user said no");
    if (it->state == "expired" || it->state == "used") {
      return Problem(w, 400, "expired_token", "the sign-in is over");
    }
    return Problem(w, 400, "authorization_pending", "waiting for the user");
  }
  if (route == "/join" && r.Method == "POST") {
    std::string key = Member(rec.body, "join_key");
    // The key stays in joinKeys_, so any number of devices can join with it.
    if (key.empty() || std::find(joinKeys_.begin(), joinKeys_.end(), key) == joinKeys_.end()) {
      return Problem(w, 403, "invalid_join_key", "unknown join key");
    }
    return Reply(w, 200, NewDeviceLocked());
  }
  if (!route.starts_with("/engine/")) return Problem(w, 404, "not_found", "no such route");
  // The token is checked before the route, so an unknown /engine/ path answers 401 without a token
  // and 404 with one.
  const Device* d = Authorized(r);
  if (!d) return Problem(w, 401, "unauthorized", "a device token is required");

  if (route == "/engine/config" && r.Method == "GET") {
    // The device's own config comes first, then the default under "", then a built-in one with no
    // services.
    auto it = configs_.find(d->id);
    if (it == configs_.end()) it = configs_.find("");
    std::string body = it != configs_.end()
                           ? it->second
                           : "{\"device_id\":\"" + d->id + "\",\"poll_seconds\":0,\"services\":[]}";
    // Generation 3 and a 57-byte body give "cfg-3-57", quotes included. The generation is shared
    // by all devices, so setting one device's config makes the others fetch theirs again as well.
    std::string etag = base::Sprintf("\"cfg-%d-%d\"", configGen_, int64_t(body.size()));
    if (r.Header.Get("If-None-Match") == etag) {
      w.Header().Set("ETag", etag);
      return Reply(w, 304, "");
    }
    w.Header().Set("ETag", etag);
    return Reply(w, 200, body);
  }
  if (route == "/engine/report" && r.Method == "POST") {
    reports_.push_back(rec.body);
    return Reply(w, 204, "");
  }
  if (route == "/engine/acme-challenge" && (r.Method == "PUT" || r.Method == "DELETE")) {
    // The host name is built from https.domain in the config served to this device, not from the
    // request: "a.example" gives "_acme-challenge.a.example.", with the final dot of a fully
    // qualified name.
    std::string domain;
    auto it = configs_.find(d->id);
    if (it == configs_.end()) it = configs_.find("");
    if (it != configs_.end()) {
      json::Value v;
      if (!json::Unmarshal(it->second, v) && v.kind() == json::Value::Kind::kObject) {
        if (const json::Value* https = v.Find("https")) {
          if (const json::Value* dom = https->Find("domain");
              dom && dom->kind() == json::Value::Kind::kString) {
            domain = dom->AsString();
          }
        }
      }
    }
    std::string out;
    json::Writer j(&out);
    j.BeginObject();
    j.Key("host"), j.String("_acme-challenge." + domain + ".");
    if (r.Method == "PUT") {
      std::string value = Member(rec.body, "value");
      // Checked before challenge_ is assigned, so a rejected PUT leaves the earlier value in
      // place.
      if (value.empty()) return Problem(w, 400, "bad_request", "value is required");
      challenge_ = value;
      j.Key("value"), j.String(value);
    } else {
      challenge_.reset();
    }
    j.EndObject();
    // Forward makes a network call, and holding mu_ through it would stall every other request.
    // Nothing after this point touches shared state.
    lock.unlock();
    Forward(r.Method == "PUT" ? "/set-txt" : "/clear-txt", out);
    return Reply(w, 204, "");
  }
  if (route == "/engine/device" && r.Method == "DELETE") {
    // A copy is needed because d points into devices_, whose elements shift while erase_if runs.
    std::string id = d->id;
    std::erase_if(devices_, [&](const Device& x) { return x.id == id; });
    return Reply(w, 204, "");
  }
  return Problem(w, 404, "not_found", "no such route");
}

// Runs with mu_ held by ServePanel. The page's script fetches a nonce from the device's loopback
// port and posts it to /verify/proof, where its hash is compared with the one in the sign-in
// request. This sets only the proof; approval is a separate step through SetSignInState.
void Server::ServeVerifyLocked(base::http::ResponseWriter& w, base::http::Request& r,
                               const std::string& body) {
  base::http::Values q;
  base::http::ParseQuery(r.URL.RawQuery, &q);
  std::string code = q.Get("code");
  auto it = std::find_if(signIns_.begin(), signIns_.end(),
                         [&](const SignIn& s) { return s.userCode == code; });
  if (it == signIns_.end()) return Reply(w, 404, "no such sign-in\n", "text/plain");
  json::Value device, offer;
  int64_t port = 0;
  std::string want;
  if (!json::Unmarshal(it->device, device)) {
    if (const json::Value* lb = device.Find("loopback")) {
      const json::Value* p = lb->Find("port");
      const json::Value* h = lb->Find("nonce_sha256");
      if (p && p->kind() == json::Value::Kind::kNumber) port = p->AsNumber().Int64().value_or(0);
      if (h && h->kind() == json::Value::Kind::kString) want = h->AsString();
    }
  }
  if (r.URL.Path == "/verify/proof") {
    if (r.Method != "POST") return Reply(w, 405, "");
    auto sum =
        base::crypto::Sha256Sum({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
    static const char digits[] = "0123456789abcdef";
    std::string got;
    for (uint8_t c : sum) got += {digits[c >> 4], digits[c & 15]};
    // The digest is written in lowercase hex and compared as text, so nonce_sha256 must be
    // lowercase too. A sign-in that offered no hash ends as "mismatch".
    it->proof = !want.empty() && got == want ? "verified" : "mismatch";
    return Reply(w, 204, "");
  }
  // By now code equals a stored user code, so the text placed in the page has the form "UC-7".
  std::string page = "<!DOCTYPE html><html><head><title>Sign in " + code +
                     "</title></head><body>"
                     "<h1>Approve the device</h1><p>Code <b id=\"code\">" +
                     code +
                     "</b></p>"
                     "<pre id=\"nonce\">" +
                     std::string(port ? "waiting" : "no loopback offer") + "</pre>";
  // Port 0 stands for no loopback offer, and the page then carries no script. Otherwise the script
  // reads from another origin, which a browser allows only if the loopback server's answer permits
  // it through CORS.
  if (port) {
    page +=
        "<script>\n"
        "fetch('http://127.0.0.1:" +
        std::to_string(port) +
        "/ostrel/sign-in-proof')"
        ".then(r => r.ok ? r.json() : Promise.reject(r.status))"
        ".then(j => { document.getElementById('nonce').textContent = j.nonce;"
        " return fetch('/verify/proof?code=" +
        code +
        "', {method: 'POST', body: j.nonce}); })"
        ".catch(e => { document.getElementById('nonce').textContent = 'failed: ' + e; });\n"
        "</script>";
  }
  page += "</body></html>";
  Reply(w, 200, page, "text/html; charset=utf-8");
}

// ---- The admin API ----

void Server::ServeAdminHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  // No lock is taken for the whole handler, because the Server methods it calls lock mu_
  // themselves.
  std::string body = ReadBody(r);
  std::string path = r.URL.Path;
  base::http::Values q;
  base::http::ParseQuery(r.URL.RawQuery, &q);
  json::Value v;
  bool parsed = !body.empty() && !json::Unmarshal(body, v);
  // A missing or wrongly typed field reads as "" here and as 0 in num. A POST to /credentials that
  // names only coordinator_url therefore clears the other two values.
  auto str = [&](std::string_view key) {
    const json::Value* m = parsed ? v.Find(key) : nullptr;
    return m && m->kind() == json::Value::Kind::kString ? m->AsString() : std::string();
  };
  auto num = [&](std::string_view key) -> int64_t {
    const json::Value* m = parsed ? v.Find(key) : nullptr;
    return m && m->kind() == json::Value::Kind::kNumber ? m->AsNumber().Int64().value_or(0) : 0;
  };
  std::string out;
  json::Writer j(&out);

  if (path == "/credentials" && r.Method == "POST") {
    SetCredentials(str("coordinator_url"), str("auth_key"), str("panel_url"));
    return Reply(w, 204, "");
  }
  if (path == "/sign-ins/script" && r.Method == "POST") {
    // Elements that are not strings are skipped, and a body that is not an array leaves the list
    // empty, which clears the script.
    std::vector<std::string> answers;
    if (parsed && v.kind() == json::Value::Kind::kArray) {
      for (const auto& a : v.AsArray()) {
        if (a.kind() == json::Value::Kind::kString) answers.push_back(a.AsString());
      }
    }
    ScriptSignIns(std::move(answers));
    return Reply(w, 204, "");
  }
  for (std::string_view verb : {"approve", "deny", "expire"}) {
    if (path == "/sign-ins/" + std::string(verb) && r.Method == "POST") {
      std::string_view state = verb == "approve" ? "approved"
                               : verb == "deny"  ? "denied"
                                                 : "expired";
      // Without user_code in the query this acts on the newest sign-in.
      if (!SetSignInState(q.Get("user_code"), state)) return Reply(w, 404, "");
      return Reply(w, 204, "");
    }
  }
  if (path == "/sign-ins" && r.Method == "GET") {
    // signIns_ is read directly here, so this branch takes the lock itself and holds it while
    // writing the list.
    std::lock_guard lock(mu_);
    j.BeginArray();
    for (const auto& s : signIns_) {
      j.BeginObject();
      j.Key("user_code"), j.String(s.userCode);
      j.Key("state"), j.String(s.state);
      j.Key("proof"), j.String(s.proof);
      j.Key("device"), j.Raw(s.device);
      j.EndObject();
    }
    j.EndArray();
    return Reply(w, 200, out);
  }
  if (path == "/config" && r.Method == "PUT") {
    // SetConfig stores its text unchecked, so this is where malformed JSON is turned away. Without
    // a device in the query the body becomes the default config.
    if (!json::Valid(body)) return Reply(w, 400, "");
    SetConfig(q.Get("device"), body);
    return Reply(w, 204, "");
  }
  if (path == "/override" && r.Method == "POST") {
    // Leaving out times gives 0, an override that stays until DELETE /override; leaving out method
    // matches any method.
    Override(str("method"), str("path"), int(num("status")), str("body"), int(num("times")));
    return Reply(w, 204, "");
  }
  if (path == "/override" && r.Method == "DELETE") {
    ClearOverrides();
    return Reply(w, 204, "");
  }
  if (path == "/requests" && r.Method == "GET") {
    j.BeginArray();
    // Requests returns a copy, so a long log is written out without holding up the Panel.
    for (const auto& rec : Requests()) {
      j.BeginObject();
      j.Key("method"), j.String(rec.method);
      j.Key("path"), j.String(rec.path);
      j.Key("headers"), j.BeginObject();
      for (const auto& [k, val] : rec.headers) j.Key(k), j.String(val);
      j.EndObject();
      j.Key("body"), j.String(rec.body);
      j.EndObject();
    }
    j.EndArray();
    return Reply(w, 200, out);
  }
  if (path == "/reports" && r.Method == "GET") {
    j.BeginArray();
    for (const auto& rep : Reports()) {
      // Valid JSON is embedded as it is and anything else as a quoted string, so one malformed
      // report does not spoil the whole array.
      if (json::Valid(rep)) {
        j.Raw(rep);
      } else {
        j.String(rep);
      }
    }
    j.EndArray();
    return Reply(w, 200, out);
  }
  if (path == "/devices" && r.Method == "GET") {
    j.BeginArray();
    // The map orders ids as text, so dev-10 is listed before dev-2.
    for (const auto& [id, token] : Devices()) {
      j.BeginObject();
      j.Key("device_id"), j.String(id);
      j.Key("device_token"), j.String(token);
      j.EndObject();
    }
    j.EndArray();
    return Reply(w, 200, out);
  }
  if (path == "/acme-challenge" && r.Method == "GET") {
    j.BeginObject();
    j.Key("value");
    if (auto c = Challenge()) {
      j.String(*c);
    } else {
      // null tells a test that no challenge is set, either because none came or because a DELETE
      // cleared it.
      j.Null();
    }
    j.EndObject();
    return Reply(w, 200, out);
  }
  Reply(w, 404, "");
}

}  // namespace testing::panel
