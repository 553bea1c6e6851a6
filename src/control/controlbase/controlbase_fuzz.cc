// Hostile bytes as the server's handshake answer (first input byte odd) or as the transport
// stream of an established channel (even): every outcome is an error or data, never a crash.
#include <cstddef>
#include <cstdint>

#include "base/encoding.h"
#include "control/controlbase/controlbase.h"
#include "control/controlbase/feed_conn_fuzz.h"

namespace {

using namespace control::controlbase;

types::key::MachinePrivate Key(std::string_view hex) {
  types::key::MachinePrivate k;
  (void)k.UnmarshalText(std::string("privkey:") + std::string(hex));
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto client =
      Key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  static const auto server =
      Key("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20").Public();
  std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    auto init = ClientDeferred(client, server, 148);
    if (init)
      (void)init->cont(base::Background(), std::make_unique<control::fuzzing::FeedConn>(in, 97));
    return 0;
  }
  // An established channel: the vectors' response, then the hostile stream.
  internal::SetPrologueForTest(std::string());
  internal::SetEphemeralForTest([] {
    return *base::crypto::X25519PrivateKey::FromBytes(
        *base::HexDecode("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"));
  });
  auto init = ClientDeferred(client, server, 148);
  std::vector<uint8_t> stream = *base::HexDecode(
      "020030"
      "64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d4846622bf9c6171ddd4c8f682080b0350"
      "4eee");
  stream.insert(stream.end(), in.begin(), in.end());
  auto conn =
      init->cont(base::Background(), std::make_unique<control::fuzzing::FeedConn>(stream, 97));
  if (!conn) return 0;
  std::vector<uint8_t> buf(1 + data[0] * 16);
  for (int i = 0; i < 64; i++) {
    if ((*conn)->Read(buf).err) break;
  }
  return 0;
}
