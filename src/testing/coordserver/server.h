// The test coordination server's front door: plain HTTP/1.1 on a TCP (or TLS) listener that
// answers GET /key with the server's keys and switches POST /lk2021 to the encrypted channel.
// Inside the channel it first sends the early payload (a node-key challenge), then serves
// cleartext HTTP/2 with the handler given to it.
//
//   Server srv({.Inner = mux});
//   auto l = base::net::Listen("tcp", "127.0.0.1:0");
//   std::thread t([&] { srv.Serve(**l); });
//   ...                       // nodes fetch /key?v=148 and upgrade on /lk2021
//   srv.Close(); t.join();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "base/tls/tls.h"
#include "types/key/machine.h"

namespace testing::coordserver {

// The upgrade protocol name that /lk2021 switches to.
inline constexpr std::string_view kUpgradeProtocol = "larkspire-control-protocol";

struct ServerOptions {
  // The server's Noise key and its legacy key; zero keys are made fresh.
  types::key::MachinePrivate NoiseKey;
  types::key::MachinePrivate LegacyKey;
  // Serves the HTTP/2 requests inside the channel; absent means 404 for all.
  base::http::Handler Inner;
  // When set ("127.0.0.1:P"), every channel's inner stream is copied in clear to a loopback TCP
  // connection to P on which the server also listens: the node's bytes travel towards P, the
  // server's back from it, so a packet analyser decodes the leg as HTTP/2. Tests only.
  std::string MirrorAddr;
  // When not zero, GET /key announces this key as the Noise key instead of the real one (a
  // server whose channel key differs from its answer). Tests only.
  types::key::MachinePublic AnnouncedNoiseKey;
  // Receives one line per noteworthy event (bad upgrades, failed handshakes); none when empty.
  std::function<void(std::string_view)> Logf;
};

class Server {
 public:
  explicit Server(ServerOptions o);
  // Closes the server and waits for its connection threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts on l until Close (or a failure of l), each connection on a thread of its own.
  base::Error Serve(base::net::Listener& l);
  // As Serve, with TLS (config's certificates) around every connection before its request.
  base::Error ServeTLS(base::net::Listener& l, base::tls::Config config);
  // Serves one connection on the calling thread: one HTTP/1.1 request, then the channel.
  void ServeConn(std::unique_ptr<base::net::Conn> c);
  // Stops accepting, closes every connection and waits for Serve's threads.
  void Close();

  // The key the nodes must know to start the handshake.
  types::key::MachinePublic NoisePublic() const { return noiseKey_.Public(); }
  // The answer to GET /key: {"legacyPublicKey":"mkey:...","publicKey":"mkey:..."}.
  std::string KeyJSON() const;
  // The machine key of the node whose channel carries an inner request from remoteAddr (the
  // request's RemoteAddr), or a zero key.
  types::key::MachinePublic PeerOf(std::string_view remoteAddr) const;

 private:
  void Log(std::string_view line) const;
  base::Error ServeLoop(base::net::Listener& l, const base::tls::Config* config);
  void Upgrade(std::unique_ptr<base::net::Conn> c, std::string_view handshakeB64);
  // The two ends of a fresh mirror leg (dialled, accepted), or none.
  std::optional<std::pair<std::shared_ptr<base::net::Conn>, std::shared_ptr<base::net::Conn>>>
  OpenMirror();

  types::key::MachinePrivate noiseKey_, legacyKey_;
  types::key::MachinePublic announcedNoiseKey_;
  std::function<void(std::string_view)> logf_;
  base::http::Server inner_;
  std::string mirrorAddr_;
  std::mutex mirrorMu_;  // guards mirrorL_ and pairs each dial with its accept
  std::unique_ptr<base::net::Listener> mirrorL_;

  mutable std::mutex mu_;  // guards everything below
  bool closed_ = false;
  std::set<base::net::Listener*> listeners_;
  std::set<base::net::Conn*> front_;  // connections still in their HTTP/1.1 phase
  std::map<std::string, types::key::MachinePublic, std::less<>> peers_;  // remote addr -> key
  std::vector<std::thread> threads_;
};

}  // namespace testing::coordserver
