// Parse and the sealed-packet open path on arbitrary input, with fixed keys. Every parsed message
// must survive a marshal and parse unchanged, and an input sealed for the fixed receiver must open
// to what Parse makes of it.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "disco/disco.h"
#include "types/key/testaccess_test.h"

namespace {

types::key::DiscoPrivate FixedKey(uint8_t fill) {
  std::array<uint8_t, 32> raw;
  raw.fill(fill);
  return types::key::internal::TestAccess::DiscoPrivateFrom(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const types::key::DiscoPrivate sender = FixedKey(0x11);
  static const types::key::DiscoPrivate receiver = FixedKey(0x22);
  static const types::key::DiscoShared shared = *sender.Shared(receiver.Public());
  const std::span<const uint8_t> in(data, size);

  auto m = disco::Parse(in);
  if (m) {
    (void)disco::MessageSummary(*m);
    std::vector<uint8_t> b;
    disco::AppendMarshal(*m, b);
    auto again = disco::Parse(b);
    // A relay endpoint with no address (what a newer version empties to) has no valid form.
    const auto* ep = std::visit(
        [](const auto& msg) -> const disco::UDPRelayEndpoint* {
          if constexpr (std::is_base_of_v<disco::UDPRelayEndpoint, std::decay_t<decltype(msg)>>) {
            return &msg;
          }
          return nullptr;
        },
        *m);
    const bool writable = ep == nullptr || !ep->AddrPorts.empty();
    if (writable && (!again || !(*again == *m))) abort();
  }
  (void)disco::ToPCAPFrame(base::netip::AddrPortFrom(disco::VARUMagicIPAddr(), uint16_t(size)), {},
                           in);

  // The raw input as a received packet.
  (void)disco::OpenAndParse(in, receiver);

  // The input as the plaintext of a packet from the fixed sender.
  std::vector<uint8_t> pkt;
  if (disco::AppendSealed(pkt, sender.Public(), shared, in)) abort();
  auto opened = disco::OpenAndParse(pkt, receiver);
  if (opened.has_value() != m.has_value()) abort();
  if (opened && (!(opened->Msg == *m) || opened->Sender != sender.Public())) abort();
  return 0;
}
