// A stand-in ACME server for tests: pebble behind an HTTPS proxy that adds what pebble lacks
// (renewal information and profiles in its directory) and lets a test take over one endpoint.
//
//   auto ca = testing::pebble::Start(dir);
//   auto stub = testing::acmestub::Stub::Start(**ca);
//   client.DirectoryURL = (*stub)->DirectoryURL;
//   (*stub)->TakeOver("/order-plz", 1, [](const auto&) { return Answer{429, ...}; });
//
// Every request is recorded. Requests that are not taken over go on to pebble with the stub's own
// Host, so that pebble's signed-URL checks pass and the URLs it hands out name the stub.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "testing/pebble/pebble.h"

namespace testing::acmestub {

// One request as the stub received it.
struct Recorded {
  std::string method, path;  // path with its query
  std::string body;          // the raw body: a flattened JWS for POST
  std::string payload;       // a JWS body's decoded payload
};

// An answer the stub gives in pebble's place.
struct Answer {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

class Stub {
 public:
  // Serves on a free port of ip (loopback by default) with pebble's own HTTPS certificate (so the
  // trust the process has for pebble covers the stub too). Started on a thread inside a
  // namespace, the stub listens and reaches pebble in that namespace.
  static base::Result<std::unique_ptr<Stub>> Start(const pebble::CA& ca,
                                                   const std::string& ip = "127.0.0.1");
  ~Stub();

  std::string DirectoryURL;    // https://<ip>:<port>/dir
  std::string RenewalInfoURL;  // the directory's "renewalInfo": DirectoryURL's origin + "/ari/"

  // The directory's meta.profiles (none: the member is left out).
  void SetProfiles(std::map<std::string, std::string> profiles);
  // Answers every GET below RenewalInfoURL (default 404).
  void SetRenewalInfo(Answer a);
  // The next n requests whose path starts with prefix are answered by fn (n 0: all of them).
  void TakeOver(std::string prefix, int n, std::function<Answer(const Recorded&)> fn);
  // The recorded requests whose path starts with prefix, oldest first.
  std::vector<Recorded> Requests(const std::string& prefix = "") const;

 private:
  Stub() = default;
  void Serve(base::http::ResponseWriter& w, base::http::Request& r);
  Answer Forward(base::http::Request& r, const std::string& body);

  struct Override {
    std::string prefix;
    int left = 0;  // 0: unlimited
    std::function<Answer(const Recorded&)> fn;
  };
  std::string upstream_;  // pebble's origin: https://127.0.0.1:<port>
  std::string host_;      // the stub's host:port
  base::http::Client client_;
  base::http::Server srv_;
  std::unique_ptr<base::net::Listener> listener_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> profiles_;
  Answer renewal_{404, R"({"type":"urn:ietf:params:acme:error:malformed"})", {}};
  std::vector<Override> overrides_;
  std::vector<Recorded> seen_;
};

}  // namespace testing::acmestub
