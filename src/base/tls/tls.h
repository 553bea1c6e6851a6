// TLS 1.2 and 1.3 over any net::Conn, client and server, backed by OpenSSL.
//
//   tls::Config cfg;
//   cfg.ServerName = "example.com";
//   cfg.NextProtos = {"h2", "http/1.1"};
//   auto conn = tls::Client(std::move(raw), cfg);
//   if (base::Error err = conn->Handshake(ctx)) ...
//
// Records are read from and written to the underlying Conn through memory buffers, so any
// transport works: sockets, the in-memory pipe, the userspace stack, the coordination channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"

namespace base::tls {

inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// "TLS 1.2", "TLS 1.3", or "0x%04x" for others.
std::string VersionName(uint16_t version);

namespace detail {
struct KeyData;
struct PoolData;
}  // namespace detail

// A private key (RSA, EC or Ed25519). It has no printed form.
class PrivateKey {
 public:
  PrivateKey() = default;
  bool IsValid() const { return k_ != nullptr; }
  // "RSA", "EC", "ED25519", ...; empty for an invalid key.
  std::string Algorithm() const;

  // For the implementation.
  explicit PrivateKey(std::shared_ptr<const detail::KeyData> k) : k_(std::move(k)) {}
  const detail::KeyData* data() const { return k_.get(); }

 private:
  std::shared_ptr<const detail::KeyData> k_;
};

// A certificate chain (DER, leaf first) with the leaf's private key.
struct Certificate {
  std::vector<std::string> Chain;
  PrivateKey Key;
};

// The DER certificates of every CERTIFICATE block of pem, in order; other blocks are skipped.
// Fails when there is none or one does not parse.
Result<std::vector<std::string>> ParseCertificatesPEM(std::string_view pem);
// The first private key block of pem: "PRIVATE KEY" (PKCS#8), "RSA PRIVATE KEY" (PKCS#1) or
// "EC PRIVATE KEY" (SEC 1). Encrypted keys are refused.
Result<PrivateKey> ParsePrivateKeyPEM(std::string_view pem);
// A certificate from a PEM chain and a PEM key, checking that the key belongs to the leaf.
Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// A set of trusted certificates. Copies are independent.
class CertPool {
 public:
  CertPool();
  CertPool(const CertPool&);
  CertPool& operator=(const CertPool&);
  CertPool(CertPool&&) noexcept;
  CertPool& operator=(CertPool&&) noexcept;
  ~CertPool();

  // A pool holding the system roots (/etc/ssl/certs), to which more can be added.
  static Result<CertPool> System();
  // A pool of the certificates in pem.
  static Result<CertPool> FromPEM(std::string_view pem);

  // Adds every certificate of pem; fails (adding nothing) when none parses.
  Error AppendCertsFromPEM(std::string_view pem);
  // Adds one DER certificate.
  Error AddCertDER(std::string_view der);
  size_t Len() const;

  // For the implementation.
  const detail::PoolData& data() const { return *p_; }

 private:
  std::unique_ptr<detail::PoolData> p_;
};

// What a server knows of a client when it picks a certificate.
struct ClientHelloInfo {
  std::string ServerName;                    // SNI, empty when the client sent none
  std::vector<std::string> SupportedProtos;  // ALPN protocols offered, in the client's order
};

// Which client certificates a server asks for.
enum class ClientAuthType {
  NoClientCert,                // none requested (the default)
  RequestClientCert,           // requested, not required, not verified
  RequireAndVerifyClientCert,  // required and verified against ClientCAs
};

struct ConnectionState;

// Settings of a client or server connection. A Config may be shared by many connections.
struct Config {
  // Client: the name sent as SNI and checked against the server's certificate (DNS names, or IP
  // SANs when it is an IP literal, which is not sent as SNI).
  std::string ServerName;
  // ALPN protocols, in preference order. The server picks the first of its own that the client
  // offers; without overlap the handshake proceeds without ALPN unless RequireALPN is set.
  std::vector<std::string> NextProtos;
  // Server: refuse a client whose offered protocols share none with NextProtos.
  bool RequireALPN = false;
  // The lowest version accepted: VersionTLS12 (the default) or VersionTLS13.
  uint16_t MinVersion = VersionTLS12;

  // Client: roots that verify the server; unset means the system roots. To trust supplied roots
  // in addition to the system ones, start from CertPool::System() and append.
  std::optional<CertPool> RootCAs;
  // Client: skips verification of the server's chain and name. For tests only: it makes the
  // connection open to any man in the middle. VerifyPeerCertificate still runs.
  bool InsecureSkipVerify = false;
  // Called after normal verification with the presented chain (DER, leaf first) and the
  // verified chains (empty when verification was skipped or not done); an error aborts the
  // handshake with that error.
  std::function<Error(const std::vector<std::string>& raw_certs,
                      const std::vector<std::vector<std::string>>& verified_chains)>
      VerifyPeerCertificate;
  // Called after VerifyPeerCertificate with the connection as far as the handshake has come
  // (ServerName and PeerCertificates set); an error aborts the handshake with that error.
  std::function<Error(const ConnectionState& state)> VerifyConnection;
  // Receives NSS key log lines ("CLIENT_HANDSHAKE_TRAFFIC_SECRET <random> <secret>", no
  // newline) for debugging with packet analysers. The lines are secrets: debugging only.
  std::function<void(std::string_view line)> KeyLogWriter;

  // Server: certificates to present; the first whose leaf matches the SNI name is used, else the
  // first. Client: the first is presented when the server asks for a certificate.
  std::vector<Certificate> Certificates;
  // Server: picks the certificate from the ClientHello; a null result falls back to
  // Certificates, an error aborts the handshake.
  std::function<Result<std::shared_ptr<const Certificate>>(const ClientHelloInfo&)> GetCertificate;
  // Server: called with each ClientHello before the certificate is picked; a list it returns
  // replaces NextProtos for this connection, none keeps NextProtos.
  std::function<std::optional<std::vector<std::string>>(const ClientHelloInfo&)>
      NextProtosForClient;
  // Server: client certificates.
  ClientAuthType ClientAuth = ClientAuthType::NoClientCert;
  // Server: roots that verify client certificates (RequireAndVerifyClientCert); unset means
  // the system roots.
  std::optional<CertPool> ClientCAs;
};

// What a handshake established.
struct ConnectionState {
  bool HandshakeComplete = false;
  uint16_t Version = 0;                       // VersionTLS12 or VersionTLS13
  std::string CipherSuite;                    // IANA name, e.g. "TLS_AES_128_GCM_SHA256"
  std::string NegotiatedProtocol;             // ALPN result, empty when none
  std::string ServerName;                     // SNI: the one sent (client) or received (server)
  bool DidResume = false;                     // the session was resumed
  std::vector<std::string> PeerCertificates;  // DER, leaf first, as presented
  std::vector<std::vector<std::string>> VerifiedChains;  // DER, leaf to root
};

// A TLS connection over another Conn.
//
// Read and Write may run concurrently from two threads; Read and Write do the handshake first
// if it has not been done. Deadlines apply to the underlying connection. CloseWrite sends
// close_notify (the underlying connection stays open); Close closes the underlying connection.
class Conn : public net::Conn {
 public:
  // Runs the handshake, or returns the outcome of the one already run. It ends with ctx's error
  // when ctx is cancelled or passes its deadline, and with a timeout when a deadline of the
  // underlying connection passes. A failed handshake leaves the connection unusable.
  virtual Error Handshake(const Context& ctx) = 0;
  // The state after the handshake (HandshakeComplete false before).
  virtual tls::ConnectionState ConnectionState() const = 0;
  // The underlying connection.
  virtual net::Conn& NetConn() = 0;
};

// A client connection over conn. Configuration errors surface from the handshake.
std::unique_ptr<Conn> Client(std::unique_ptr<net::Conn> conn, Config config);
// A server connection over conn.
std::unique_ptr<Conn> Server(std::unique_ptr<net::Conn> conn, Config config);

// Dials address (net::Dial) and runs the client handshake, both under ctx. An empty
// config.ServerName is taken from the host part of address.
Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view network,
                                   std::string_view address, Config config);

}  // namespace base::tls
