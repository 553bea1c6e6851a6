// NAT-PMP (RFC 6886) and PCP (RFC 6887) answers over the shared mapping table.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "testing/portmapgw/gateway.h"

namespace testing::portmapgw {
namespace {

// The first request byte picks the protocol: HandlePxp passes 0 to handlePMP and 2 to handlePCP
// when that protocol is enabled. NAT-PMP answers never set this byte, because their buffers start
// out zeroed.
constexpr uint8_t kPMPVersion = 0;
constexpr uint8_t kPCPVersion = 2;
constexpr size_t kPCPMaxSize = 1100;

// PCP result codes (RFC 6887 section 7.4).
enum PCPResult : uint8_t {
  kSuccess = 0,
  kUnsuppVersion = 1,
  kNotAuthorized = 2,
  kMalformedRequest = 3,
  kUnsuppOpcode = 4,
  kUnsuppOption = 5,
  kMalformedOption = 6,
  kUnsuppProtocol = 9,
  kCannotProvideExternal = 11,
  kAddressMismatch = 12,
};
constexpr uint8_t kOptPreferFailure = 2;
// How long a PCP error is said to last, in seconds.
constexpr uint32_t kErrorLifetime = 30;

// The Put and Get helpers use network byte order and check no bounds, so the caller must size the
// buffer or check the request length first. Port 8080 is stored as 0x1f, 0x90.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}
uint16_t Get16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  // The first byte is widened before its shift.
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Writes a dotted IPv4 address as 4 bytes at b[at].
void PutIPv4(std::vector<uint8_t>& b, size_t at, const std::string& ip) {
  // inet_pton already yields network byte order, so the four bytes are copied without swapping.
  in_addr a{};
  inet_pton(AF_INET, ip.c_str(), &a);
  std::memcpy(&b[at], &a, 4);
}
// Writes a dotted IPv4 address in the IPv4-mapped IPv6 form (16 bytes) at b[at].
void PutMapped(std::vector<uint8_t>& b, size_t at, const std::string& ip) {
  // The zeros are written explicitly because handlePCP passes a buffer that began as a copy of the
  // request.
  std::fill(b.begin() + long(at), b.begin() + long(at) + 10, 0);
  b[at + 10] = b[at + 11] = 0xff;
  PutIPv4(b, at + 12, ip);
}
// The dotted IPv4 address of a 16-byte IPv4-mapped field, or "" when it is no such address.
std::string GetMapped(std::span<const uint8_t> b, size_t at) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The "" returned here cannot equal a dotted source address, so handlePCP turns such a field
  // into kAddressMismatch.
  if (std::memcmp(&b[at], kPrefix, 12) != 0) return "";
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &b[at + 12], buf, sizeof buf) ? buf : "";
}

}  // namespace

std::string_view PMPResultName(int code) {
  static constexpr std::string_view kNames[] = {"Success",        "UnsupportedVersion",
                                                "NotAuthorized",  "NetworkFailure",
                                                "OutOfResources", "UnsupportedOpcode"};
  return code >= 0 && code < 6 ? kNames[code] : "Unknown";
}

// Appends an entry and returns its index, which stays usable when the vector moves its elements.
// Both callers hold mu_, then set Lease and Expires and call syncLocked. The source doubles as the
// description, so SOAP listings show "pmp" or "pcp" there.
int Gateway::addPxpLocked(std::string_view source, std::string_view proto, uint16_t ext,
                          const std::string& client, uint16_t internalPort) {
  Mapping m;
  m.Source = m.Description = source;
  m.Protocol = proto;
  m.ExternalPort = ext;
  m.InternalClient = client;
  m.InternalPort = internalPort;
  table_.push_back(std::move(m));
  return int(table_.size() - 1);
}

// A version that is not served is refused in the format of a protocol that is, PCP first. With
// only PCP enabled, a version 0 request gets a 24-byte PCP refusal; with only NAT-PMP enabled, a
// version 2 request gets an 8-byte NAT-PMP one. An empty vector means no answer. The size check
// here is what lets both handlers read req[1].
std::vector<uint8_t> Gateway::HandlePxp(std::span<const uint8_t> req, const std::string& src) {
  if (req.size() < 2) return {};
  const uint8_t version = req[0];
  if (version == kPMPVersion && opts_.ServePMP) return handlePMP(req, src);
  if (version == kPCPVersion && opts_.ServePCP) return handlePCP(req, src);
  if (req[1] & 0x80) return {};  // an answer, never answered
  if (opts_.ServePCP) {
    // A PCP server names the version it speaks in its UNSUPP_VERSION answer.
    std::vector<uint8_t> out(24, 0);
    out[0] = kPCPVersion;
    // The high bit marks an answer, so opcode 1 goes back as 0x81.
    out[1] = uint8_t(0x80 | (req[1] & 0x7f));
    out[3] = kUnsuppVersion;
    Put32(out, 4, kErrorLifetime);
    Put32(out, 8, Epoch());
    return out;
  }
  if (opts_.ServePMP) {
    std::vector<uint8_t> out(8, 0);
    out[1] = uint8_t(0x80 | (req[1] & 0x7f));
    Put16(out, 2, 1);  // UnsupportedVersion
    Put32(out, 4, Epoch());
    return out;
  }
  return {};
}

std::vector<uint8_t> Gateway::handlePMP(std::span<const uint8_t> req, const std::string& src) {
  const uint8_t op = req[1];
  if (op & 0x80) return {};
  if (op == 0) {
    std::vector<uint8_t> out(12, 0);
    out[1] = 128;
    Put16(out, 2, uint16_t(opts_.PMPResult));
    Put32(out, 4, Epoch());
    // A refusal leaves the four address bytes zero.
    if (opts_.PMPResult == 0) PutIPv4(out, 8, externalIP());
    if (opts_.PMPResult != 0)
      log(base::Sprintf("pmp refuse public-address from %s: result %d", src, opts_.PMPResult));
    return out;
  }
  if (op != 1 && op != 2) {
    std::vector<uint8_t> out(8, 0);
    out[1] = uint8_t(0x80 | op);
    Put16(out, 2, 5);  // UnsupportedOpcode
    Put32(out, 4, Epoch());
    return out;
  }
  // The length is checked only now because the public-address request above is shorter. A
  // truncated mapping request gets no answer at all.
  if (req.size() < 12) return {};
  const std::string proto = op == 1 ? "UDP" : "TCP";
  const uint16_t internalPort = Get16(req, 4);
  const uint16_t suggested = Get16(req, 6);
  const uint32_t lifetime = Get32(req, 8);
  std::vector<uint8_t> out(16, 0);
  out[1] = uint8_t(0x80 | op);
  Put16(out, 8, internalPort);
  // Fills in what differs between outcomes. The opcode and internal port are already in the
  // buffer, so refusals carry them too.
  auto answer = [&](int result, uint16_t ext, uint32_t granted) {
    Put16(out, 2, uint16_t(result));
    Put32(out, 4, Epoch());
    Put16(out, 10, ext);
    Put32(out, 12, granted);
    return out;
  };
  if (opts_.PMPResult != 0) {
    log(base::Sprintf("pmp refuse %s %s:%d: result %d", proto, src, internalPort, opts_.PMPResult));
    return answer(opts_.PMPResult, 0, 0);
  }
  std::lock_guard lock(mu_);
  if (lifetime == 0) {
    // A delete: one mapping, or with internal port 0 every mapping of the client.
    bool changed = false;
    // The index advances only when nothing was erased, since erase moves the next entry into slot
    // i. Internal port 0 still matches only the protocol of the opcode, and UPnP entries stay.
    for (size_t i = 0; i < table_.size();) {
      const Mapping& m = table_[i];
      if (m.Source != "upnp" && m.InternalClient == src && m.Protocol == proto &&
          (internalPort == 0 || m.InternalPort == internalPort)) {
        log(base::Sprintf("unmap pmp %s %d -> %s:%d", proto, m.ExternalPort, src, m.InternalPort));
        table_.erase(table_.begin() + long(i));
        changed = true;
      } else {
        i++;
      }
    }
    if (changed) syncLocked();
    // The answer is success even when nothing matched, so repeating a delete does no harm.
    return answer(0, 0, 0);
  }
  if (internalPort == 0) return answer(2, 0, 0);  // a mapping needs a port: NotAuthorized
  const uint32_t granted = capLifetime(lifetime);
  // An existing mapping is renewed in place: it keeps its external port and Source, and the
  // suggested port is not looked at.
  int i = findInternalLocked(src, proto, internalPort);
  if (i < 0) {
    const uint16_t ext = freePortLocked(proto, suggested);
    if (ext == 0) return answer(4, 0, 0);  // OutOfResources
    i = addPxpLocked("pmp", proto, ext, src, internalPort);
  }
  // The reference is taken only after addPxpLocked, whose push_back can reallocate the table.
  Mapping& m = table_[size_t(i)];
  m.Lease = granted;
  m.Expires = Clock::now() + std::chrono::seconds(granted);
  log(base::Sprintf("map pmp %s %d -> %s:%d lifetime %d", proto, m.ExternalPort, src, internalPort,
                    granted));
  syncLocked();
  return answer(0, m.ExternalPort, granted);
}

std::vector<uint8_t> Gateway::handlePCP(std::span<const uint8_t> req, const std::string& src) {
  if (req[1] & 0x80) return {};  // an answer, never answered
  // The answer starts as a copy of the request (RFC 6887 section 8.3), which error answers
  // keep; a success rewrites the opcode-specific fields.
  std::vector<uint8_t> out(req.begin(), req.begin() + long(std::min(req.size(), kPCPMaxSize)));
  // Even a two-byte request gets a full 24-byte header back. Other lengths are cut down to a
  // multiple of 4, so 30 bytes become 28.
  if (out.size() < 24) out.resize(24, 0);
  out.resize(out.size() & ~size_t(3));
  const uint8_t op = req[1];
  out[1] = uint8_t(0x80 | op);
  out[2] = 0;
  // From here the client address and lifetime must be read from req, because the answer header
  // overwrites those bytes in out.
  std::fill(out.begin() + 12, out.begin() + 24, 0);
  auto answer = [&](uint8_t result, uint32_t lifetime) {
    out[3] = result;
    Put32(out, 4, lifetime);
    Put32(out, 8, Epoch());
    if (result != kSuccess)
      log(base::Sprintf("pcp refuse opcode %d from %s: result %d", op, src, result));
    return out;
  };
  // Lengths are checked before any field past the opcode is read: the common header takes 24
  // bytes, and a MAP request needs 60.
  if (req.size() < 24 || req.size() > kPCPMaxSize || req.size() % 4 != 0)
    return answer(kMalformedRequest, kErrorLifetime);
  if (op != 0 && op != 1) return answer(kUnsuppOpcode, kErrorLifetime);
  if (op == 1 && req.size() < 60) return answer(kMalformedRequest, kErrorLifetime);
  // Options after the MAP fields: each is code, reserved, length and data padded to 4 bytes.
  bool preferFailure = false;
  for (size_t at = op == 1 ? 60 : 24; at < req.size();) {
    if (at + 4 > req.size()) return answer(kMalformedOption, kErrorLifetime);
    const uint8_t code = req[at];
    const size_t len = Get16(req, at + 2);
    if (at + 4 + len > req.size()) return answer(kMalformedOption, kErrorLifetime);
    if (code == kOptPreferFailure) {
      preferFailure = true;
    } else if (code < 128) {
      return answer(kUnsuppOption, kErrorLifetime);  // mandatory to process, not known here
    }
    // The length field excludes the padding, so the step rounds it up: a length of 5 advances by 4
    // + 8 = 12 bytes.
    at += 4 + ((len + 3) & ~size_t(3));
  }
  if (GetMapped(req, 8) != src) return answer(kAddressMismatch, kErrorLifetime);
  // A configured refusal comes after the format and address checks, so a bad request still gets
  // its own error code.
  if (opts_.PCPResult != 0) return answer(uint8_t(opts_.PCPResult), kErrorLifetime);
  if (op == 0) return answer(kSuccess, 0);  // ANNOUNCE

  const uint32_t lifetime = Get32(req, 4);
  std::array<uint8_t, 12> nonce;
  std::copy(req.begin() + 24, req.begin() + 36, nonce.begin());
  const uint8_t protoNum = req[36];
  if (protoNum != 17 && protoNum != 6) return answer(kUnsuppProtocol, kErrorLifetime);
  const std::string proto = protoNum == 17 ? "UDP" : "TCP";
  const uint16_t internalPort = Get16(req, 40);
  const uint16_t suggested = Get16(req, 42);
  if (internalPort == 0) return answer(kMalformedRequest, kErrorLifetime);

  std::lock_guard lock(mu_);
  int i = findInternalLocked(src, proto, internalPort);
  // A mapping made by PCP belongs to its nonce; one made by NAT-PMP takes the first nonce.
  if (i >= 0 && table_[size_t(i)].Nonce && *table_[size_t(i)].Nonce != nonce)
    return answer(kNotAuthorized, kErrorLifetime);
  // Deleting a mapping that does not exist also succeeds; the port field then still holds the
  // suggested port copied from the request.
  if (lifetime == 0) {
    if (i >= 0) {
      const Mapping& m = table_[size_t(i)];
      Put16(out, 42, m.ExternalPort);
      log(base::Sprintf("unmap pcp %s %d -> %s:%d", proto, m.ExternalPort, src, internalPort));
      table_.erase(table_.begin() + i);
      syncLocked();
    }
    PutMapped(out, 44, externalIP());
    return answer(kSuccess, 0);
  }
  if (i < 0) {
    uint16_t ext = freePortLocked(proto, suggested);
    // With PREFER_FAILURE a substitute port counts as none: if 5000 was suggested and 5001 is
    // offered, the request fails and no entry is added.
    if (preferFailure && ext != suggested) ext = 0;
    if (ext == 0) return answer(kCannotProvideExternal, kErrorLifetime);
    i = addPxpLocked("pcp", proto, ext, src, internalPort);
  }
  Mapping& m = table_[size_t(i)];
  const uint32_t granted = capLifetime(lifetime);
  // Storing the nonce on renewal too is what binds a mapping that had none to this client's later
  // requests.
  m.Nonce = nonce;
  m.Lease = granted;
  m.Expires = Clock::now() + std::chrono::seconds(granted);
  log(base::Sprintf("map pcp %s %d -> %s:%d lifetime %d", proto, m.ExternalPort, src, internalPort,
                    granted));
  syncLocked();
  Put16(out, 42, m.ExternalPort);
  PutMapped(out, 44, externalIP());
  out.resize(60);  // options are not echoed
  return answer(kSuccess, granted);
}

}  // namespace testing::portmapgw
