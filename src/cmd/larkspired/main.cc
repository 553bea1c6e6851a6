// ostreld: the mesh daemon.
#include <cstdio>
#include <string_view>

#include "base/buildinfo.h"
#include "base/format.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--version" || a == "-version") {
      const auto& rec = base::ReadBuildRecord();
      std::string out = "1.104.7\n";
      if (rec) {
        base::Appendf(out, "  larkspire commit: %s\n", rec->Setting("vcs.revision"));
        base::Appendf(out, "  toolchain: %s", rec->Setting("compiler"));
      }
      std::puts(out.c_str());
      return 0;
    }
  }
  std::fputs("ostreld: the daemon is not built yet; try --version\n", stderr);
  return 2;
}
