// The loopback sign-in proof: a one-shot HTTP server on 127.0.0.1 that keeps a random nonce for
// the Panel's sign-in page. The Panel gets only the server's port and the SHA-256 of the nonce;
// a browser page of an allowed origin fetches the nonce once, which shows the Panel that the
// browser approving the sign-in runs on this machine. The server closes after the first fetch,
// after 10 minutes, or on Close.
//
//   auto proof = bwconfig::StartLoopbackProof({panelURL});
//   if (proof) info.loopback = (*proof)->Offer();
//   ...
//   (*proof)->Allow({start.verification_url});
//   ...
//   (*proof)->Close();
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "panel/bwconfig/bwconfig.h"

namespace base::http {
class Server;
}
namespace base::net {
class Listener;
}

namespace panel::bwconfig {

inline constexpr std::string_view kLoopbackProofPath = "/ostrel/sign-in-proof";

class LoopbackProof {
 public:
  ~LoopbackProof();
  LoopbackProof(const LoopbackProof&) = delete;
  LoopbackProof& operator=(const LoopbackProof&) = delete;

  LoopbackOffer Offer() const;
  // Adds the origins of urls; URLs that do not parse or name no http(s) host are skipped.
  void Allow(const std::vector<std::string>& urls);
  // Shuts the server down; a second call does nothing.
  void Close();
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r);

  int port() const { return port_; }
  // The allowed origins, in the order added.
  std::vector<std::string> origins() const;
  // For tests: the nonce text.
  const std::string& nonceForTest() const { return nonce_; }

 private:
  friend base::Result<std::shared_ptr<LoopbackProof>> StartLoopbackProof(
      const std::vector<std::string>&, base::Clock*);
  LoopbackProof() = default;
  void closeLater();

  std::string nonce_;  // 64 lower-case hex digits
  int port_ = 0;
  std::unique_ptr<base::net::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  std::thread serving_;
  base::Timer timer_;

  mutable std::mutex mu_;  // guards the members below
  std::vector<std::string> origins_;
  bool used_ = false;
  bool closed_ = false;
  std::thread closer_;
};

// Starts a proof whose server allows the origins of urls and closes itself after 10 minutes on
// clock (null: real time).
base::Result<std::shared_ptr<LoopbackProof>> StartLoopbackProof(
    const std::vector<std::string>& urls, base::Clock* clock = nullptr);

}  // namespace panel::bwconfig
