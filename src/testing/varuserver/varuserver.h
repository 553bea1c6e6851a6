// A VARU relay server for tests: it speaks the frame protocol with its own encoder and decoder
// (so that it checks the client rather than sharing its faults), greets each client, opens its
// sealed client info, answers with a sealed server info, forwards packets by node key, answers
// pings, and tells a sender when a destination is not connected.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/net/conn.h"
#include "base/sync.h"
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
};

class Server {
 public:
  explicit Server(Options opts = {});
  ~Server();  // Close()

  // Listens on 127.0.0.1 with a kernel-chosen port and serves every connection on its own
  // thread.
  base::Error Start();
  // "127.0.0.1:port" once started.
  std::string Addr() const;
  // The key the greeting announces (unless ZeroKey).
  types::key::NodePublic PublicKey() const { return key_.Public(); }
  // Serves one connection on the calling thread until it ends (for pipes).
  void ServeConn(base::net::Conn& conn);
  // The clients logged in now.
  size_t Clients();
  // How many clients have sent the home-region note with 0x01.
  size_t PreferredNotes();
  // Sends a Health frame with problem to every client.
  void SendHealth(const std::string& problem);
  // Sends a Restarting frame (milliseconds) to every client.
  void SendRestarting(uint32_t reconnect_in_ms, uint32_t try_for_ms);
  // Fault switch: sends n pings to every client at once.
  void PingFlood(int n);
  // Fault switch: ends every current connection; the server goes on accepting.
  void DropAll();
  // Stops listening and ends every connection.
  void Close();

 private:
  struct Peer;
  void AcceptLoop();
  // Writes frame to every logged-in client.
  void Broadcast(const std::vector<uint8_t>& frame);

  const Options opts_;
  const types::key::NodePrivate key_;
  std::unique_ptr<base::net::Listener> ln_;
  std::thread accept_;
  base::Mutex mu_;  // guards peers_, conns_, threads_, preferred_ and closed_
  std::map<types::key::NodePublic, std::shared_ptr<Peer>> peers_;
  std::vector<std::shared_ptr<base::net::Conn>> conns_;
  std::vector<std::thread> threads_;
  size_t preferred_ = 0;
  bool closed_ = false;
};

}  // namespace testing::varuserver
