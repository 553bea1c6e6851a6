#include "net/dns/tcp.h"

#include <array>
#include <chrono>
#include <deque>
#include <exception>
#include <vector>

#include "base/io/io.h"
#include "base/net/writable.h"
#include "base/workerpool.h"

namespace net::dns {

namespace detail {

// One connection. Every member function runs while its caller holds a shared_ptr to the
// session, so ending it (which drops the owner's reference) never destroys it underneath.
struct dnsTCPSession : std::enable_shared_from_this<dnsTCPSession> {
  std::weak_ptr<TCPSessions> owner;
  TCPSessionLimits limits;
  types::logger::Logf logf;
  TCPQueryFunc query;
  std::shared_ptr<base::net::Conn> conn;
  base::netip::AddrPort srcAddr;
  base::Context ctx;  // a child of the manager's; ends with the session
  base::CancelFunc closeCtx;

  std::mutex mu;                    // guards the fields below
  std::function<bool()> stopWatch;  // stops the watch of the manager's context
  std::string in;                   // bytes read and not yet taken as requests
  size_t inflight = 0;              // queries running
  bool reading = false;             // a readiness wait or a read is under way
  std::deque<std::string> out;      // framed answers waiting for the writer
  size_t unwritten = 0;             // bytes of out and of the writer's current frame left
  bool writing = false;             // a writer runs or waits for room
  bool readHeld = false;            // reading waits for unwritten answers to drain
  bool ended = false;
  std::chrono::steady_clock::time_point lastActive = std::chrono::steady_clock::now();

  void start(const base::Context& parent);
  void pump();
  void waitRead(bool newRequest);
  void readNow();
  void runQuery(const std::string& msg);
  void send(std::string resp);
  void flush();
  // Ends the session after a failed write (mu not held).
  void writeFailed(const base::Error& err);
  void end();

  // The writer's own (only the one writer touches them): the frame being written and how much
  // of it has been.
  std::string cur;
  size_t curOff = 0;
  // Nothing read in part, no query running and no answer to write (mu held).
  bool idleLocked() const { return in.empty() && inflight == 0 && out.empty() && !writing; }
};

}  // namespace detail

namespace {

using detail::dnsTCPSession;

// The ends of a stream that are no failure worth a log line: the client's end of stream, and
// the session's own close.
bool quietEnd(const base::Error& err) {
  return err == base::io::ErrEOF || base::Is(err, base::io::ErrClosedPipe) ||
         base::Is(err, base::net::ErrClosed);
}

}  // namespace

void dnsTCPSession::start(const base::Context& parent) {
  std::weak_ptr<dnsTCPSession> weak = weak_from_this();
  // The manager going down ends the session at once, not at its next read.
  auto stop = base::AfterFunc(parent, [weak] {
    if (auto s = weak.lock()) s->end();
  });
  {
    std::lock_guard lk(mu);
    if (!ended) {
      stopWatch = std::move(stop);
      stop = nullptr;
    }
  }
  if (stop) stop();
  pump();
}

// Starts a query for every whole request read while fewer than the bound run, then waits for
// more bytes unless the bound is reached (the query that ends first pumps again).
void dnsTCPSession::pump() {
  std::vector<std::string> ready;
  size_t tooLarge = 0;
  bool wait = false, newRequest = false;
  {
    std::lock_guard lk(mu);
    if (ended || reading) return;
    size_t off = 0;
    while (inflight < limits.MaxQueriesPerSession && in.size() - off >= 2) {
      const size_t n = size_t(uint8_t(in[off])) << 8 | uint8_t(in[off + 1]);
      if (n > kMaxTCPRequest) {
        tooLarge = n;
        break;
      }
      if (in.size() - off < 2 + n) break;
      ready.push_back(in.substr(off + 2, n));
      off += 2 + n;
      inflight++;
    }
    in.erase(0, off);
    // Reading that waited for answers to drain gives the request in part a new deadline.
    const bool wasHeld = readHeld;
    readHeld = unwritten >= limits.MaxUnwritten;
    if (!tooLarge && inflight < limits.MaxQueriesPerSession && !readHeld) {
      reading = wait = true;
      newRequest = in.empty() || wasHeld;
    }
  }
  if (tooLarge) {
    logf("tcp request too large (%d > %d)", tooLarge, kMaxTCPRequest);
    return end();
  }
  if (ctx.Err()) return;
  for (auto& m : ready) {
    base::SharedPool().Submit([s = shared_from_this(), m = std::move(m)] { s->runQuery(m); });
  }
  if (wait) waitRead(newRequest);
}

void dnsTCPSession::waitRead(bool newRequest) {
  // A request, from its first byte to its last, must arrive within one deadline.
  if (newRequest) conn->SetReadDeadline(base::Now().Add(limits.IOTimeout));
  std::weak_ptr<dnsTCPSession> weak = weak_from_this();
  bool waiting = conn->NotifyReadable([weak] {
    if (auto s = weak.lock()) base::SharedPool().Submit([s] { s->readNow(); });
  });
  // A transport that cannot wait without a thread is read on a pool thread.
  if (!waiting) base::SharedPool().Submit([s = shared_from_this()] { s->readNow(); });
}

void dnsTCPSession::readNow() {
  std::array<uint8_t, 8192> buf;
  auto r = conn->Read(buf);
  size_t have;
  {
    std::lock_guard lk(mu);
    if (ended) return;
    reading = false;
    in.append(reinterpret_cast<const char*>(buf.data()), r.n);
    have = in.size();
    if (r.n > 0) lastActive = std::chrono::steady_clock::now();
  }
  // Bytes that came with an error are taken first; the next read meets the error again.
  if (r.n > 0 || !r.err) return pump();
  const base::Error err = r.err == base::io::ErrEOF ? base::io::ErrUnexpectedEOF : r.err;
  if (have == 0) {
    if (!quietEnd(r.err)) logf("tcp read (len): %v", r.err);
  } else if (have < 2) {
    logf("tcp read (len): %v", err);
  } else {
    logf("tcp read (payload): %v", err);
  }
  end();
}

void dnsTCPSession::runQuery(const std::string& msg) {
  base::Result<std::string> res;
  try {
    res = query(ctx, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), "tcp",
                srcAddr);
  } catch (const std::exception& e) {
    res = base::Unexpected(base::NewError(e.what()));
  }
  if (!res) {
    logf("tcp query: %v", res.error());
  } else {
    send(std::move(*res));
  }
  {
    std::lock_guard lk(mu);
    inflight--;
    lastActive = std::chrono::steady_clock::now();
  }
  pump();
}

// Queues an answer; the first thread to find no writer becomes it.
void dnsTCPSession::send(std::string resp) {
  // A message longer than the prefix can say would break the framing: drop it.
  if (resp.size() > 0xFFFF) return;
  std::string frame;
  frame.reserve(resp.size() + 2);
  frame.push_back(char(resp.size() >> 8));
  frame.push_back(char(resp.size()));
  frame += resp;
  {
    std::lock_guard lk(mu);
    if (ended) return;
    unwritten += frame.size();
    out.push_back(std::move(frame));
    if (writing) return;
    writing = true;
  }
  conn->SetWriteDeadline(base::Now().Add(limits.IOTimeout));
  flush();
}

// Writes what the connection takes; when it takes no more, waits for room with no thread held
// (a transport that cannot is written to blocking, on this thread). Each write that makes
// progress gives the next one a new deadline.
void dnsTCPSession::flush() {
  auto* nb = dynamic_cast<base::net::NonBlockingWriter*>(conn.get());
  bool blocking = nb == nullptr;
  for (;;) {
    bool resume = false;
    {
      std::lock_guard lk(mu);
      if (ended) {
        writing = false;
        return;
      }
      if (curOff == cur.size()) {
        if (out.empty()) {
          writing = false;
          return;
        }
        cur = std::move(out.front());
        out.pop_front();
        curOff = 0;
      }
    }
    const std::span rest(reinterpret_cast<const uint8_t*>(cur.data()) + curOff,
                         cur.size() - curOff);
    base::io::IoResult r;
    if (!blocking) {
      r = nb->TryWrite(rest);
      if (r.err == base::net::ErrTryWriteUnsupported) {
        blocking = true;
        continue;
      }
    } else {
      r = conn->Write(rest);
    }
    if (r.err) return writeFailed(r.err);
    if (r.n > 0) {
      curOff += r.n;
      {
        std::lock_guard lk(mu);
        if (!ended) unwritten -= r.n;  // end() has let go of the count
        resume = readHeld && unwritten < limits.MaxUnwritten;
      }
      conn->SetWriteDeadline(base::Now().Add(limits.IOTimeout));
      if (resume) pump();
    }
    if (curOff == cur.size()) continue;
    std::weak_ptr<dnsTCPSession> weak = weak_from_this();
    if (!blocking && nb->NotifyWritable([weak] {
          if (auto s = weak.lock()) base::SharedPool().Submit([s] { s->flush(); });
        })) {
      return;
    }
    blocking = true;
  }
}

void dnsTCPSession::writeFailed(const base::Error& err) {
  bool quiet;
  {
    std::lock_guard lk(mu);
    writing = false;
    quiet = ended;
  }
  if (!quiet) logf(curOff < 2 ? "tcp write (len): %v" : "tcp write (response): %v", err);
  end();
}

void dnsTCPSession::end() {
  std::function<bool()> stop;
  {
    std::lock_guard lk(mu);
    if (ended) return;
    ended = true;
    out.clear();
    unwritten = 0;
    in.clear();
    stop = std::move(stopWatch);
  }
  if (stop) stop();
  closeCtx();
  conn->Close();
  if (auto o = owner.lock()) o->remove(this);
}

std::shared_ptr<TCPSessions> TCPSessions::New(TCPSessionLimits limits) {
  return std::shared_ptr<TCPSessions>(new TCPSessions(limits));
}

TCPSessions::~TCPSessions() { CloseAll(); }

void TCPSessions::Serve(const base::Context& ctx, const types::logger::Logf& logf,
                        TCPQueryFunc query, std::shared_ptr<base::net::Conn> conn,
                        const base::netip::AddrPort& srcAddr) {
  auto s = std::make_shared<dnsTCPSession>();
  s->owner = weak_from_this();
  s->limits = limits_;
  s->logf = logf;
  s->query = std::move(query);
  s->conn = std::move(conn);
  s->srcAddr = srcAddr;
  std::tie(s->ctx, s->closeCtx) = base::WithCancel(ctx);
  if (!admit(s)) {
    s->closeCtx();
    s->conn->Close();
    return;
  }
  s->start(ctx);
}

// At a bound the least recently active idle session of the client (or, at the total bound, of
// the client holding the most) makes room; with none idle the new session is refused.
bool TCPSessions::admit(const std::shared_ptr<detail::dnsTCPSession>& s) {
  const base::netip::Addr client = s->srcAddr.Addr();
  std::shared_ptr<dnsTCPSession> victim;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    auto it = perClient_.find(client);
    const bool clientFull = it != perClient_.end() && it->second >= limits_.MaxPerClient;
    if (clientFull || sessions_.size() >= limits_.MaxSessions) {
      base::netip::Addr from = client;
      if (!clientFull) {
        size_t most = 0;
        for (auto& [a, n] : perClient_) {
          if (n > most) most = n, from = a;
        }
      }
      auto oldest = std::chrono::steady_clock::time_point::max();
      auto at = sessions_.end();
      for (auto o = sessions_.begin(); o != sessions_.end(); ++o) {
        if ((*o)->srcAddr.Addr() != from) continue;
        std::lock_guard olk((*o)->mu);
        if (!(*o)->ended && (*o)->idleLocked() && (*o)->lastActive < oldest) {
          oldest = (*o)->lastActive;
          at = o;
        }
      }
      if (at == sessions_.end()) return false;
      // The room changes hands under the lock, so that concurrent arrivals cannot take it.
      victim = *at;
      sessions_.erase(at);
      if (auto c = perClient_.find(from); --c->second == 0) perClient_.erase(c);
    }
    sessions_.push_back(s);
    perClient_[client]++;
  }
  if (victim) victim->end();
  return true;
}

void TCPSessions::remove(dnsTCPSession* s) {
  std::lock_guard lk(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->get() != s) continue;
    auto c = perClient_.find(s->srcAddr.Addr());
    if (c != perClient_.end() && --c->second == 0) perClient_.erase(c);
    sessions_.erase(it);
    return;
  }
}

void TCPSessions::CloseAll() {
  std::list<std::shared_ptr<dnsTCPSession>> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    all = sessions_;
  }
  for (auto& s : all) s->end();
}

size_t TCPSessions::Len() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

}  // namespace net::dns
