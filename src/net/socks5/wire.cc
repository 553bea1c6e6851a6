#include "net/socks5/wire.h"

#include <charconv>

#include "base/format.h"
#include "base/net/net.h"
#include "base/netip/netip.h"

namespace net::socks5 {

namespace {

using base::Errorf;
using base::NewError;
using base::Unexpected;

// Reads exactly buf.size() bytes; any shortfall is failure.
bool readFull(base::io::Reader& r, std::span<uint8_t> buf) {
  return !base::io::ReadFull(r, buf).err;
}

// Reads one length-prefixed text whose length byte is n.
base::Result<std::string> readText(base::io::Reader& r, size_t n, const char* what) {
  std::string s(n, '\0');
  if (!readFull(r, std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()))) {
    return Unexpected(NewError(what));
  }
  return s;
}

void appendPort(std::vector<uint8_t>& b, uint16_t port) {
  b.push_back(uint8_t(port >> 8));
  b.push_back(uint8_t(port));
}

// An IP address without a zone, as the text forms here allow.
std::optional<base::netip::Addr> parseIP(std::string_view s) {
  auto ip = base::netip::ParseAddr(s);
  if (!ip || !ip->Zone().empty()) return std::nullopt;
  return *ip;
}

}  // namespace

std::string socksAddr::hostPort() const {
  return base::net::JoinHostPort(addr, std::to_string(port));
}

base::Result<std::vector<uint8_t>> socksAddr::marshal() const {
  std::vector<uint8_t> b{addrType};
  switch (addrType) {
    case kIPv4: {
      auto ip = parseIP(addr);
      if (!ip || !(ip->Is4() || ip->Is4In6())) {
        return Unexpected(NewError("invalid IPv4 address for binding"));
      }
      auto a = ip->Unmap().As4();
      b.insert(b.end(), a.begin(), a.end());
      break;
    }
    case kDomainName:
      if (addr.size() > 255) return Unexpected(NewError("invalid domain name for binding"));
      b.push_back(uint8_t(addr.size()));
      b.insert(b.end(), addr.begin(), addr.end());
      break;
    case kIPv6: {
      auto ip = parseIP(addr);
      if (!ip) return Unexpected(NewError("invalid IPv6 address for binding"));
      auto a = ip->As16();
      b.insert(b.end(), a.begin(), a.end());
      break;
    }
    default:
      return Unexpected(NewError("unsupported address type"));
  }
  appendPort(b, port);
  return b;
}

base::Result<std::vector<uint8_t>> udpRequest::marshal() const {
  auto a = addr.marshal();
  if (!a) return a;
  std::vector<uint8_t> b{0, 0, frag};
  b.insert(b.end(), a->begin(), a->end());
  return b;
}

std::string udpRequest::String() const {
  return base::Sprintf("{frag:%d addr:%s}", frag, addr.hostPort());
}

base::Result<std::vector<uint8_t>> response::marshal() const {
  auto a = bindAddr.marshal();
  if (!a) return a;
  std::vector<uint8_t> b{5, reply, 0};
  b.insert(b.end(), a->begin(), a->end());
  return b;
}

response errorResponse(uint8_t code) { return response{code, socksAddr{kIPv4, "0.0.0.0", 0}}; }

base::Error parseClientGreeting(base::io::Reader& r, uint8_t method) {
  uint8_t hdr[2];
  if (!readFull(r, hdr)) return NewError("could not read packet header");
  if (hdr[0] != 5) return NewError("incompatible SOCKS version");
  std::vector<uint8_t> methods(hdr[1]);
  if (!readFull(r, methods)) return NewError("could not read methods");
  for (uint8_t m : methods) {
    if (m == method) return nullptr;
  }
  return NewError("no acceptable auth methods");
}

base::Result<std::pair<std::string, std::string>> parseClientAuth(base::io::Reader& r) {
  uint8_t hdr[2];
  if (!readFull(r, hdr)) return Unexpected(NewError("could not read auth packet header"));
  if (hdr[0] != 1) return Unexpected(NewError("bad SOCKS auth version"));
  auto user = readText(r, hdr[1], "could not read auth packet username");
  if (!user) return Unexpected(user.error());
  uint8_t plen;
  if (!readFull(r, std::span(&plen, 1))) {
    return Unexpected(NewError("could not read auth packet password length"));
  }
  auto pass = readText(r, plen, "could not read auth packet password");
  if (!pass) return Unexpected(pass.error());
  return std::pair(std::move(*user), std::move(*pass));
}

base::Result<request> parseClientRequest(base::io::Reader& r) {
  uint8_t hdr[3];
  if (!readFull(r, hdr)) return Unexpected(NewError("could not read packet header"));
  auto dst = parseSocksAddr(r);
  if (!dst) return Unexpected(dst.error());
  return request{hdr[1], std::move(*dst)};
}

base::Result<socksAddr> parseSocksAddr(base::io::Reader& r) {
  socksAddr a;
  if (!readFull(r, std::span(&a.addrType, 1))) {
    return Unexpected(NewError("could not read address type"));
  }
  switch (a.addrType) {
    case kIPv4: {
      std::array<uint8_t, 4> b;
      if (!readFull(r, b)) return Unexpected(NewError("could not read IPv4 address"));
      a.addr = base::netip::AddrFrom4(b).String();
      break;
    }
    case kDomainName: {
      uint8_t n;
      if (!readFull(r, std::span(&n, 1))) {
        return Unexpected(NewError("could not read domain name size"));
      }
      auto name = readText(r, n, "could not read domain name");
      if (!name) return Unexpected(name.error());
      a.addr = std::move(*name);
      break;
    }
    case kIPv6: {
      std::array<uint8_t, 16> b;
      if (!readFull(r, b)) return Unexpected(NewError("could not read IPv6 address"));
      a.addr = base::netip::AddrFrom16(b).String();
      break;
    }
    default:
      return Unexpected(NewError("unsupported address type"));
  }
  uint8_t p[2];
  if (!readFull(r, p)) return Unexpected(NewError("could not read port"));
  a.port = uint16_t(p[0] << 8 | p[1]);
  return a;
}

base::Result<std::pair<udpRequest, std::span<const uint8_t>>> parseUDPRequest(
    std::span<const uint8_t> datagram) {
  if (datagram.size() < 4) return Unexpected(NewError("invalid packet length"));
  if (datagram[0] != 0 || datagram[1] != 0) {
    return Unexpected(NewError("invalid udp request header"));
  }
  std::span<const uint8_t> rest = datagram.subspan(3);
  base::io::StringReader r(
      std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  auto a = parseSocksAddr(r);
  if (!a) return Unexpected(a.error());
  size_t used = datagram.size() - r.Len();
  return std::pair(udpRequest{datagram[2], std::move(*a)}, datagram.subspan(used));
}

uint8_t getAddrType(std::string_view addr) {
  auto ip = parseIP(addr);
  if (!ip) return kDomainName;
  if (ip->Is4() || ip->Is4In6()) return kIPv4;
  return kIPv6;
}

base::Result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view hostport) {
  auto hp = base::net::SplitHostPort(hostport);
  if (!hp) return Unexpected(hp.error());
  const std::string& ps = hp->second;
  int64_t port = 0;
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ec != std::errc() || end != ps.data() + ps.size() || ps.empty()) {
    return Unexpected(Errorf("invalid port number %q", ps));
  }
  if (port < 0 || port >= 65536) return Unexpected(Errorf("invalid port number %d", port));
  return std::pair(std::move(hp->first), uint16_t(port));
}

bool isTimeout(const base::Error& err) { return err && base::net::IsTimeout(err); }

base::io::IoResult dstWriter::Write(std::span<const uint8_t> p) {
  base::io::IoResult r = w_.Write(p);
  if (r.err) r.err = base::MakeError<dstError>(r.err);
  return r;
}

}  // namespace net::socks5
