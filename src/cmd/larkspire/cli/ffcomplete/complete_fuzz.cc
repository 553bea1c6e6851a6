// Complete over arbitrary word lists on the real command tree: a failure is an error in band,
// never an abort, and the candidates are clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/io/io.h"
#include "cmd/larkspire/cli/cli.h"
#include "cmd/larkspire/cli/ffcomplete/ffcomplete.h"

namespace cli = cmd::larkspire::cli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    // Host completion asks a daemon that is not there.
    cli::localClient().Socket = "/nonexistent/ostreld.sock";
    cli::localClient().UseSocketOnly = true;
    cli::Stderr = &base::io::Discard;
    cli::StartStderr = &base::io::Discard;
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  const bool showFlags = data[0] & 1, showDescs = data[0] & 2;
  // The rest: words separated by NUL bytes, at most 64 of them.
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 1; i < size && words.size() < 64; i++) {
    if (data[i] == 0) {
      words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += char(data[i]);
    }
  }
  if (words.size() < 64) words.push_back(std::move(cur));

  std::unique_ptr<cli::Command> root = cli::newRootCmd();
  auto r = cmd::larkspire::cli::ffcomplete::Complete(*root, words, showFlags, showDescs);
  if (!r) {
    if (r.error().String().empty()) std::abort();
    return 0;
  }
  for (const std::string& w : r->words) {
    if (w.empty() || w[0] == '\t' || w.find_first_of("\n\r") != std::string::npos) std::abort();
    if (!showDescs && w.find('\t') != std::string::npos) std::abort();
  }
  if (r->directive < 0 || r->directive >= 64) std::abort();
  return 0;
}
