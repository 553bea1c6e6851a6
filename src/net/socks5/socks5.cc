// The server's accept loop and one client's exchange up to the command, with CONNECT.

#include "net/socks5/socks5.h"

#include <cstdio>
#include <thread>

#include "base/chan.h"
#include "base/crypto/types.h"
#include "base/defer.h"
#include "base/format.h"
#include "base/net/net.h"

namespace net::socks5 {

namespace {

using base::Error;

constexpr base::Duration kDialTimeout = 5 * base::Second;

// A view, not a copy: s must outlive the span.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Copies src to dst until the end of src, then half-closes dst where its transport can.
Error pump(std::string_view direction, base::net::Conn& dst, base::net::Conn& src) {
  dstWriter w(dst);
  if (base::io::IoResult r = base::io::Copy(w, src); r.err) {
    return base::Errorf("%s: %w", direction, r.err);
  }
  // A transport that cannot half-close still counts as success. Other failures are tagged
  // dstError, and the %w wrapping keeps the tag findable, so handleTCP can tell a failed
  // destination from a failed read.
  if (Error err = dst.CloseWrite(); err && !base::Is(err, base::net::ErrCloseWriteUnsupported)) {
    return base::Errorf("%s: close write: %w", direction, base::MakeError<dstError>(err));
  }
  return nullptr;
}

}  // namespace

// The fallback is built once and shared. It ends each line with one newline if it has none and
// writes it in a single call, so that lines of concurrent connections do not mix.
types::logger::Logf Server::logf() const {
  if (Logf) return Logf;
  static const types::logger::Logf stderrLogf = [](std::string_view format,
                                                   std::span<const types::logger::Arg> args) {
    std::string line = types::logger::FormatLine(format, args);
    if (!line.ends_with('\n')) line += '\n';
    fwrite(line.data(), 1, line.size(), stderr);
  };
  return stderrLogf;
}

base::Error Server::Serve(base::net::Listener& l) {
  // Connection threads outlive nothing of the caller's: they share this copy of the settings.
  auto self = std::make_shared<const Server>(*this);
  for (;;) {
    auto c = l.Accept();
    if (!c) {
      l.Close();
      return c.error();
    }
    // The thread holds the connection and the settings itself, which is what lets it be detached:
    // Serve may return while exchanges are still running. Conn only keeps references to both, and
    // they live until the lambda is done.
    std::thread([self, conn = std::move(*c)] {
      Conn sc(*self, *conn);
      if (Error err = sc.Run()) self->logf()("client connection failed: %v", err);
      conn->Close();
    }).detach();
  }
}

// A reply whose address cannot be marshalled becomes a general failure, so the client still gets
// an answer.
void Conn::writeReply(const response& r) {
  auto b = r.marshal();
  if (!b) b = errorResponse(kGeneralFailure).marshal();
  clientConn_.Write(*b);
}

base::Error Conn::Run() {
  // One absolute deadline covers all the reads up to the request; bytes that trickle in do not
  // extend it.
  if (srv_.HandshakeTimeout > base::Duration(0)) {
    clientConn_.SetReadDeadline(base::Now().Add(srv_.HandshakeTimeout));
  }
  // Setting either one requires a login, and then both are compared: with only a password set, the
  // client's username must be empty.
  const bool needAuth = !srv_.Username.empty() || !srv_.Password.empty();
  const uint8_t method = needAuth ? kPasswordAuth : kNoAuthRequired;
  // Fails for a wrong version, a greeting cut short, and one that does not offer the method chosen
  // above.
  if (Error err = parseClientGreeting(clientConn_, method)) {
    clientConn_.Write(std::vector<uint8_t>{5, kNoAcceptableAuth});
    return err;
  }
  clientConn_.Write(std::vector<uint8_t>{5, method});

  if (needAuth) {
    auto creds = parseClientAuth(clientConn_);
    if (!creds) {
      clientConn_.Write(std::vector<uint8_t>{1, 1});
      return creds.error();
    }
    // Both comparisons always run, so the timing tells nothing about which one failed.
    bool userOK = base::crypto::ConstantTimeEqual(bytesOf(creds->first), bytesOf(srv_.Username));
    bool passOK = base::crypto::ConstantTimeEqual(bytesOf(creds->second), bytesOf(srv_.Password));
    if (!userOK || !passOK) {
      clientConn_.Write(std::vector<uint8_t>{1, 1});
      return nullptr;
    }
    clientConn_.Write(std::vector<uint8_t>{1, 0});
  }

  auto req = parseClientRequest(clientConn_);
  if (!req) {
    writeReply(errorResponse(kGeneralFailure));
    return req.error();
  }
  request_ = std::move(*req);
  // The zero time clears the handshake deadline; left in place, it would cut off a tunnel or
  // association that outlasts it.
  clientConn_.SetReadDeadline(base::Time());
  switch (request_.command) {
    case kConnect:
      return handleTCP();
    case kUDPAssociate:
      return handleUDP();
    default:
      writeReply(errorResponse(kCommandNotSupported));
      return base::Errorf("unsupported command %v", int(request_.command));
  }
}

base::Error Conn::handleTCP() {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kDialTimeout);
  base::Defer stop([&cancel] { cancel(); });
  auto dialed = srv_.dial(ctx, "tcp", request_.destination.hostPort());
  if (!dialed) {
    writeReply(errorResponse(kGeneralFailure));
    return dialed.error();
  }
  base::net::Conn& server = **dialed;
  base::Defer closeServer([&server] { server.Close(); });

  // The client is told the local address of the outbound connection, not that of the proxy's
  // listener.
  auto local = splitHostPort(server.LocalAddr().String());
  if (!local) return local.error();
  writeReply(response{kSuccess, socksAddr{getAddrType(local->first), local->first, local->second}});

  // Room for both results lets each copy finish without waiting for a receiver. The threads are
  // declared after the channel and closeServer, so they are joined before either goes.
  base::Chan<Error> results(2);
  std::jthread toClient([&] { results.Send(pump("from backend to client", clientConn_, server)); });
  std::jthread toServer([&] { results.Send(pump("from client to backend", server, clientConn_)); });
  // When the first copy ends cleanly or with a dstError, the other direction goes on to its own
  // end, which is how an answer still arrives after a half-close.
  Error first = *results.Recv();
  if (first && base::As<dstError>(first) == nullptr) {
    // A read failed: closing both ends stops the other copy too.
    clientConn_.Close();
    server.Close();
  }
  Error second = *results.Recv();
  // The first error is the cause; the second may only reflect the closes above.
  return first ? first : second;
}

base::Result<std::unique_ptr<base::net::Conn>> Server::dial(const base::Context& ctx,
                                                            std::string_view network,
                                                            std::string_view address) const {
  // A supplied Dialer takes the UDP targets too; dialUDP serves only when there is none.
  if (Dialer) return Dialer(ctx, network, address);
  if (network.starts_with("udp")) return dialUDP(ctx, network, address);
  return base::net::Dial(ctx, network, address);
}

}  // namespace net::socks5
