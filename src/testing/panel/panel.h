// A test Panel: the Panel's REST API under /api/v1 over HTTP and HTTPS, with its own JSON
// encoders, scripted by tests directly or through an admin API on a Unix socket.
//
//   testing::panel::Server p({});
//   p.ListenHTTP("127.0.0.1:0");            // and ListenHTTPS with a test CA's certificate
//   p.SetCredentials("http://127.0.0.1:8080", "lkauth-...");
//   ... client signs in ...
//   p.Approve("");                           // the latest sign-in
//
// Admin API (HTTP/JSON; ServeAdmin on a Unix socket):
//   POST /credentials         {"coordinator_url":..,"auth_key":..,"panel_url":..}
//   POST /sign-ins/script     ["slow_down","authorization_pending",..]: the first answers of
//                             every later sign-in's polls
//   POST /sign-ins/approve?user_code=C   also /deny and /expire; no code: the latest sign-in
//   GET  /sign-ins            [{"user_code":..,"state":..,"proof":..,"device":{...DeviceInfo}}]
//                             proof: "", "verified" or "mismatch" (see the verification page)
//   PUT  /config?device=ID    the raw engine configuration (no device: the default); its ETag
//                             changes with every PUT
//   POST /override            {"method":"GET","path":"/api/v1/engine/config","status":503,
//                             "body":"..","times":2}: any status on any route (times 0: always)
//   DELETE /override          drops every override
//   GET  /requests            [{"method":..,"path":..,"headers":{..},"body":..}] as received
//   GET  /reports             the report bodies received, as a JSON list
//   GET  /devices             [{"device_id":..,"device_token":..}]
//   GET  /acme-challenge      {"value":..} the last challenge value set (null when cleared)
// The verification page GET /verify?code=C fetches the nonce from the sign-in's loopback proof
// server (http://127.0.0.1:<port>/ostrel/sign-in-proof), shows it in the element "nonce" and
// posts it back to /verify/proof?code=C, where the Panel checks its SHA-256 against the offer.
// PUT and DELETE of /engine/acme-challenge are also passed to pebble-challtestsrv's /set-txt and
// /clear-txt when ChallTestSrv is set, for the host "_acme-challenge.<https.domain>.".
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "base/tls/tls.h"

namespace testing::panel {

struct Options {
  // "http://127.0.0.1:8055": pebble-challtestsrv's management address; empty: not used.
  std::string ChallTestSrv;
  // Seconds of every sign-in's window and poll interval.
  int64_t SignInSeconds = 600;
  int64_t IntervalSeconds = 1;
};

// One request as the Panel received it.
struct Recorded {
  std::string method, path;
  std::map<std::string, std::string> headers;  // first value of each field, canonical names,
                                               // and "Host"
  std::string body;
};

// A test CA made with the openssl command in dir: ca.crt, and a server certificate for
// localhost, 127.0.0.1 and the addresses (or, for what is no address, host names) in ips signed
// by it. Trust it through SSL_CERT_FILE=CAFile
// before the process's first TLS connection.
struct TestCA {
  std::string CAFile;
  base::tls::Config Server;  // presents the server certificate
};
base::Result<TestCA> NewTestCA(const std::string& dir, const std::vector<std::string>& ips = {});

class Server {
 public:
  explicit Server(Options o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serve the Panel API on a new TCP listener; return its base URL ("http://127.0.0.1:P").
  base::Result<std::string> ListenHTTP(std::string_view addr);
  base::Result<std::string> ListenHTTPS(std::string_view addr, base::tls::Config cfg);
  // Serves the admin API on a Unix socket at path.
  base::Error ServeAdmin(std::string_view path);
  void Close();

  // The Panel API and the admin API as handlers.
  void ServePanel(base::http::ResponseWriter& w, base::http::Request& r);
  void ServeAdminHTTP(base::http::ResponseWriter& w, base::http::Request& r);

  // ---- Scripting ----
  void SetCredentials(std::string coordinator, std::string authKey, std::string panelURL = "");
  void ScriptSignIns(std::vector<std::string> answers);
  // state: "approved", "denied" or "expired"; an empty user code names the latest sign-in.
  bool SetSignInState(std::string_view userCode, std::string_view state);
  // Sets the raw engine configuration of device (empty: every device without its own).
  void SetConfig(std::string_view device, std::string body);
  // status with body for the next `times` requests of method and path (0: until cleared).
  void Override(std::string method, std::string path, int status, std::string body, int times);
  void ClearOverrides();
  std::vector<Recorded> Requests() const;
  std::vector<std::string> Reports() const;
  // device ID -> device token of every device signed in and not removed.
  std::map<std::string, std::string> Devices() const;
  std::optional<std::string> Challenge() const;
  // Adds a join key that POST /join accepts.
  void AddJoinKey(std::string key);

 private:
  struct SignIn {
    std::string deviceCode, userCode, state = "pending", device;  // device: raw DeviceInfo
    std::string proof;                                            // "", "verified" or "mismatch"
    std::deque<std::string> script;
    int64_t expiresUnix = 0;
  };
  struct Device {
    std::string id, token;
  };
  struct Override_ {
    std::string method, path, body;
    int status = 0, times = 0;
  };
  base::Result<std::string> Listen(std::string_view addr, std::optional<base::tls::Config> cfg);
  void Accept(base::net::Listener& l, std::optional<base::tls::Config> cfg);
  // Mints a device and encodes its credentials; mu_ held.
  std::string NewDeviceLocked();
  const Device* Authorized(const base::http::Request& r) const;
  void Forward(std::string_view path, std::string body);
  // The verification page and its proof check; mu_ held.
  void ServeVerifyLocked(base::http::ResponseWriter& w, base::http::Request& r,
                         const std::string& body);

  Options opts_;
  base::http::Server http_;
  base::http::Server admin_;
  std::vector<std::unique_ptr<base::net::Listener>> listeners_;
  std::vector<std::thread> threads_;

  mutable std::mutex mu_;  // guards everything below
  bool closed_ = false;
  std::string coordinator_, authKey_, panelURL_;
  std::vector<std::string> script_;
  std::vector<SignIn> signIns_;
  std::vector<Device> devices_;
  std::vector<std::string> joinKeys_;
  std::map<std::string, std::string, std::less<>> configs_;  // device ID ("" default) -> raw
  int64_t configGen_ = 0;
  std::vector<Override_> overrides_;
  std::vector<Recorded> requests_;
  std::vector<std::string> reports_;
  std::optional<std::string> challenge_;
  int64_t serial_ = 0;
};

}  // namespace testing::panel
