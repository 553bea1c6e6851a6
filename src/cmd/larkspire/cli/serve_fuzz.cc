// What users type after serve and funnel: proxy targets, mount paths and older-syntax argument
// lists end in a value or an error, never an abort, and an accepted target expands again to
// itself when it expands at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/larkspire/cli/serve.h"
#include "cmd/larkspire/cli/serveedit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cli = cmd::larkspire::cli;
  std::string in(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> web = {"http", "https", "https+insecure", "unix"};
  static const std::vector<std::string> tcp = {"tcp", "unix"};
  for (const auto* schemes : {&web, &tcp}) {
    std::string def = schemes == &web ? "http" : "tcp";
    auto t = cli::ExpandProxyTargetValue(in, *schemes, def);
    if (t) {
      auto again = cli::ExpandProxyTargetValue(*t, *schemes, def);
      // A bare 0 is a port on 127.0.0.1 that a URL may not name again.
      if (again && *again != *t) std::abort();
    }
  }
  if (auto m = cli::cleanURLPath(in); m && (m->empty() || (*m)[0] != '/')) std::abort();
  (void)cli::cleanMountPoint(in);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); i++) {
    if (i == in.size() || in[i] == '\n') {
      args.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  (void)cli::isLegacyInvocation(cli::serveMode::serve, args);
  (void)cli::isLegacyInvocation(cli::serveMode::funnel, args);
  return 0;
}
