// Pieces shared by the client's files: the response-head reader, the stream guard and closing
// in the background.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/io/io.h"
#include "base/net/conn.h"

namespace varu::varuhttp::detail {

// A response head: status and the body framing it announces.
struct ResponseHead {
  int StatusCode = 0;
  std::string Status;  // "101 Switching Protocols"
  std::optional<uint64_t> ContentLength;
  bool Chunked = false;
};
// Reads a response head from br; nothing after its blank line is consumed.
base::Result<ResponseHead> ReadResponseHead(base::io::BufReader& br);

// Closes a stream when ctx ends before Finish; once Finish returns the stream is never touched.
class CloseGuard {
 public:
  CloseGuard(const base::Context& ctx, base::net::Conn* conn);
  ~CloseGuard() { Finish(); }
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;
  void Finish();

 private:
  struct State {
    std::mutex mu;          // guards conn
    base::net::Conn* conn;  // null once finished
  };
  std::shared_ptr<State> s_;
  std::function<bool()> stop_;
};

// Closes conn on the shared worker pool, so that a slow close never holds the caller.
void CloseInBackground(std::unique_ptr<base::net::Conn> conn);

}  // namespace varu::varuhttp::detail
