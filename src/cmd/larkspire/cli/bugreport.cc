// bugreport: a shareable marker of the daemon's logs, or two around a recording window.
#include <iostream>
#include <string>
#include <thread>

#include "base/chan.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/withheld.h"

namespace cmd::larkspire::cli {

namespace {

struct bugReportArgsT {
  bool diagnose = false, record = false;
};
bugReportArgsT bugReportArgs;

// Waits for one line on standard input (or its end).
void waitForEnter() {
  // The result of getline is not looked at, so end of input counts as Enter and the recording then
  // ends at once.
  std::string line;
  std::getline(std::cin, line);
}

base::Error runBugReport(const base::Context& ctx, const std::vector<std::string>& args) {
  // The note is a single argument, so one with spaces has to be quoted in the shell.
  if (args.size() > 1) return base::NewError("unknown arguments");
  client::local::BugReportOpts opts;
  opts.Note = args.empty() ? "" : args.front();
  opts.Diagnose = bugReportArgs.diagnose;
  if (!bugReportArgs.record) {
    auto marker = localClient().BugReportWithOpts(ctx, opts);
    if (!marker) return marker.error();
    Stdout->WriteString(*marker + "\n");
    return nullptr;
  }

  // Stays open while the recording lasts; the request receives it through opts.Record, and the
  // close below marks the end.
  base::Chan<std::monostate> record;
  opts.Record = record;
  base::Result<std::string> result = base::Unexpected(base::NewError("no result"));
  // The request runs on its own thread so that this one can wait for Enter meanwhile. It fills
  // result by reference, so result is declared before it and read only after the join.
  std::jthread req([&] { result = localClient().BugReportWithOpts(ctx, opts); });
  Stdout->WriteString("Recording started; please reproduce your issue and then press Enter...\n");
  waitForEnter();
  // Close comes before join: the request first learns that the recording is over and is then
  // waited for.
  record.Close();
  req.join();
  if (!result) return result.error();
  Stdout->WriteString(*result + "\n");
  Stdout->WriteString(
      "Please provide both bugreport markers above to the support team or GitHub issue.\n");
  return nullptr;
}

}  // namespace

std::shared_ptr<Command> bugreportCmd() {
  auto c = std::make_shared<Command>();
  c->Name = "bugreport";
  c->ShortUsage = "larkspire bugreport [note]";
  c->ShortHelp = "Print a shareable identifier to help diagnose issues";
  c->Flags = newFlagSet("bugreport", StartStderr);
  c->Flags->BoolVar(&bugReportArgs.diagnose, "diagnose", false, "run additional in-depth checks");
  c->Flags->BoolVar(&bugReportArgs.record, "record", false,
                    "if true, pause and then write another bugreport");
  c->Exec = runBugReport;
  return c;
}

}  // namespace cmd::larkspire::cli
