// The SOCKS5 wire forms: greeting, authentication, requests, replies, addresses and the UDP
// datagram header. Multi-byte integers are big-endian.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/io/io.h"

namespace net::socks5 {

// Authentication methods.
inline constexpr uint8_t kNoAuthRequired = 0x00;
inline constexpr uint8_t kPasswordAuth = 0x02;
inline constexpr uint8_t kNoAcceptableAuth = 0xFF;

// Commands.
inline constexpr uint8_t kConnect = 1;
inline constexpr uint8_t kUDPAssociate = 3;

// Address types (ATYP).
inline constexpr uint8_t kIPv4 = 1;
inline constexpr uint8_t kDomainName = 3;
inline constexpr uint8_t kIPv6 = 4;

// Reply codes.
inline constexpr uint8_t kSuccess = 0;
inline constexpr uint8_t kGeneralFailure = 1;
inline constexpr uint8_t kCommandNotSupported = 7;

// A SOCKS address: an IP address in text form or a domain name, and a port.
struct socksAddr {
  uint8_t addrType = 0;
  std::string addr;
  uint16_t port = 0;

  // "addr:port", "[addr]:port" when addr contains a colon.
  std::string hostPort() const;
  std::string String() const { return hostPort(); }
  // ATYP, the address bytes and the port.
  base::Result<std::vector<uint8_t>> marshal() const;

  friend auto operator<=>(const socksAddr&, const socksAddr&) = default;
};

struct request {
  uint8_t command = 0;
  socksAddr destination;
};

// The header of a UDP datagram.
struct udpRequest {
  uint8_t frag = 0;
  socksAddr addr;

  // RSV 0, 0, FRAG and the address.
  base::Result<std::vector<uint8_t>> marshal() const;
  std::string String() const;
};

// A reply to a request.
struct response {
  uint8_t reply = 0;
  socksAddr bindAddr;

  // VER 5, REP, RSV 0 and the bound address.
  base::Result<std::vector<uint8_t>> marshal() const;
};

// A reply with code and the zero address (IPv4 0.0.0.0, port 0).
response errorResponse(uint8_t code);

// Reads the greeting; fails unless it is version 5 and offers method.
base::Error parseClientGreeting(base::io::Reader& r, uint8_t method);
// Reads an RFC 1929 authentication message: (user name, password).
base::Result<std::pair<std::string, std::string>> parseClientAuth(base::io::Reader& r);
// Reads a request header and its destination.
base::Result<request> parseClientRequest(base::io::Reader& r);
// Reads ATYP, the address and the port.
base::Result<socksAddr> parseSocksAddr(base::io::Reader& r);
// Splits a datagram into its header and payload (a view into datagram).
base::Result<std::pair<udpRequest, std::span<const uint8_t>>> parseUDPRequest(
    std::span<const uint8_t> datagram);

// kDomainName for a text that is no IP address, kIPv4 for an IPv4 (or IPv4-mapped) address,
// else kIPv6.
uint8_t getAddrType(std::string_view addr);
// The host and port of an address text; the port must be a decimal number below 65536.
base::Result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view hostport);
// Whether err, or the error it wraps one level down, reports itself as a timeout.
bool isTimeout(const base::Error& err);

// An error on the destination side of a copy (writing to it or half-closing it).
class dstError : public base::ErrorBase {
 public:
  explicit dstError(base::Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.String(); }
  base::Error Unwrap() const override { return err_; }

 private:
  base::Error err_;
};

// A writer whose write errors come back as dstError.
class dstWriter : public base::io::Writer {
 public:
  explicit dstWriter(base::io::Writer& w) : w_(w) {}
  base::io::IoResult Write(std::span<const uint8_t> p) override;

 private:
  base::io::Writer& w_;
};

}  // namespace net::socks5
