#include "winapi/guid.h"

#include "base/endian.h"
#include "base/format.h"

namespace winapi {

std::string GUID::String() const {
  return base::Sprintf("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3,
                       data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6],
                       data4[7]);
}

GUID GUID::FromBytes(std::span<const uint8_t, 16> b) {
  GUID g;
  g.data1 = base::Le32(&b[0]);
  g.data2 = base::Le16(&b[4]);
  g.data3 = base::Le16(&b[6]);
  for (int i = 0; i < 8; i++) g.data4[i] = b[8 + i];
  return g;
}

}  // namespace winapi
