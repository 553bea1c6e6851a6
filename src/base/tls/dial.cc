/*
 * Connects in two steps, a network dial and then a TLS handshake, both under the same ctx. An
 * empty ServerName is filled from the host in address, and a failed handshake closes the
 * connection.
 */
#include "base/format.h"
#include "base/net/net.h"
#include "base/tls/tls.h"

namespace base::tls {

Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view network,
                                   std::string_view address, Config config) {
  if (config.ServerName.empty()) {
    auto hp = net::SplitHostPort(address);
    if (!hp) return Unexpected(Errorf("tls: dial: %w", hp.error()));
    config.ServerName = hp->first;
  }
  auto raw = net::Dial(ctx, network, address);
  if (!raw) return Unexpected(raw.error());
  std::unique_ptr<Conn> c = Client(std::move(*raw), std::move(config));
  if (Error e = c->Handshake(ctx)) {
    c->Close();
    return Unexpected(e);
  }
  return c;
}

}  // namespace base::tls
