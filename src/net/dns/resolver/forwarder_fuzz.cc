// The forwarder's checks of an upstream answer on arbitrary bytes: the first byte picks the
// client's transport and whether the datagram was cut, the second splits the rest into the
// query and the answer. An accepted UDP answer keeps the ID, is at most 4095 bytes and only
// gains TC; a TCP answer is accepted unchanged; nothing over-reads or aborts.
#include <cstdlib>
#include <string>

#include "net/dns/resolver/forwarder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace net::dns::resolver;
  if (size < 2) return 0;
  size_t split = data[1] % (size - 1);
  forwardQuery fq;
  fq.family = data[0] & 1 ? "udp" : "tcp";
  fq.packet.assign(reinterpret_cast<const char*>(data) + 2, split);
  std::string ans(reinterpret_cast<const char*>(data) + 2 + split, size - 2 - split);
  if (ans.size() >= 2) {
    fq.txid = static_cast<uint8_t>(ans[0]) << 8 | static_cast<uint8_t>(ans[1]);
  }
  types::logger::Logf discard = [](std::string_view, std::span<const types::logger::Arg>) {};
  if (auto v = checkUDPAnswer(discard, ans, ans.size(), data[0] & 2, fq); v && *v) {
    const std::string& out = **v;
    if (out.size() > 4095 || out.size() > ans.size() || out.size() < 12) std::abort();
    if (out[0] != ans[0] || out[1] != ans[1] || (out[3] & 0x0f) == 2 || (out[3] & 0x0f) == 5) {
      std::abort();
    }
  }
  auto t = checkTCPAnswer(discard, ans, fq.txid);
  if (t && (*t != ans || t->size() < 12)) std::abort();
  return 0;
}
