// Feeds arbitrary bytes to the kill-switch child's input stream: every update it passes on holds
// valid prefixes, and the stream always ends with an error.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "wf/wf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("wf-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != ssize_t(size)) {
    close(fd);
    return 0;
  }
  lseek(fd, 0, SEEK_SET);
  int updates = 0;
  base::Error end = wf::ReadPermittedRoutes(fd, [&](const std::vector<base::netip::Prefix>& v) {
    for (const auto& p : v) {
      if (!p.IsValid()) __builtin_trap();
    }
    // An update can fail; the loop must stop there.
    if (++updates == 3) return base::Errorf("third update refused");
    return base::Error();
  });
  close(fd);
  if (end == nullptr || updates > 3) __builtin_trap();
  return 0;
}
