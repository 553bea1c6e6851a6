// ostreld: the mesh daemon.
#include <cstdio>
#include <string_view>

#include "envknob/envknob.h"
#include "version/version.h"

int main(int argc, char** argv) {
  envknob::PanicIfAnyEnvCheckedInInit();
  if (base::Error err = envknob::ApplyDiskConfig()) {
    std::fprintf(stderr, "Error reading environment config: %s\n", err.String().c_str());
  }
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
