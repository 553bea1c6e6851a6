// Drives the real server over a socket pair: the input, expanded, is written to the server's
// socket while the responses are read, then the writing side is shut.
//
// Long header sections come from short inputs: the bytes 0x01 hi lo c stand for
// (hi * 256 + lo) * 16 copies of c, so one marker makes a field of up to 1 MiB. The expansion
// is capped a little above 1 MiB, the server's default header limit.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "base/io/io.h"
#include "base/net/net.h"

namespace {

constexpr size_t kMaxExpanded = (1 << 20) + (64 << 10);

std::string Expand(const uint8_t* data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size && out.size() < kMaxExpanded; i++) {
    if (data[i] == 0x01 && i + 3 < size) {
      size_t n = ((size_t{data[i + 1]} << 8) | data[i + 2]) * 16;
      out.append(std::min(n, kMaxExpanded - out.size()), static_cast<char>(data[i + 3]));
      i += 3;
      continue;
    }
    out += static_cast<char>(data[i]);
  }
  return out;
}

base::http::Server& FuzzServer() {
  static base::http::Server* srv = [] {
    auto* s = new base::http::Server;
    s->ReadHeaderTimeout = 5 * base::Second;
    s->MaxBodyBytes = 1 << 20;
    s->Handler = [](base::http::ResponseWriter& w, base::http::Request& r) {
      auto body = base::io::ReadAll(*r.Body);
      // Request fields back as response fields: long values take the response path too.
      for (auto& [k, vals] : r.Header) {
        for (auto& v : vals) w.Header().Add("X-Echo-" + k, v);
      }
      if (r.URL.Path == "/throw") throw std::runtime_error("handler failure");
      w.WriteString(body ? *body : "error");
      (void)r.URL.Query();
    };
    return s;
  }();
  return *srv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in = Expand(data, size);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  auto conn = base::net::NewStreamConnFromFD(sv[1], "unix");
  if (!conn) {
    close(sv[0]);
    return 0;
  }
  std::thread server([c = std::move(*conn)]() mutable { FuzzServer().ServeConn(std::move(c)); });
  std::thread writer([&] {
    for (size_t off = 0; off < in.size();) {
      ssize_t n = send(sv[0], in.data() + off, in.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    shutdown(sv[0], SHUT_WR);
  });
  char buf[16 << 10];
  while (read(sv[0], buf, sizeof buf) > 0) {
  }
  writer.join();
  close(sv[0]);
  server.join();
  return 0;
}
