// A fuzzer's scratch directory: made on first use under the temporary directory and removed when
// the process exits. The name is never destroyed, so the exit handler that removes the directory
// can still read it after static destructors ran.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/tmpdir.h"

namespace testing::fuzz {

// The directory, named <TmpDir()>/<stem>.XXXXXX; the process aborts when it cannot be made.
inline const std::string& TempDir(const char* stem) {
  static const std::string* dir = [stem] {
    std::string tmpl = TmpDir() + "/" + stem + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    auto* d = new std::string(tmpl);
    std::atexit([] { std::filesystem::remove_all(*dir); });
    return d;
  }();
  return *dir;
}

}  // namespace testing::fuzz
