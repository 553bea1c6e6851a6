#include "winapi/guid.h"

#include "base/format.h"

namespace winapi {

std::string GUID::String() const {
  return base::Sprintf("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3,
                       data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6],
                       data4[7]);
}

GUID GUID::FromBytes(std::span<const uint8_t, 16> b) {
  GUID g;
  g.data1 = b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
  g.data2 = uint16_t(b[4] | b[5] << 8);
  g.data3 = uint16_t(b[6] | b[7] << 8);
  for (int i = 0; i < 8; i++) g.data4[i] = b[8 + i];
  return g;
}

}  // namespace winapi
