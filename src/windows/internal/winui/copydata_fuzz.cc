// WM_COPYDATA records as another process fills them: the input's first 8 bytes are the tag,
// the next 4 the declared size (bounded to what follows, as the sender's copy is), the rest
// the data. A record is accepted only with the tag and 1 to 1024 bytes, and then copied whole.
#include <cstdint>
#include <cstring>

#include "base/errors.h"
#include "windows/internal/winui/ui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wu = winapi::winuser;
  namespace wi = windows::internal::winui;
  if (size < 12) return 0;
  uint64_t tag;
  uint32_t n;
  std::memcpy(&tag, data, 8);
  std::memcpy(&n, data + 8, 4);
  size_t avail = size - 12;
  if (n > avail) n = static_cast<uint32_t>(avail);
  wu::COPYDATASTRUCT cd{static_cast<uintptr_t>(tag), n, avail ? data + 12 : nullptr};
  auto link = wi::copyDataLink(&cd);
  bool ok = tag == wi::kCopyDataTag && n >= 1 && n <= wi::kMaxCopyData && avail > 0;
  if (link.has_value() != ok) base::Fatal("copyDataLink accepted the wrong record");
  if (link && (link->size() != n || std::memcmp(link->data(), data + 12, n) != 0)) {
    base::Fatal("copyDataLink changed the link");
  }
  if (wi::copyDataLink(nullptr)) base::Fatal("copyDataLink accepted no record");
  return 0;
}
