#include "winapi/shellapi.h"

#include <cstdlib>
#include <memory>
#include <thread>

#include "winapi/errors.h"
#include "winapi/process.h"

namespace winapi {

base::Error ShellExecuteOpen(const std::string& target) {
  const char* opener = std::getenv("LK_WINAPI_OPENER");
  Command cmd;
  cmd.path = opener && *opener ? opener : "xdg-open";
  // "--" would be read as the target by xdg-open; a target starting with "-" is refused instead.
  if (target.empty() || target[0] == '-') return MakeErrno(ERROR_INVALID_PARAMETER);
  cmd.args = {target};
  cmd.stdin_mode = Stdio::kNull;
  cmd.stdout_mode = Stdio::kNull;
  auto p = Process::Start(cmd);
  if (!p) return p.error();
  // The opener runs on by itself; it was started in a session of its own.
  std::thread([proc = std::shared_ptr<Process>(std::move(*p))] { proc->Wait(); }).detach();
  return nullptr;
}

}  // namespace winapi
