#include "net/dns/tcp.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/io/io.h"
#include "base/net/pipe.h"

namespace net::dns {
namespace {

// A session over an in-memory pipe with a query function that answers each message with itself
// after the delay its first byte names (in tens of milliseconds).
struct Session {
  // What the query and log functions record. Shared with them: a query task still in flight
  // when the session ends (its answer is dropped) may run after the Session is gone.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> logs;
    std::vector<size_t> sizes;  // of the queries seen
  };
  std::unique_ptr<base::net::Conn> client;
  std::thread server;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  base::Context ctx;
  base::CancelFunc cancel;

  explicit Session(std::function<base::Error(const std::string&)> fail = nullptr) {
    auto [a, b] = base::net::Pipe();
    client = std::move(a);
    std::shared_ptr<base::net::Conn> srv = std::move(b);
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    types::logger::Logf logf = [seen = seen](std::string_view f,
                                             std::span<const types::logger::Arg> a) {
      std::lock_guard lk(seen->mu);
      seen->logs.push_back(types::logger::FormatLine(f, a));
    };
    TCPQueryFunc q = [seen = seen, fail](const base::Context&, std::span<const uint8_t> m,
                                         std::string_view fam, const base::netip::AddrPort&) {
      EXPECT_EQ(fam, "tcp");
      std::string msg(m.begin(), m.end());
      {
        std::lock_guard lk(seen->mu);
        seen->sizes.push_back(msg.size());
      }
      if (fail) {
        if (auto err = fail(msg)) return base::Result<std::string>(base::Unexpected(err));
      }
      if (!msg.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10 * msg[0]));
      if (msg == std::string("\x00" "big", 4)) return base::Result<std::string>(std::string(70000, 'x'));
      return base::Result<std::string>(msg);
    };
    server = std::thread([ctx = ctx, logf, q, srv] { serveDNSTCPConn(ctx, logf, q, srv, {}); });
  }
  ~Session() {
    client->Close();
    Wait();
    cancel();
  }
  // Until the session has ended.
  void Wait() {
    if (server.joinable()) server.join();
  }
  void Send(const std::string& m) {
    std::string f = {static_cast<char>(m.size() >> 8), static_cast<char>(m.size())};
    f += m;
    ASSERT_FALSE(client->WriteString(f).err);
  }
  // The next framed message, or the read error's text.
  std::string Recv() {
    client->SetReadDeadline(base::Now().Add(base::Second * 5));
    std::array<uint8_t, 2> l;
    if (auto r = base::io::ReadFull(*client, l); r.err) return "error: " + r.err.String();
    std::string m(size_t(l[0]) << 8 | l[1], '\0');
    if (auto r = base::io::ReadFull(*client, std::span(reinterpret_cast<uint8_t*>(m.data()), m.size()));
        r.err) {
      return "error: " + r.err.String();
    }
    return m;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lk(seen->mu);
    return seen->logs;
  }
};

TEST(DNSTCP, AnswersInCompletionOrder) {
  Session s;
  s.Send(std::string("\x0a" "slow", 5));
  s.Send(std::string("\x00" "fast", 5));
  EXPECT_EQ(s.Recv(), std::string("\x00" "fast", 5));
  EXPECT_EQ(s.Recv(), std::string("\x0a" "slow", 5));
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
  Session s([&](const std::string& m) { return m == "bad" ? full : nullptr; });
  s.Send("bad");
  s.Send(std::string("\x00" "ok", 3));
  EXPECT_EQ(s.Recv(), std::string("\x00" "ok", 3));
  // An answer longer than the prefix can say is dropped, not sent with a wrapped length.
  s.Send(std::string("\x00" "big", 4));
  s.Send(std::string("\x00" "after", 6));
  EXPECT_EQ(s.Recv(), std::string("\x00" "after", 6));
  auto logs = s.Logs();
  EXPECT_EQ(logs, std::vector<std::string>{"tcp query: request queue full"});
}

TEST(DNSTCP, SessionEnds) {
  {
    // The client closes: the session ends quietly, and the answer in flight is dropped.
    Session s;
    s.Send(std::string("\x0a" "late", 5));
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

}  // namespace
}  // namespace net::dns
