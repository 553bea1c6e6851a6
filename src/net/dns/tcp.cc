#include "net/dns/tcp.h"

#include <array>
#include <variant>

#include "base/chan.h"
#include "base/io/io.h"
#include "base/workerpool.h"

namespace net::dns {

namespace {

// One connection.
struct dnsTCPSession : std::enable_shared_from_this<dnsTCPSession> {
  types::logger::Logf logf;
  TCPQueryFunc query;
  std::shared_ptr<base::net::Conn> conn;
  base::netip::AddrPort srcAddr;
  base::Chan<std::monostate> readClosing;  // closed when the reader ends
  base::Chan<std::string> responses;       // unbuffered: query tasks hand answers to the writer
  base::Context ctx;
  base::CancelFunc closeCtx;

  void handleReads();
  void handleQuery(std::string msg);
  void handleWrites();
};

// The ends of a stream that are no failure worth a log line: the client's end of stream, and
// the session's own close.
bool quietEnd(const base::Error& err) {
  return err == base::io::ErrEOF || base::Is(err, base::io::ErrClosedPipe) ||
         base::Is(err, base::net::ErrClosed);
}

void dnsTCPSession::handleReads() {
  struct closer {
    dnsTCPSession* s;
    ~closer() {
      s->readClosing.Close();
      s->conn->Close();
    }
  } c{this};
  while (!ctx.Err()) {
    conn->SetReadDeadline(base::Now().Add(kTCPIOTimeout));
    std::array<uint8_t, 2> lenBuf;
    if (auto r = base::io::ReadFull(*conn, lenBuf); r.err) {
      if (!quietEnd(r.err)) logf("tcp read (len): %v", r.err);
      return;
    }
    size_t n = size_t(lenBuf[0]) << 8 | lenBuf[1];
    if (n > kMaxTCPRequest) {
      logf("tcp request too large (%d > %d)", n, kMaxTCPRequest);
      return;
    }
    std::string msg(n, '\0');
    if (auto r = base::io::ReadFull(*conn, std::span(reinterpret_cast<uint8_t*>(msg.data()), n));
        r.err) {
      logf("tcp read (payload): %v", r.err);
      return;
    }
    if (ctx.Err()) return;
    base::SharedPool().Submit(
        [s = shared_from_this(), m = std::move(msg)]() mutable { s->handleQuery(std::move(m)); });
  }
}

void dnsTCPSession::handleQuery(std::string msg) {
  auto res = query(ctx, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), "tcp",
                   srcAddr);
  if (!res) {
    logf("tcp query: %v", res.error());
    return;
  }
  // Dropped when the session ends first.
  base::Select(base::Send(responses, std::move(*res)), base::OnDone(ctx, [] {}));
}

void dnsTCPSession::handleWrites() {
  struct ender {
    dnsTCPSession* s;
    ~ender() {
      s->closeCtx();
      s->conn->Close();
    }
  } e{this};
  for (;;) {
    std::optional<std::string> resp;
    bool end = false;
    base::Select(base::Recv(responses, [&](std::string r, bool ok) {
                   if (ok) resp = std::move(r);
                 }),
                 base::Recv(readClosing, [&] { end = true; }),
                 // The manager going down ends the session at once, not at the next read.
                 base::OnDone(ctx, [&] { end = true; }));
    if (end) return;
    if (!resp) continue;
    // A message longer than the prefix can say would break the framing: drop it.
    if (resp->size() > 0xFFFF) continue;
    conn->SetWriteDeadline(base::Now().Add(kTCPIOTimeout));
    std::array<uint8_t, 2> lenBuf = {static_cast<uint8_t>(resp->size() >> 8),
                                     static_cast<uint8_t>(resp->size())};
    if (auto r = conn->Write(lenBuf); r.err) {
      logf("tcp write (len): %v", r.err);
      return;
    }
    if (auto r = conn->Write(std::span(reinterpret_cast<const uint8_t*>(resp->data()),
                                       resp->size()));
        r.err) {
      logf("tcp write (response): %v", r.err);
      return;
    }
  }
}

}  // namespace

void serveDNSTCPConn(const base::Context& ctx, const types::logger::Logf& logf, TCPQueryFunc query,
                     std::shared_ptr<base::net::Conn> conn, const base::netip::AddrPort& srcAddr) {
  auto s = std::make_shared<dnsTCPSession>();
  s->logf = logf;
  s->query = std::move(query);
  s->conn = std::move(conn);
  s->srcAddr = srcAddr;
  std::tie(s->ctx, s->closeCtx) = base::WithCancel(ctx);
  base::SharedPool().Submit([s] { s->handleReads(); });
  s->handleWrites();
}

}  // namespace net::dns
