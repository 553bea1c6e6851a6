// A VARU relay server for tests: it speaks the frame protocol with its own encoder and decoder
// (so that it checks the client rather than sharing its faults), optionally under TLS with a
// "varukey" key certificate in its chain, behind the GET /varu upgrade (with the fast start).
// It greets each client, opens its sealed client info, answers with a sealed server info,
// forwards packets by node key, answers pings, reports other clients to watchers (PeerPresent,
// PeerGone) and tells a sender when a destination is not connected. Fault switches: an
// all-zero or malformed greeting, dropping every connection, and a ping flood.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/io/io.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/tls/tls.h"
#include "types/key/node.h"

namespace testing::varuserver {

struct Options {
  // Token-bucket values put into each server info; 0 leaves the send rate unlimited.
  int64_t TokenBucketBytesPerSecond = 0;
  int64_t TokenBucketBytesBurst = 0;
  // Fault switch: greet with an all-zero server key.
  bool ZeroKey = false;
  // Fault switch: greet with a wrong magic.
  bool BadGreeting = false;
  // Where to listen; "127.0.0.1:0" picks a free loopback port.
  std::string ListenAddr{"127.0.0.1:0"};
  // The node key; unset: a fresh one.
  std::optional<types::key::NodePrivate> PrivateKey{};
  // Connections start with an HTTP request (GET /varu with "Upgrade: VARU"); false: the frame
  // protocol straight away.
  bool HTTP = true;
  // The status line answering GET /varu/latency-check, the relay's latency probe.
  std::string LatencyCheckStatus{"200 OK"};
  // Serve TLS with this certificate (its chain may end in a key certificate); unset: plain.
  std::optional<base::tls::Certificate> TLSCert{};
};

class Server {
 public:
  explicit Server(Options opts = {});
  ~Server();  // Close()

  // Listens on Options::ListenAddr and serves every connection on its own thread.
  base::Error Start();
  // "ip:port" once started.
  std::string Addr() const;
  // The port once started.
  int Port() const;
  // The key the greeting announces (unless ZeroKey).
  types::key::NodePublic PublicKey() const { return key_.Public(); }
  // Serves one connection on the calling thread until it ends (for pipes).
  void ServeConn(base::net::Conn& conn);
  // The clients logged in now.
  size_t Clients();
  // How many clients have sent the home-region note with 0x01.
  size_t PreferredNotes();
  // How many upgrades were fast starts ("Varu-Fast-Start: 1": no HTTP answer was written).
  size_t FastStarts() const { return fastStarts_; }
  // How many pongs clients have sent.
  size_t Pongs() const { return pongs_; }
  // How many logins succeeded since start.
  size_t Logins() const { return logins_; }
  // The value of the last request's "Ideal-Node" header ("" when absent).
  std::string LastIdealNode();
  // Sends a Health frame with problem to every client.
  void SendHealth(const std::string& problem);
  // Sends a Restarting frame (milliseconds) to every client.
  void SendRestarting(uint32_t reconnect_in_ms, uint32_t try_for_ms);
  // Fault switch: sends n pings to every client at once.
  void PingFlood(int n);
  // Fault switch: sends every client a frame of type 0x05 announcing length bytes (and no more).
  void SendOversizedFrame(uint32_t length);
  // Fault switch: ends every current connection; the server goes on accepting.
  void DropAll();
  // Stops listening and ends every connection.
  void Close();

 private:
  struct Peer;
  void AcceptLoop();
  // The HTTP side of a new stream; false when it did not become a VARU connection.
  bool ServeHTTP(base::net::Conn& conn, base::io::BufReader& br);
  // Greets (after prefix, in one write) and serves the frame protocol read from r.
  void ServeFrames(base::net::Conn& conn, base::io::BufReader& r, std::string prefix);
  // Writes frame to every logged-in client.
  void Broadcast(const std::vector<uint8_t>& frame);

  const Options opts_;
  const types::key::NodePrivate key_;
  std::unique_ptr<base::net::Listener> ln_;
  std::thread accept_;
  std::atomic<size_t> fastStarts_{0};
  std::atomic<size_t> logins_{0};
  std::atomic<size_t> pongs_{0};
  base::Mutex mu_;  // guards every field below
  std::map<types::key::NodePublic, std::shared_ptr<Peer>> peers_;
  std::set<base::net::Conn*> conns_;  // the raw streams being served
  std::vector<std::thread> threads_;
  size_t preferred_ = 0;
  std::string lastIdealNode_;
  bool closed_ = false;
};

// Certificates made with openssl for a test server: a CA, a leaf for the given names signed by
// it, and a self-signed key certificate "varukey<hex of key>" with the given serial.
struct TestCerts {
  std::string Dir;
  std::string CAFile;     // ca.pem
  std::string CertFile;   // leaf.pem
  std::string KeyFile;    // leaf.key
  std::string MetaFile;   // meta.pem, the key certificate
  std::string ChainFile;  // chain.pem: leaf then the key certificate
};
// Makes the files in dir (which must exist); names are DNS names or IP literals of the leaf.
base::Result<TestCerts> MakeTestCerts(const std::string& dir, const std::vector<std::string>& names,
                                      const types::key::NodePublic& key, int metaSerial = 2);
// The server certificate of files: the leaf and key, with the key certificate in the chain
// when withMeta.
base::Result<base::tls::Certificate> LoadCert(const TestCerts& files, bool withMeta);

}  // namespace testing::varuserver
