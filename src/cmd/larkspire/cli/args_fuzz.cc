// Any argument vector through the frame ends in an outcome (success, an error, an exit status),
// never an abort. Arguments are the input split at NUL bytes. The commands run without a daemon:
// up's arguments go through the up flag set and the preference building instead.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/up.h"
#include "testing/fuzzargs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cli = cmd::larkspire::cli;
  static base::io::DiscardWriter discard;
  cli::Stdout = &discard;
  cli::Stderr = &discard;
  cli::StartStderr = &discard;
  std::vector<std::string> args = testing::fuzzargs::SplitAtNUL(data, size);
  // The commands' runs need a daemon (and some stop the program or wait for one): every command
  // below the root runs as a no-op once its flags are parsed.
  cli::rootCmdHook = [](cli::Command& root) {
    cli::walkCommands(root, [&](const cli::cmdWalk& w) {
      if (w.cmd != &root && w.cmd->Exec)
        w.cmd->Exec = [](const base::Context&, const std::vector<std::string>&) {
          return base::Error();
        };
      return true;
    });
  };
  (void)cli::RunWithContext(base::Background(), args);
  (void)cli::MaskAuthKeys(std::string(reinterpret_cast<const char*>(data), size));

  for (const char* goos : {"windows", "linux"}) {
    cli::upArgsT a;
    auto fs = cli::newUpFlagSet(goos, &a, "up");
    if (fs->Parse(args)) continue;
    vav::ipnstate::Status st;
    auto p = cli::prefsFromUpArgs([](const std::string&) {}, st, goos, a);
    if (!p) continue;
    cli::upCheckEnv env;
    env.goos = goos;
    env.flagSet = fs.get();
    env.upArgs = a;
    vav::Prefs cur = *vav::NewPrefs();
    cur.ControlURL = "https://c.example";
    (void)cli::updatePrefs(*p, cur, env);
    for (const auto& [name, v] : cli::prefsToFlags(env, *p)) (void)cli::fmtFlagValueArg(name, v);
  }
  return 0;
}
