// The payload of a control-to-node ping comes from the network: any bytes either make one
// request that the handler sees, or are refused with a logged ReadRequest error. An answer is
// always a well-formed HTTP/1.1 message, and serving goes on with the next payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/io/io.h"
#include "feature/c2n/c2n.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  bool refused = false;
  types::logger::Logf logf = [&](std::string_view format, std::span<const types::logger::Arg>) {
    if (format.starts_with("answerC2NPing: ReadRequest: ")) refused = true;
  };
  bool served = false;
  // An echo, as the node's "/echo" row answers; it also reads the time limit.
  base::http::Handler echo = [&](base::http::ResponseWriter& w, base::http::Request& r) {
    served = true;
    (void)r.Context().Err();
    (void)base::io::Copy(w, *r.Body);
  };
  auto out = feature::c2n::detail::ServeC2N(logf, echo, payload, true);
  if (out.has_value() == refused || out.has_value() != served) std::abort();
  if (out && !out->starts_with("HTTP/1.1 200 OK\r\n")) std::abort();
  if (out && out->find("\r\n\r\n") == std::string::npos) std::abort();
  return 0;
}
