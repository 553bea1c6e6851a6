/*
 * Builds and checks the MAC of a signing link. A link is parsed, its scheme, host and path are
 * matched and its query values collected; the MAC is then recomputed over those values and
 * compared with the one the link carries. The first check that fails decides the error text, and
 * IsValid is set only after the last one.
 */
#include "lka/deeplink.h"

#include <string>
#include <vector>

#include "base/crypto/sha.h"
#include "base/crypto/types.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/http/url.h"

namespace lka {

namespace {

constexpr std::string_view kScheme = "larkspire";
constexpr std::string_view kHost = "sign-device";

// Starts from a fresh result, so values already read from a refused link are not handed out with
// the error.
DeeplinkValidationResult failure(std::string why) {
  DeeplinkValidationResult r;
  r.Error = std::move(why);
  return r;
}

// The number of parts splitting s at every "/" gives, and the second of them.
size_t pathParts(std::string_view s, std::string_view& second) {
  size_t n = 1;
  second = {};
  // n starts at 1 because a text without a slash is one part. "/v1/" gives "", "v1" and "", so 3
  // with second "v1"; "/v1" gives only 2.
  for (size_t at = s.find('/'); at != std::string_view::npos; at = s.find('/', at + 1)) {
    n++;
    if (n == 2) {
      const size_t end = s.find('/', at + 1);
      second =
          s.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
    }
  }
  return n;
}

}  // namespace

std::array<uint8_t, 32> GenerateDeeplinkHMAC(uint64_t stateID1, std::string_view nodeKey,
                                             std::string_view llPub, std::string_view deviceName,
                                             std::string_view osName, std::string_view email) {
  uint8_t key[8];
  // The lowest byte goes first whatever the machine's byte order: 0x1122334455667788 starts with
  // 0x88.
  for (int i = 0; i < 8; i++) key[i] = uint8_t(stateID1 >> (8 * i));
  std::string msg;
  msg.reserve(nodeKey.size() + llPub.size() + deviceName.size() + osName.size() + email.size());
  for (std::string_view v : {nodeKey, llPub, deviceName, osName, email}) msg += v;
  return base::crypto::HmacSha256(
      key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
}

DeeplinkValidationResult ValidateDeeplink(std::string_view link, uint64_t stateID1) {
  auto u = base::http::ParseURL(link);
  if (!u) return failure(u.error().String());
  if (u->Scheme != kScheme) {
    return failure(base::Sprintf("unhandled scheme %s, expected %s", u->Scheme, kScheme));
  }
  if (u->Host != kHost) {
    return failure(base::Sprintf("unhandled host %s, expected %s", u->Host, kHost));
  }
  std::string_view version;
  // Kept in a local because version is a view into this string and is read again for the error
  // text.
  const std::string escaped = u->EscapedPath();
  if (pathParts(escaped, version) != 3) return failure("invalid path components number found");
  if (version != "v1") {
    return failure(
        base::Sprintf("expected v1 deeplink version, found something else: %s", version));
  }
  const base::http::Values q = u->Query();
  DeeplinkValidationResult r;
  struct Param {
    const char* key;
    std::string* dst;
    const char* missing;  // empty when the value may be empty
  } params[] = {
      {"nk", &r.NodeKey, "missing nk (NodeKey) query parameter"},
      {"tp", &r.LLPub, "missing tp (LLPub) query parameter"},
      {"dn", &r.DeviceName, "missing dn (DeviceName) query parameter"},
      {"os", &r.OSName, ""},
      {"em", &r.EmailAddress, "missing em (EmailAddress) query parameter"},
  };
  // Table order decides which missing parameter is reported first. Absent and empty values are
  // treated alike; os has an empty message, so it passes either way.
  for (const Param& p : params) {
    *p.dst = q.Get(p.key);
    if (p.dst->empty() && *p.missing) return failure(p.missing);
  }
  const std::string hm = q.Get("hm");
  if (hm.empty()) return failure("missing hm (HMAC) query parameter");
  const auto want =
      GenerateDeeplinkHMAC(stateID1, r.NodeKey, r.LLPub, r.DeviceName, r.OSName, r.EmailAddress);
  auto got = base::HexDecode(hm);
  if (!got) return failure("could not hex-decode hmac");
  // A decoded MAC of another length, such as 31 bytes, is refused here too, with the same text as
  // a wrong one.
  if (!base::crypto::ConstantTimeEqual(*got, want)) return failure("hmac authentication failed");
  r.IsValid = true;
  return r;
}

}  // namespace lka
