// Arbitrary bytes as a client's side of a DNS-over-TCP session: the session reads frames until
// the stream ends or a prefix is too large, and every answer leaves framed. Never a crash, hang
// or over-read. The first byte picks the transport (an in-memory pipe, read on a thread, or a
// socket pair, woken on readiness) and the size of the pieces the rest is written in, so frames
// split across reads; a low bound of queries in flight makes reading wait for answers.
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/io/io.h"
#include "base/net/net.h"
#include "base/net/pipe.h"
#include "net/dns/tcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool socketPair = data[0] & 1;
  const size_t piece = size_t(data[0] >> 1) * 16 + 1;
  data++, size--;
  std::unique_ptr<base::net::Conn> client;
  std::shared_ptr<base::net::Conn> srv;
  if (socketPair) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    auto a = base::net::NewStreamConnFromFD(fds[0], "unix");
    auto b = base::net::NewStreamConnFromFD(fds[1], "unix");
    if (!a || !b) std::abort();
    client = std::move(*a);
    srv = std::move(*b);
  } else {
    auto [a, b] = base::net::Pipe();
    client = std::move(a);
    srv = std::move(b);
  }
  net::dns::TCPQueryFunc echo = [](const base::Context&, std::span<const uint8_t> m,
                                   std::string_view, const base::netip::AddrPort&) {
    if (m.size() > net::dns::kMaxTCPRequest) std::abort();
    return base::Result<std::string>(std::string(m.begin(), m.end()));
  };
  auto sessions = net::dns::TCPSessions::New({.MaxQueriesPerSession = 2});
  sessions->Serve(base::Background(), {}, echo, srv, {});
  // Drain the answers while writing, so that the session never blocks on a full buffer.
  std::thread reader([&] {
    std::array<uint8_t, 4096> buf;
    while (!client->Read(buf).err) {
    }
  });
  for (size_t off = 0; off < size; off += piece) {
    if (client->Write({data + off, std::min(piece, size - off)}).err) break;
  }
  client->CloseWrite();
  // The session closes its end when it ends, which ends the reader.
  reader.join();
  while (sessions->Len() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  client->Close();
  return 0;
}
