// Hostile bytes as the front of the decrypted stream: an early payload (or none) and what
// follows. Every outcome is data or an error, never a crash, and a short stream announcing a
// large payload costs no more memory than it sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "control/controlbase/feed_conn_fuzz.h"
#include "control/lk2021/lk2021.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  control::lk2021::Conn c(std::make_unique<control::fuzzing::FeedConn>(std::span(data, size), 13),
                          nullptr);
  uint8_t buf[256];
  size_t total = 0;
  for (;;) {
    auto r = c.Read(buf);
    total += r.n;
    if (r.err) break;
    if (total > size) __builtin_trap();  // more bytes out than went in
  }
  (void)c.GetEarlyPayload(base::Background());
  c.Close();
  return 0;
}
