#include "cmd/larkspired/stdlog.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/logtime.h"

namespace cmd::larkspired::stdlog {
namespace {

std::atomic<bool> dateTime{true};
std::atomic<int> outFD{2};
std::mutex outMu;  // guards testOut and orders whole lines on standard error
std::function<void(std::string_view)>* testOut = nullptr;

void writeLine(std::string_view line) {
  std::lock_guard lock(outMu);
  if (testOut != nullptr) {
    (*testOut)(line);
    return;
  }
  while (!line.empty()) {
    ssize_t n = ::write(outFD.load(std::memory_order_relaxed), line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(size_t(n));
  }
}

std::string withNewline(std::string s) {
  if (s.empty() || s.back() != '\n') s += '\n';
  return s;
}

}  // namespace

void SetOutputFD(int fd) { outFD.store(fd, std::memory_order_relaxed); }

void Output(std::string_view msg) {
  std::string line;
  if (dateTime.load(std::memory_order_relaxed)) line = base::LocalLogTime() + " ";
  line += msg;
  writeLine(withNewline(std::move(line)));
}

types::logger::Logf Logf() {
  return [](std::string_view format, std::span<const types::logger::Arg> args) {
    Output(types::logger::FormatLine(format, args));
  };
}

types::logger::Logf Raw() {
  return [](std::string_view format, std::span<const types::logger::Arg> args) {
    writeLine(withNewline(types::logger::FormatLine(format, args)));
  };
}

void SetDateTime(bool on) { dateTime.store(on, std::memory_order_relaxed); }

void Fatal(std::string_view msg) {
  Output(msg);
  std::_Exit(1);
}

void SetOutputForTest(std::function<void(std::string_view line)> w) {
  std::lock_guard lock(outMu);
  delete testOut;
  testOut = w ? new std::function<void(std::string_view)>(std::move(w)) : nullptr;
}

}  // namespace cmd::larkspired::stdlog
