/*
 * Keeps one append-only log file per event source under the machine's root folder.
 * RegisterEventSource checks the names and the caller, opens the file and hands the descriptor to
 * an EventSource, which Report writes through until the destructor closes it.
 */
#include "winapi/eventlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/time.h"
#include "winapi/errors.h"
#include "winapi/knownfolders.h"
#include "winapi/machinedirs.h"

namespace winapi {

namespace {

// Backslashes are doubled so a literal \n in a message stays distinct from an escaped line break.
// Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      out += base::Sprintf("\\x%02x", c);
    } else {
      out += char(c);
    }
  }
  return out;
}

const char* TypeName(uint16_t t) {
  switch (t) {
    case EVENTLOG_ERROR_TYPE:
      return "Error";
    case EVENTLOG_WARNING_TYPE:
      return "Warning";
    // A type that is neither error nor warning is logged as Information, not refused.
    default:
      return "Information";
  }
}

}  // namespace

base::Result<std::unique_ptr<EventSource>> RegisterEventSource(const std::string& server,
                                                               const std::string& source) {
  if (!server.empty()) return base::Unexpected(MakeErrno(ERROR_INVALID_PARAMETER));
  // The ban on a leading dot also covers "..", which contains no separator.
  if (source.empty() || source.size() > 256 || source.find_first_of("/\\") != std::string::npos ||
      source[0] == '.') {
    return base::Unexpected(MakeErrno(ERROR_INVALID_NAME));
  }
  if (geteuid() != 0) return base::Unexpected(MakeErrno(ERROR_ACCESS_DENIED));
  auto dir = internal::OpenMachineDir(Root() + "/EventLog", 0755, true);
  if (!dir) return base::Unexpected(dir.error());
  std::string file = source + ".log";
  // Opening relative to the directory descriptor ties the file to the directory just checked, and
  // O_NOFOLLOW refuses a link in the file's place.
  int fd = ::openat(dir->get(), file.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::Unexpected(MakeLinuxErrno(errno));
  std::unique_ptr<EventSource> s(new EventSource());
  // From here the EventSource owns the descriptor.
  s->fd_ = fd;
  s->path_ = Root() + "/EventLog/" + file;
  return s;
}

EventSource::~EventSource() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error EventSource::Report(uint16_t type, uint32_t eventID, const std::string& message) {
  std::string line = base::Sprintf("%s %s %d pid=%d %s\n", base::Now().FormatRFC3339Nano(),
                                   TypeName(type), eventID, getpid(), Escape(message));
  // One write per event: O_APPEND keeps lines of several processes whole.
  if (::write(fd_, line.data(), line.size()) != ssize_t(line.size())) return MakeLinuxErrno(errno);
  return nullptr;
}

}  // namespace winapi
