// Arbitrary bytes as a client's side of a DNS-over-TCP session: the session reads frames until
// the stream ends or a prefix is too large, and every answer leaves framed. Never a crash, hang
// or over-read.
#include <cstdlib>
#include <thread>

#include "base/io/io.h"
#include "base/net/pipe.h"
#include "net/dns/tcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [client, server] = base::net::Pipe();
  std::shared_ptr<base::net::Conn> srv = std::move(server);
  net::dns::TCPQueryFunc echo = [](const base::Context&, std::span<const uint8_t> m,
                                   std::string_view, const base::netip::AddrPort&) {
    if (m.size() > net::dns::kMaxTCPRequest) std::abort();
    return base::Result<std::string>(std::string(m.begin(), m.end()));
  };
  std::thread t([&] { net::dns::serveDNSTCPConn(base::Background(), {}, echo, srv, {}); });
  // Drain the answers while writing, so that the session never blocks on a full pipe.
  std::thread reader([&] {
    std::array<uint8_t, 4096> buf;
    while (!client->Read(buf).err) {
    }
  });
  (void)client->Write({data, size});
  client->CloseWrite();
  t.join();
  client->Close();
  reader.join();
  return 0;
}
