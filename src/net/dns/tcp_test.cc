#include "net/dns/tcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/defer.h"
#include "base/format.h"
#include "base/io/io.h"
#include "base/net/net.h"
#include "base/net/pipe.h"
#include "base/workerpool.h"
#include "testing/nettest/nettest.h"
#include "testing/threads.h"

namespace net::dns {
namespace {

using ::testing::nettest::Eventually;

// A session over an in-memory pipe with a query function that answers each message with itself
// after the delay its first byte names (in tens of milliseconds).
// Counts the query calls running and lets a test hold them.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int running = 0, peak = 0;
  void Enter() {
    std::unique_lock lk(mu);
    running++;
    peak = std::max(peak, running);
    cv.wait(lk, [&] { return open; });
    running--;
  }
  void Set(bool o) {
    std::lock_guard lk(mu);
    open = o;
    cv.notify_all();
  }
  int Running() {
    std::lock_guard lk(mu);
    return running;
  }
};

// What the query and log functions record. Shared with them: a query task still in flight
// when the session ends (its answer is dropped) may run after the test's objects are gone.
struct Seen {
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<size_t> sizes;  // of the queries seen
  Gate gate;
};

// Sessions whose query function answers each message with itself after the delay its first
// byte names (in tens of milliseconds), unless fail gives an error for it.
struct Server {
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<TCPSessions> sessions;
  base::Context ctx;
  base::CancelFunc cancel;
  types::logger::Logf logf;
  TCPQueryFunc query;

  explicit Server(TCPSessionLimits limits = {},
                  std::function<base::Error(const std::string&)> fail = nullptr)
      : sessions(TCPSessions::New(limits)) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    logf = [seen = seen](std::string_view f, std::span<const types::logger::Arg> a) {
      std::lock_guard lk(seen->mu);
      seen->logs.push_back(types::logger::FormatLine(f, a));
    };
    query = [seen = seen, fail](const base::Context&, std::span<const uint8_t> m,
                                std::string_view fam, const base::netip::AddrPort&) {
      EXPECT_EQ(fam, "tcp");
      std::string msg(m.begin(), m.end());
      {
        std::lock_guard lk(seen->mu);
        seen->sizes.push_back(msg.size());
      }
      seen->gate.Enter();
      if (fail) {
        if (auto err = fail(msg)) return base::Result<std::string>(base::Unexpected(err));
      }
      if (!msg.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10 * msg[0]));
      if (msg == std::string("\x00"
                             "big",
                             4))
        return base::Result<std::string>(std::string(70000, 'x'));
      return base::Result<std::string>(msg);
    };
  }
  ~Server() {
    seen->gate.Set(true);
    cancel();
    sessions->CloseAll();
  }
  void Serve(std::shared_ptr<base::net::Conn> c, const std::string& from = "192.0.2.1:5353") {
    sessions->Serve(ctx, logf, query, std::move(c), *base::netip::ParseAddrPort(from));
  }
  // Until n sessions are open; false after 5 s.
  bool WaitLen(size_t n) {
    return Eventually([&] { return sessions->Len() == n; }, 5 * base::Second);
  }
  std::vector<std::string> Logs() {
    std::lock_guard lk(seen->mu);
    return seen->logs;
  }
};

void Send(base::net::Conn& c, const std::string& m) {
  std::string f = {static_cast<char>(m.size() >> 8), static_cast<char>(m.size())};
  f += m;
  ASSERT_FALSE(c.WriteString(f).err);
}

// The next framed message, or the read error's text.
std::string Recv(base::net::Conn& c, base::Duration limit = base::Second * 5) {
  c.SetReadDeadline(base::Now().Add(limit));
  std::array<uint8_t, 2> l;
  if (auto r = base::io::ReadFull(c, l); r.err) return "error: " + r.err.String();
  std::string m(size_t(l[0]) << 8 | l[1], '\0');
  if (auto r = base::io::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(m.data()), m.size()));
      r.err) {
    return "error: " + r.err.String();
  }
  return m;
}

// One session over an in-memory pipe (a transport that cannot wait without a thread).
struct Session : Server {
  std::unique_ptr<base::net::Conn> client;

  explicit Session(std::function<base::Error(const std::string&)> fail = nullptr)
      : Server({}, std::move(fail)) {
    auto [a, b] = base::net::Pipe();
    client = std::move(a);
    Serve(std::move(b));
  }
  ~Session() { client->Close(); }
  // Until the session has ended.
  void Wait() { EXPECT_TRUE(WaitLen(0)); }
  void Send(const std::string& m) { dns::Send(*client, m); }
  std::string Recv() { return dns::Recv(*client); }
};

// TCP connections over loopback, served by srv from the given client address.
struct Loopback {
  std::unique_ptr<base::net::Listener> l;
  Loopback() {
    auto r = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(r.has_value());
    if (r) l = std::move(*r);
  }
  // The client's end of a new connection that srv serves; with a buffer size, both the
  // client's receive buffer and the served end's send buffer are that small.
  std::unique_ptr<base::net::Conn> Open(Server& srv, const std::string& from = "192.0.2.1:5353",
                                        int buffer = 0) {
    auto c = base::net::Dial(base::Background(), "tcp", l->LocalAddr().String());
    EXPECT_TRUE(c.has_value());
    auto s = l->Accept();
    EXPECT_TRUE(s.has_value());
    if (!c || !s) return nullptr;
    if (buffer > 0) {
      EXPECT_FALSE(base::net::SetReadBuffer(dynamic_cast<base::net::SysConn&>(**c), buffer));
      EXPECT_FALSE(base::net::SetWriteBuffer(dynamic_cast<base::net::SysConn&>(**s), buffer));
    }
    srv.Serve(std::shared_ptr<base::net::Conn>(std::move(*s)), from);
    return std::move(*c);
  }
};

using ::testing::ThreadCount;

TEST(DNSTCP, AnswersInCompletionOrder) {
  Session s;
  s.Send(
      std::string("\x0a"
                  "slow",
                  5));
  s.Send(
      std::string("\x00"
                  "fast",
                  5));
  EXPECT_EQ(s.Recv(), std::string("\x00"
                                  "fast",
                                  5));
  EXPECT_EQ(s.Recv(), std::string("\x0a"
                                  "slow",
                                  5));
}

TEST(DNSTCP, RequestSizeLimit) {
  Session s;
  s.Send(std::string(4096, '\0'));  // the largest request is answered
  EXPECT_EQ(s.Recv().size(), 4096u);
  std::string over = {0x10, 0x01};  // 4097
  ASSERT_FALSE(s.client->WriteString(over).err);
  EXPECT_EQ(s.Recv(), "error: EOF");
  s.Wait();
  auto logs = s.Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "tcp request too large (4097 > 4096)");
}

TEST(DNSTCP, FailedQueryGetsNoAnswer) {
  const base::Error full = base::NewError("request queue full");
  Session s([&](const std::string& m) {
    // A library exception in the query is that query's failure, not the daemon's end.
    if (m == "throw") throw std::length_error("field value too large");
    return m == "bad" ? full : nullptr;
  });
  s.Send("throw");
  s.Send("bad");
  s.Send(
      std::string("\x00"
                  "ok",
                  3));
  EXPECT_EQ(s.Recv(), std::string("\x00"
                                  "ok",
                                  3));
  // An answer longer than the prefix can say is dropped, not sent with a wrapped length.
  s.Send(
      std::string("\x00"
                  "big",
                  4));
  s.Send(
      std::string("\x00"
                  "after",
                  6));
  EXPECT_EQ(s.Recv(), std::string("\x00"
                                  "after",
                                  6));
  // The queries run side by side: a failed one may log after a later one was answered.
  std::vector<std::string> logs;
  Eventually([&] { return (logs = s.Logs()).size() >= 2; }, 5 * base::Second);
  std::sort(logs.begin(), logs.end());
  EXPECT_EQ(logs, (std::vector<std::string>{"tcp query: field value too large",
                                            "tcp query: request queue full"}));
}

TEST(DNSTCP, SessionEnds) {
  {
    // The client closes: the session ends quietly, and the answer in flight is dropped.
    Session s;
    s.Send(
        std::string("\x0a"
                    "late",
                    5));
    s.client->CloseWrite();
    s.client->Close();
    s.Wait();
    EXPECT_TRUE(s.Logs().empty());
  }
  {
    // The manager goes down.
    Session s;
    s.cancel();
    s.Wait();
    EXPECT_EQ(s.Recv(), "error: EOF");
  }
  {
    // A half-sent prefix, then the end of the stream.
    Session s;
    ASSERT_FALSE(s.client->WriteString(std::string(1, '\0')).err);
    s.client->Close();
    s.Wait();
    auto logs = s.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "tcp read (len): unexpected EOF");
  }
}

// Sessions waiting for their next query hold no thread, and each still answers.
TEST(DNSTCP, WaitingSessionsHoldNoThread) {
  Server srv;
  Loopback lb;
  {
    auto warm = lb.Open(srv);
    Send(*warm, std::string("\x00"
                            "w",
                            2));
    EXPECT_EQ(Recv(*warm), std::string("\x00"
                                       "w",
                                       2));
  }
  ASSERT_TRUE(srv.WaitLen(0));
  const int before = ThreadCount();
  std::vector<std::unique_ptr<base::net::Conn>> cs;
  for (int i = 0; i < 200; i++) cs.push_back(lb.Open(srv));
  ASSERT_TRUE(srv.WaitLen(200));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(ThreadCount(), before + 8);
  for (auto& c : cs)
    Send(*c, std::string("\x00"
                         "q",
                         2));
  for (auto& c : cs)
    EXPECT_EQ(Recv(*c), std::string("\x00"
                                    "q",
                                    2));
  cs.clear();
  EXPECT_TRUE(srv.WaitLen(0));
}

// At the bound of a client or of all sessions, the least recently active idle session (of the
// client, or of the client holding the most) ends to make room; with none idle a new session is
// refused.
TEST(DNSTCP, SessionBoundsMakeRoomFromIdleSessions) {
  Server srv({.MaxSessions = 3, .MaxPerClient = 2});
  Loopback lb;
  auto a1 = lb.Open(srv, "192.0.2.1:1");
  auto a2 = lb.Open(srv, "192.0.2.1:2");
  auto a3 = lb.Open(srv, "192.0.2.1:3");
  EXPECT_EQ(Recv(*a1), "error: EOF");
  auto b1 = lb.Open(srv, "192.0.2.2:1");
  auto c1 = lb.Open(srv, "192.0.2.3:1");  // the total bound: the client with two gives one
  EXPECT_EQ(Recv(*a2), "error: EOF");
  ASSERT_TRUE(srv.WaitLen(3));

  srv.seen->gate.Set(false);
  for (auto* c : {&a3, &b1, &c1})
    Send(**c, std::string("\x00"
                          "busy",
                          5));
  Eventually([&] { return srv.seen->gate.Running() >= 3; }, 5 * base::Second);
  ASSERT_EQ(srv.seen->gate.Running(), 3);
  auto d1 = lb.Open(srv, "192.0.2.4:1");  // nothing idle to end
  EXPECT_EQ(Recv(*d1), "error: EOF");
  EXPECT_EQ(srv.sessions->Len(), 3u);
  srv.seen->gate.Set(true);
  for (auto* c : {&a3, &b1, &c1})
    EXPECT_EQ(Recv(**c), std::string("\x00"
                                     "busy",
                                     5));
}

// A session runs at most its bound of queries at once; the rest wait unread and are answered
// as earlier ones end.
TEST(DNSTCP, QueriesInFlightPerSessionBounded) {
  Server srv({.MaxQueriesPerSession = 2});
  Loopback lb;
  auto c = lb.Open(srv);
  srv.seen->gate.Set(false);
  for (char i = 0; i < 6; i++) Send(*c, std::string(1, '\0') + char('a' + i));
  Eventually([&] { return srv.seen->gate.Running() >= 2; }, 5 * base::Second);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(srv.seen->gate.Running(), 2);
  srv.seen->gate.Set(true);
  std::vector<std::string> got;
  for (int i = 0; i < 6; i++) got.push_back(Recv(*c));
  std::sort(got.begin(), got.end());
  for (char i = 0; i < 6; i++) EXPECT_EQ(got[size_t(i)], std::string(1, '\0') + char('a' + i));
  std::lock_guard lk(srv.seen->gate.mu);
  EXPECT_EQ(srv.seen->gate.peak, 2);
}

// A session that sends nothing, or only part of a request, within the deadline ends with the
// read's timeout.
TEST(DNSTCP, SessionEndsAtTheReadDeadline) {
  Server srv({.IOTimeout = base::Millisecond * 300});
  Loopback lb;
  auto idle = lb.Open(srv);
  Send(*idle, std::string("\x00"
                          "q",
                          2));
  EXPECT_EQ(Recv(*idle), std::string("\x00"
                                     "q",
                                     2));
  auto part = lb.Open(srv);
  // A byte every 100 ms does not extend the request's deadline.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(part->WriteString(i == 0 ? std::string("\x00\x08", 2) : "x").err);
    std::this_thread::sleep_for(std::chrono::milliseconds(90));
  }
  EXPECT_EQ(Recv(*idle, base::Second * 3), "error: EOF");
  EXPECT_EQ(Recv(*part, base::Second * 3), "error: EOF");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(srv.WaitLen(0));
  auto logs = srv.Logs();
  ASSERT_EQ(logs.size(), 2u);
  std::sort(logs.begin(), logs.end());
  EXPECT_EQ(logs[0].rfind("tcp read (len): ", 0), 0u) << logs[0];
  EXPECT_EQ(logs[1].rfind("tcp read (payload): ", 0), 0u) << logs[1];
}

// Clients that send queries and never read the answers hold no pool thread: each session waits
// for room to write without one, stops reading queries once its unwritten answers reach the
// bound, and ends at the write deadline; meanwhile others are answered. A client that starts
// reading gets every answer.
TEST(DNSTCP, ClientsThatDoNotReadHoldNoThread) {
  Server srv({.IOTimeout = base::Second * 3});
  Loopback lb;
  constexpr int kClients = 24, kQueries = 100;
  auto query = [](int client, int i) {
    std::string q = base::Sprintf("%c%d/%d ", 0, client, i);
    q.resize(4000, 'q');
    return q;
  };
  const int before = base::SharedPool().Threads();
  std::vector<std::unique_ptr<base::net::Conn>> cs;
  std::vector<std::thread> senders;
  for (int c = 0; c < kClients; c++) {
    cs.push_back(lb.Open(srv, base::Sprintf("192.0.2.%d:53", c + 1), 4096));
    ASSERT_NE(cs.back(), nullptr);
    // A client blocked in its own writes once the session stops reading.
    senders.emplace_back([&, c, conn = cs.back().get()] {
      for (int i = 0; i < kQueries; i++) {
        std::string q = query(c, i);
        std::string f = {char(q.size() >> 8), char(q.size())};
        if (conn->WriteString(f + q).err) return;
      }
    });
  }
  base::Defer joinSenders([&] {
    for (auto& c : cs) c->Close();
    for (auto& t : senders) t.join();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_LE(base::SharedPool().Threads(), before + 4) << "pool threads held by unread answers";
  {
    std::lock_guard lk(srv.seen->mu);
    EXPECT_LT(srv.seen->sizes.size(), size_t(kClients * kQueries / 2))
        << "sessions kept reading queries while their answers stayed unwritten";
  }
  auto other = lb.Open(srv, "192.0.2.200:53");
  const auto t0 = std::chrono::steady_clock::now();
  Send(*other, std::string("\x00q", 2));
  EXPECT_EQ(Recv(*other), std::string("\x00q", 2));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

  // A window wide open again, so that draining does not wait on small-window acknowledgements.
  EXPECT_FALSE(base::net::SetReadBuffer(dynamic_cast<base::net::SysConn&>(*cs[0]), 1 << 20));
  std::multiset<std::string> want, got;
  for (int i = 0; i < kQueries; i++) want.insert(query(0, i));
  for (int i = 0; i < kQueries; i++) got.insert(Recv(*cs[0]));
  EXPECT_TRUE(got == want) << "the session that drained did not answer every query";

  // The rest end at the write deadline.
  cs[0]->Close();
  other->Close();
  Eventually([&] { return srv.sessions->Len() == 0; }, 10 * base::Second);
  EXPECT_EQ(srv.sessions->Len(), 0u);
  auto logs = srv.Logs();
  EXPECT_GE(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) { return l.starts_with("tcp write ("); }),
            kClients - 1);
}

}  // namespace
}  // namespace net::dns
