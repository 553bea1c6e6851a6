// Pieces shared by the files of Direct: the debug knobs, the JSON encoding and decoding of
// requests and answers, and the key-answer parser.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/errors.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "larkcfg/map.h"
#include "larkcfg/register.h"
#include "util/httpbody/httpbody.h"

namespace health {
struct Warnable;
}

namespace control::controlclient {

// Debug knobs read once from the environment.
struct devKnobs {
  bool DumpRegister = false;        // LK_DEBUG_REGISTER
  bool DumpNetMaps = false;         // LK_DEBUG_MAP > 0
  bool DumpNetMapsVerbose = false;  // LK_DEBUG_MAP > 1
};
const devKnobs& DevKnobs();

// The cap on the server-key answer.
inline constexpr size_t kMaxKeyAnswer = 64 << 10;

// The health warning cleared after each key fetch; nothing raises it.
extern const health::Warnable* const macOSScreenTime;

// The key answer: JSON, or a bare legacy key of 64 hex digits (then the Noise key is zero).
base::Result<larkcfg::OverTLSPublicKeyResponse> parseServerKeyAnswer(std::string_view body);

// At most 1 MiB of the body (cut there without error), closed; "%d: %v" for a status not 200.
base::Result<std::string> decodeBody(base::http::Response& res);

// s without leading and trailing ASCII white space.
inline std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Whether the answer is a rate limit: 429, or 503 with a Retry-After header.
bool isRateLimited(const base::http::Response& res);
// Reads and closes the body and builds the rateLimitError of the answer.
base::Error parseRateLimitError(base::http::Response& res, base::Time now);
// url with its first "http:" replaced by "https:".
std::string httpsURL(std::string url);

// Writes one line to the process's standard log.
inline void stdLog(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

// The JSON of a request; map requests are dumped with LK_DEBUG_MAP.
template <class T>
base::Result<std::string> encode(const T& v) {
  auto js = base::json::Marshal(v);
  if (!js) return js;
  if constexpr (std::is_same_v<T, larkcfg::MapRequest>) {
    if (DevKnobs().DumpNetMaps) stdLog("MapRequest: " + *js);
  }
  return js;
}

// Decodes the answer's body (at most 1 MiB) into v; a status other than 200 fails with
// "%d: %v" and the body text.
template <class T>
base::Error decode(base::http::Response& res, T& v) {
  auto body = decodeBody(res);
  if (!body) return body.error();
  return base::json::Unmarshal(*body, v);
}

}  // namespace control::controlclient
