// The wildcard certificate manager: obtains "*.<domain>" from an ACME CA with dns-01 records
// that the Panel publishes, keeps it with its key and a state record in the profile's
// directory, renews it at two thirds of its lifetime, backs off after failures and serves it to
// the web Service router's TLS handshakes.
//
//   svccert::Manager m;
//   m.Dir = stateDir + "/ostrel-https/" + profile;
//   m.Challenger = challenger;
//   m.Configure("d.example", "https://ca.example/dir");
//   std::jthread t([&](std::stop_token) { m.Run(ctx); });
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/reflect.h"
#include "base/time.h"
#include "base/tls/tls.h"
#include "types/logger/logger.h"

namespace base::http {
class Client;
}  // namespace base::http

namespace panel::svccert {

// Publishes and removes the dns-01 record of the configured domain.
class Challenger {
 public:
  virtual ~Challenger() = default;
  virtual base::Error SetACMEChallenge(const base::Context& ctx, std::string_view value) = 0;
  virtual base::Error ClearACMEChallenge(const base::Context& ctx) = 0;
};

struct Config {
  std::string Domain;     // without "*."
  std::string Directory;  // the ACME directory URL
};

struct Status {
  std::string Domain;
  base::Time NotAfter;  // zero: no held certificate covers the domain
  std::string Error;    // empty: no failure recorded for the domain
};

// The record of state.json.
struct state {
  std::string domain;
  std::string issuer;
  int64_t failures = 0;
  base::Time retry_at;
  std::string error;
};

// The backoff after the n-th failure (n >= 1): 5 min doubled per earlier failure, at most 24 h,
// plus a random 0 to 10 %.
base::Duration backoff(int64_t n);
// state.json's text, and its reading.
std::string encodeState(const state& s);
base::Result<state> decodeState(std::string_view text);

class Manager {
 public:
  std::string Dir;
  std::shared_ptr<svccert::Challenger> Challenger;
  std::shared_ptr<base::http::Client> HTTPClient;  // null: the default client
  types::logger::Logf Logf;
  std::function<void()> OnChange;
  base::Clock* Now = nullptr;  // null: the system clock

  void Configure(std::string_view domain, std::string_view directory);
  void Run(const base::Context& ctx);
  base::Error Step(const base::Context& ctx);
  base::Time NextAttempt();
  base::Result<std::shared_ptr<const base::tls::Certificate>> GetCertificate(
      const base::tls::ClientHelloInfo& hello);
  bool Covers(std::string_view name);
  std::optional<svccert::Status> Status();

  // The certificate with its parsed leaf.
  struct cert {
    std::shared_ptr<const base::tls::Certificate> tls;
    base::Time NotBefore, NotAfter;
    std::vector<std::string> DNSNames;
    bool covers(std::string_view name) const;
  };

  // Reads the domain's files into the state and the held certificate (for tests and fuzzers:
  // every failure leaves that piece as it was).
  void load(const std::string& domain);

 private:
  base::Time now();
  bool valid(const cert& c);
  base::Time dueLocked(const std::string& domain);
  base::Result<std::shared_ptr<const cert>> issue(const base::Context& ctx,
                                                  const std::string& domain,
                                                  const std::string& directory);
  base::Error writeFile(const std::string& name, std::string_view content);
  void ensureWakeLocked();

  std::mutex mu_;
  Config cfg_;
  std::shared_ptr<const cert> cert_;
  state st_;
  std::optional<base::Chan<std::monostate>> wake_;
};

}  // namespace panel::svccert
