// A test update server: signed feeds and installer packages over HTTPS, with faults.
//
// Signatures are made by the openssl command (`openssl pkeyutl -sign -rawin` with an Ed25519
// key of its own making), and the feed's JSON is written here by hand, so that the client's
// decoder and verifier are checked against an independent producer.
//
//   auto s = testing::updateserver::Server::Start(dir);   // dir: the test's temp directory
//   std::string pkgURL = (*s)->Publish("/pkg/x.msi", bytes);
//   (*s)->Publish("/feed.json", (*s)->Feed((*s)->Release("1.2.0-1", {"fixed"},
//                 {{"amd64", (*s)->PackageJSON(pkgURL, bytes)}})));
//   client.Transport = (*s)->ClientTransport();
//
// The program ostrel-testupdate serves the same for other processes (see main.cc).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/server.h"
#include "base/http/transport.h"
#include "base/net/conn.h"
#include "base/tls/tls.h"

namespace testing::updateserver {

// How one path answers.
struct Route {
  std::string body;
  int status = 200;
  // Bytes left off the end (short download) or added to it (long download); Content-Length
  // matches what is sent, so the stream ends cleanly.
  size_t cut = 0;
  std::string extra;
  // Sends this many bytes of the body, then holds the response until the client goes away or
  // the server closes (-1: no stall).
  long stallAfter = -1;

  // The routes of the download faults.
  static Route Short(std::string body, size_t cut);
  static Route Long(std::string body, std::string extra);
  static Route Stalled(std::string body, long after);
};

// One request as received.
struct Seen {
  std::string method, path, cacheControl;
};

class Server {
 public:
  // Makes a test CA, a server certificate and an Ed25519 signing key in dir and listens on
  // 127.0.0.1 over HTTPS. With signingKey (a PEM file), that key signs instead: TestKeyFile()
  // is the key whose public half test builds bake in as the update key. The certificate names
  // localhost, 127.0.0.1 and hosts (a proxy's target, such as the built-in feed host).
  static base::Result<std::unique_ptr<Server>> Start(const std::string& dir,
                                                     const std::string& signingKey = "",
                                                     const std::string& addr = "127.0.0.1:0",
                                                     const std::vector<std::string>& hosts = {});
  // The test signing key checked in beside this server.
  static std::string TestKeyFile();
  ~Server();

  // "https://127.0.0.1:P".
  const std::string& URL() const { return url_; }
  // The signing key's public half, standard base64 of its 32 bytes.
  const std::string& PublicKey() const { return pub_; }
  // The test CA's certificate file (for SSL_CERT_FILE).
  const std::string& CAFile() const { return caFile_; }
  // A transport that trusts the test CA.
  std::shared_ptr<base::http::Transport> ClientTransport() const;

  // Serves route at path; returns URL() + path. Unknown paths answer 404.
  std::string Publish(const std::string& path, Route route);
  std::string Publish(const std::string& path, std::string body);
  std::vector<Seen> Requests() const;

  // Standard base64 of the Ed25519 signature of data made by openssl with the server's key (or
  // with another key of openssl's making when foreign is set).
  std::string Sign(std::string_view data, bool foreign = false) const;
  // Hex SHA-256 of data, by openssl.
  std::string Sha256(std::string_view data) const;

  // A package record's JSON for bytes published at url.
  std::string PackageJSON(std::string_view url, std::string_view bytes) const;
  // A package record's JSON from its fields as given.
  static std::string PackageJSON(std::string_view url, long long size, std::string_view sha256,
                                 std::string_view signature);
  // A release record's JSON text; packages maps architecture to a package record's JSON.
  static std::string Release(std::string_view version, const std::vector<std::string>& notes,
                             const std::map<std::string, std::string>& packages,
                             std::string_view date = "2026-12-01");
  // The feed document carrying release, signed by the server's key.
  std::string Feed(std::string_view release) const;
  // The feed document with the given signature text.
  static std::string FeedWithSignature(std::string_view release, std::string_view signature);
  // s as a JSON string.
  static std::string Quote(std::string_view s);

  void Close();

 private:
  Server() = default;
  void Handle(base::http::ResponseWriter& w, base::http::Request& r);
  // Runs openssl with args in dir_, input in openssl.in; returns openssl.out ("" on failure).
  std::string RunOpenSSL(const std::string& args, std::string_view input) const;

  std::string dir_, url_, pub_, caFile_;
  base::http::Server http_;
  std::unique_ptr<base::net::Listener> listener_;
  std::thread acceptor_;
  std::pair<base::Context, base::CancelFunc> stop_;

  mutable std::mutex mu_;  // guards routes_, seen_, conns_, and the openssl scratch files
  std::map<std::string, std::shared_ptr<const Route>> routes_;
  std::vector<Seen> seen_;
  std::vector<std::thread> conns_;
};

}  // namespace testing::updateserver
