// ostreld: the mesh daemon.
#include <cstdio>
#include <string_view>

#include "version/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--version" || a == "-version") {
      std::puts(version::String().c_str());
      return 0;
    }
  }
  std::fputs("ostreld: the daemon is not built yet; try --version\n", stderr);
  return 2;
}
