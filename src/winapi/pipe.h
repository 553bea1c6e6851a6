// Named pipes: `\\.\pipe\NAME` as a Unix stream socket in the run directory (RunDir(),
// /run/ostrel: pipes vanish at reboot, as Windows pipes do).
//
//   \\.\pipe\NAME                                   <run>/pipe/<escaped name>
//   \\.\pipe\ProtectedPrefix\Administrators\NAME    <run>/pipe-protected/<escaped name>
//
// Names are case-insensitive, as on Windows: they are lower-cased, and every byte outside
// [a-z0-9._-] (the backslash of nested names included) and a leading "." are written as %XX, so a
// name is always one file in its directory. The run directory is root's; `<run>/pipe` is
// world-writable with the sticky bit; `<run>/pipe-protected` is made by root and writable by root
// (and the administrators group) only, so nobody else can make it first, and the kernel, too,
// keeps other users from creating pipes under the protected prefix.
//
// The listener applies the pipe's security descriptor twice: the socket file's mode refuses what
// the descriptor refuses where a mode can say it (0600 when only the owner is granted, 0660 with
// the group for one Unix group or the administrators), and each accepted connection is checked
// with AccessCheck against the client's token, which comes from the peer credentials. A refused
// client's connection is closed at once; its reads see the end of the stream.
//
// Message mode is not offered: every pipe of the system is a byte stream.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "winapi/security.h"
#include "winapi/token.h"

namespace winapi {

// A connection that a client refused by the descriptor made.
struct PipeRefusal {
  std::string Path;   // the pipe, as given to ListenPipe
  Token ClientToken;  // who the client is
  pid_t ClientProcessId;
  base::Error Err;  // why: the access check's error
};

// The options of a listener.
struct PipeConfig {
  // SDDL text of the pipe's security descriptor (subset in security.h). Empty gives the default
  // pipe DACL: full access for LocalSystem, the administrators and the owner, read for everyone.
  std::string SecurityDescriptor{};
  // Message-mode pipes are not offered; true fails with ERROR_NOT_SUPPORTED.
  bool MessageMode = false;
  // The server end's receive and send buffer sizes in bytes; 0 keeps the system's.
  int32_t InputBufferSize = 0;
  int32_t OutputBufferSize = 0;
  // Connections waiting for Accept beyond which dialers see the pipe busy (0 still queues one).
  int Backlog = 4096;
  // Called on the accepting thread for each connection the descriptor refuses, before it is
  // closed.
  std::function<void(const PipeRefusal&)> OnRefused{};
};

// One end of a pipe connection. The addresses of both ends are Addr{"pipe", {}, path}.
// The credentials of a Unix socket's peer as of its connect or listen (SO_PEERCRED and all of
// SO_PEERGROUPS), as a token; none when the socket has no peer.
struct PeerCreds {
  Token token;
  pid_t pid;
};
std::optional<PeerCreds> PeerCredentials(int fd);

class PipeConn : public base::net::Conn {
 public:
  // The pipe's path, as given to ListenPipe or DialPipe.
  virtual const std::string& Path() const = 0;
  // Whether this is the end that Accept returned.
  virtual bool IsServerEnd() const = 0;
  // The client's token and process id (GetNamedPipeClientProcessId), from the peer credentials
  // on the server end and of this process on the client end.
  virtual const Token& ClientToken() const = 0;
  virtual pid_t ClientProcessId() const = 0;
  // The server's token and process id (GetNamedPipeServerProcessId), likewise.
  virtual const Token& ServerToken() const = 0;
  virtual pid_t ServerProcessId() const = 0;
  // GetSecurityInfo for the owner and DACL. On the server end, the descriptor the listener
  // enforces. On the client end, what the kernel enforces: the server's user as owner, and a
  // protected DACL granting read and write to the socket file's owner, group and Everyone as its
  // mode allows.
  virtual base::Result<SecurityDescriptor> SecurityInfo() const = 0;
};

// A pipe listener: Accept returns PipeConns, and Close removes the socket file.
class PipeListener : public base::net::Listener {
 public:
  // Connections refused by the descriptor so far.
  virtual uint64_t Refused() const = 0;
  // The socket file that stands for the pipe.
  virtual const std::string& SocketPath() const = 0;
};

// The socket file of pipe path `path`; ERROR_INVALID_NAME for a path that is not
// \\.\pipe\NAME (empty, "." or ".." components, NUL bytes), ERROR_FILENAME_EXCED_RANGE for one
// too long.
base::Result<std::string> PipeSocketPath(std::string_view path);
// The pipe path whose socket file is `file` (PipeSocketPath's inverse); none when file is not a
// file name directly in one of the two pipe directories of the run directory.
std::optional<std::string> PipePathOfSocket(std::string_view file);

// CreateNamedPipe: creates the pipe and listens on it. Fails with "open <path>: ..." carrying
// ERROR_ACCESS_DENIED when the pipe exists and is served, or the path is under the protected
// prefix and the process is not elevated; ERROR_INVALID_OWNER when the descriptor names an owner
// the process cannot be; and "convert <sddl>: ..." for SDDL text that does not parse.
base::Result<std::unique_ptr<PipeListener>> ListenPipe(std::string_view path,
                                                       const PipeConfig& config = {});

// CreateFile on a pipe: connects, retrying every 10 ms while the pipe is busy (ERROR_PIPE_BUSY)
// until ctx ends, which returns ctx.Err(). Fails with "open <path>: ..." carrying
// ERROR_FILE_NOT_FOUND when no server listens, ERROR_ACCESS_DENIED when the socket file's mode
// refuses this user.
base::Result<std::unique_ptr<PipeConn>> DialPipe(const base::Context& ctx, std::string_view path);

// ImpersonateNamedPipeClient: the calling thread acts as the client of the server end c, through
// the process's Impersonator, until RevertToSelf.
base::Error ImpersonateNamedPipeClient(const PipeConn& c);

}  // namespace winapi
