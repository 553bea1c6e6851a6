// Configuration files are written by administrators and user data by whoever controls the VM:
// any bytes must load or fail with the loader's error, and a loaded file must turn into an edit
// or fail cleanly.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "testing/tmpdir.h"
#include "vav/conffile/conffile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    ::testing::TmpName tmpl("vav-conffile-fuzz-XXXXXX");
    int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    close(fd);
    return std::string(tmpl);
  }();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) std::abort();
  fwrite(data, 1, size, f);
  fclose(f);
  auto c = vav::conffile::Load(path);
  if (!c) return 0;
  if (c->Version != "alpha0") std::abort();
  if (auto mp = c->Parsed.ToPrefs()) {
    (void)mp->Pretty();
    auto p = vav::NewPrefs();
    p->ApplyEdits(*mp);
  }
  (void)c->Parsed.String();
  return 0;
}
