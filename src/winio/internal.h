// Pieces of winio shared between its files.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/conn.h"
#include "winapi/pipe.h"
#include "winio/winio.h"

namespace winio::internal {

// Listens on a message-mode (SOCK_SEQPACKET) pipe; Accept returns winapi::PipeConns whose Read
// reports ERROR_MORE_DATA for the unread rest of a message and (0, no error) for a zero-length
// message, and whose CloseWrite sends a zero-length message.
base::Result<std::unique_ptr<base::net::Listener>> ListenMessagePipe(std::string_view path,
                                                                     const PipeConfig& config);

// Returned by DialMessagePipe when the pipe's socket is not a message-mode one.
extern const base::Error& ErrNotMessagePipe;

// Connects to a message-mode pipe, retrying a busy one every 10 ms until ctx ends.
base::Result<std::unique_ptr<winapi::PipeConn>> DialMessagePipe(const base::Context& ctx,
                                                                std::string_view path);

// Wraps a connected pipe end as a Win32File connection.
std::unique_ptr<PipeConn> NewWin32File(std::unique_ptr<winapi::PipeConn> h, bool message_mode);

}  // namespace winio::internal
