#include "net/packet/geneve.h"

#include "base/io/io.h"

namespace net::packet {

namespace {
const base::Error& ErrVNIUnset = base::Sentinel("VNI is unset");
}  // namespace

base::Error GeneveHeader::Encode(std::span<uint8_t> b) const {
  if (b.size() < 8) return base::io::ErrShortBuffer;
  if (!VNI.IsSet()) return ErrVNIUnset;
  if (Version > 3) return base::NewError("version must be <= 3");
  const uint32_t v = VNI.Get();
  b[0] = uint8_t(Version << 6);
  b[1] = Control ? 0x80 : 0;
  b[2] = uint8_t(Protocol >> 8);
  b[3] = uint8_t(Protocol);
  b[4] = uint8_t(v >> 16);
  b[5] = uint8_t(v >> 8);
  b[6] = uint8_t(v);
  b[7] = 0;
  return nullptr;
}

base::Error GeneveHeader::Decode(std::span<const uint8_t> b) {
  if (b.size() < 8) return base::io::ErrShortBuffer;
  Version = b[0] >> 6;
  Control = b[1] & 0x80;
  Protocol = uint16_t(b[2] << 8 | b[3]);
  VNI.Set(uint32_t(b[4]) << 16 | uint32_t(b[5]) << 8 | b[6]);
  return nullptr;
}

}  // namespace net::packet
