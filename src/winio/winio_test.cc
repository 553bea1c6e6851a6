/*
 * Exercises pipe connections end to end on real listeners and dials, in byte mode and message
 * mode. Most connection tests obtain a connected pair from the fixture's Connect, then drive it
 * with WriteStr and ReadSome. Blocking reads and accepts run through std::async, so the test
 * thread can change a deadline or close the handle meanwhile. Time checks use wide margins: lower
 * bounds show that a call really waited, upper bounds that it did not hang.
 */
#include "winio/winio.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/io/io.h"
#include "winapi/errors.h"
#include "winapi/testutil_test.h"

namespace winio {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

base::Error WriteStr(base::net::Conn& c, std::string_view s) {
  return c.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}).err;
}

// Makes a single Read with an n-byte buffer and trims the string to the count read, so a test can
// choose a small n to see how a message is split. Text and error come back together, which lets a
// test compare both at once.
std::pair<std::string, base::Error> ReadSome(base::net::Conn& c, size_t n = 64) {
  std::string b(n, '\0');
  auto r = c.Read({reinterpret_cast<uint8_t*>(b.data()), b.size()});
  b.resize(r.n);
  return {b, r.err};
}

class WinioTest : public ::testing::Test {
 protected:
  // A connected pair on a new pipe: the client end and the server end.
  struct Pair {
    // Declared first and therefore destroyed last: the server end goes first, then the client,
    // then the listener.
    std::unique_ptr<base::net::Listener> l;
    std::unique_ptr<PipeConn> client;
    std::unique_ptr<base::net::Conn> server;
  };
  // Failures are recorded with EXPECT and leave the matching members null, so each caller asserts
  // client and server before using them.
  Pair Connect(const PipeConfig& cfg = {}) {
    Pair p;
    std::string path = "\\\\.\\pipe\\winio-test-" + std::to_string(seq_++);
    auto l = ListenPipe(path, &cfg);
    EXPECT_TRUE(l) << l.error().String();
    if (!l) return p;
    p.l = std::move(*l);
    // Accept blocks until a client arrives, so it runs on its own thread while this one dials. The
    // lambda uses p by reference; fut.get() waits for it before p.server is filled and p is
    // returned.
    auto fut = std::async(std::launch::async, [&] { return p.l->Accept(); });
    auto c = DialPipeAccessImpLevel(base::Background(), path, 0xC0000000, 0x00010000);
    EXPECT_TRUE(c) << c.error().String();
    auto s = fut.get();
    EXPECT_TRUE(s) << s.error().String();
    if (c) p.client = std::move(*c);
    if (s) p.server = std::move(*s);
    return p;
  }

  // Being a fixture member, it outlives the locals of a test body, so the pipes a test holds are
  // destroyed before it.
  winapi::testutil::ScopedRoot root_;
  // GoogleTest builds a new fixture for each test, so the count restarts at 0; it keeps names
  // distinct only among the pipes of one test.
  int seq_ = 0;
};

TEST_F(WinioTest, ReadWriteAndEndOfStream) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  EXPECT_FALSE(p.client->MessageMode());
  EXPECT_EQ(p.client->RemoteAddr().Network, "pipe");
  ASSERT_EQ(WriteStr(*p.client, "hello"), nullptr);
  EXPECT_EQ(ReadSome(*p.server).first, "hello");
  // An empty buffer reads 0 bytes and no error.
  auto r = p.server->Read({});
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, nullptr);
  ASSERT_EQ(p.client->Close(), nullptr);
  // The two ends see one Close differently: the peer gets an orderly end of stream, while the
  // closed end reports its own handle as closed.
  EXPECT_EQ(ReadSome(*p.server).second, base::io::ErrEOF);
  EXPECT_EQ(ReadSome(*p.client).second, ErrFileAlreadyClosed);
  EXPECT_EQ(p.client->Fd(), nullptr);
  EXPECT_EQ(p.client->Close(), nullptr) << "a second Close succeeds";
}

TEST_F(WinioTest, Deadlines) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  // A deadline in the past fails the next read at once.
  ASSERT_EQ(p.server->SetReadDeadline(base::Now().Add(-base::Second)), nullptr);
  auto start = std::chrono::steady_clock::now();
  auto [d1, e1] = ReadSome(*p.server);
  EXPECT_EQ(e1, ErrIOTimeout);
  EXPECT_TRUE(base::net::IsTimeout(e1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
  // A zero base::Time removes the deadline. Without this the expired one would keep failing the
  // reads below.
  ASSERT_EQ(p.server->SetReadDeadline(base::Time()), nullptr);
  ASSERT_EQ(WriteStr(*p.client, "a"), nullptr);
  EXPECT_EQ(ReadSome(*p.server).first, "a") << "clearing the deadline revives reads";

  // A deadline that passes while a read waits cancels it; the connection stays usable.
  ASSERT_EQ(p.server->SetReadDeadline(base::Now().Add(100 * base::Millisecond)), nullptr);
  start = std::chrono::steady_clock::now();
  auto [d2, e2] = ReadSome(*p.server);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(e2, ErrIOTimeout);
  // The clock starts after the deadline is set, so the measured wait can fall slightly short of
  // 100 ms; 80 leaves room for that.
  EXPECT_GE(took, milliseconds(80));
  EXPECT_LT(took, milliseconds(2000));
  ASSERT_EQ(p.server->SetDeadline(base::Time()), nullptr);
  ASSERT_EQ(WriteStr(*p.client, "b"), nullptr);
  EXPECT_EQ(ReadSome(*p.server).first, "b");
  // A later deadline replaces an earlier one before it fires.
  ASSERT_EQ(p.server->SetReadDeadline(base::Now().Add(50 * base::Millisecond)), nullptr);
  ASSERT_EQ(p.server->SetReadDeadline(base::Now().Add(10 * base::Second)), nullptr);
  // 120 ms is past the first deadline of 50 ms, so the read below would time out if that one were
  // still in force.
  std::this_thread::sleep_for(milliseconds(120));
  ASSERT_EQ(WriteStr(*p.client, "c"), nullptr);
  EXPECT_EQ(ReadSome(*p.server), std::make_pair(std::string("c"), base::Error()));
  // An earlier deadline replaces a later one, while a read waits and before.
  for (bool waiting : {false, true}) {
    start = std::chrono::steady_clock::now();
    auto read = std::async(std::launch::async, [&] {
      // In the first pass the reader itself shortens the 10 s deadline before reading. In the
      // second it is already waiting when the test thread sets 50 ms, about 30 ms in, so it should
      // fail near 80 ms.
      if (!waiting) {
        EXPECT_EQ(p.server->SetReadDeadline(base::Now().Add(80 * base::Millisecond)), nullptr);
      }
      return ReadSome(*p.server).second;
    });
    if (waiting) {
      std::this_thread::sleep_for(milliseconds(30));
      ASSERT_EQ(p.server->SetReadDeadline(base::Now().Add(50 * base::Millisecond)), nullptr);
    }
    // The 5 s limit lies below the 10 s deadline being replaced, so a read still bound to the old
    // one is caught here.
    ASSERT_EQ(read.wait_for(milliseconds(5000)), std::future_status::ready) << waiting;
    EXPECT_EQ(read.get(), ErrIOTimeout) << waiting;
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000)) << waiting;
    // Clears the expired state and gives the next pass a distant deadline to shorten; otherwise
    // its read would fail at once.
    ASSERT_EQ(p.server->SetReadDeadline(base::Now().Add(10 * base::Second)), nullptr);
  }
}

TEST_F(WinioTest, CloseDuringPendingRead) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  std::promise<void> started;
  auto reader = std::async(std::launch::async, [&] {
    started.set_value();
    return ReadSome(*p.server).second;
  });
  started.get_future().wait();
  // The promise only shows that the thread runs; the pause gives it time to block in Read. Should
  // Close still win the race, the expected error is the same.
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_EQ(p.server->Close(), nullptr);
  ASSERT_EQ(reader.wait_for(milliseconds(2000)), std::future_status::ready);
  EXPECT_EQ(reader.get(), ErrFileAlreadyClosed);
}

TEST_F(WinioTest, AcceptDuringAndAfterClose) {
  PipeConfig cfg;
  auto l = ListenPipe("\\\\.\\pipe\\winio-accept", &cfg);
  ASSERT_TRUE(l) << l.error().String();
  auto pending = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_EQ((*l)->Close(), nullptr);
  ASSERT_EQ(pending.wait_for(milliseconds(2000)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrListenerClosed);
  auto again = (*l)->Accept();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrListenerClosed);
  EXPECT_EQ(again.error().String(), "use of closed network connection");
}

TEST_F(WinioTest, DialErrorsAndSddl) {
  auto c = DialPipeAccessImpLevel(base::Background(), "\\\\.\\pipe\\nobody-here", 0xC0000000,
                                  0x00010000);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), winapi::ErrFileNotFound));
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
  // system's wording open.
  EXPECT_EQ(c.error().String().rfind("open \\\\.\\pipe\\nobody-here: ", 0), 0u);

  auto sd = SddlToSecurityDescriptor("D:P(A;;GWGR;;;BU)(A;;GWGR;;;SY)");
  ASSERT_TRUE(sd);
  EXPECT_FALSE(sd->empty());
  PipeConfig bad;
  bad.SecurityDescriptor = "D:(bogus";
  auto l = ListenPipe("\\\\.\\pipe\\winio-bad-sddl", &bad);
  ASSERT_FALSE(l);
  // As finds the typed error, which shows that ListenPipe hands on the conversion failure with the
  // offending text intact.
  auto* conv = base::As<SddlConversionError>(l.error());
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->Sddl, "D:(bogus");
  EXPECT_EQ(l.error().String().rfind("convert D:(bogus: ", 0), 0u);
}

// A pipe whose pending slots are all taken is busy: the dial retries until its context ends.
TEST_F(WinioTest, DialRetriesABusyPipeUntilTheContextEnds) {
  // The listener comes straight from winapi because Backlog is not among the options of winio's
  // PipeConfig.
  winapi::PipeConfig cfg;
  cfg.Backlog = 0;
  auto l = winapi::ListenPipe("\\\\.\\pipe\\winio-busy", cfg);
  ASSERT_TRUE(l) << l.error().String();
  std::vector<std::unique_ptr<PipeConn>> held;
  base::Error last;
  auto start = std::chrono::steady_clock::now();
  // Nothing accepts yet, so successful dials use up the slots. How many fit is not assumed: the
  // loop stops at the first failure, within 8 tries. Each try has its own 300 ms context, so
  // earlier dials do not eat into its time.
  for (int i = 0; i < 8 && !last; i++) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 300 * base::Millisecond);
    auto c = DialPipeAccessImpLevel(ctx, "\\\\.\\pipe\\winio-busy", 0xC0000000, 0x00010000);
    cancel();
    if (c) {
      held.push_back(std::move(*c));
    } else {
      last = c.error();
    }
  }
  ASSERT_NE(last, nullptr) << "no dial ever found the pipe busy";
  // The context's own error comes back bare, without the "open <path>: " prefix of other dial
  // failures.
  EXPECT_EQ(last, base::DeadlineExceeded) << last.String();
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(250));
  // Once a client is accepted, a slot frees up and the next dial gets through.
  ASSERT_TRUE((*l)->Accept());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5 * base::Second);
  EXPECT_TRUE(DialPipeAccessImpLevel(ctx, "\\\\.\\pipe\\winio-busy", 0xC0000000, 0x00010000));
  cancel();
}

TEST_F(WinioTest, MessageMode) {
  PipeConfig cfg;
  cfg.MessageMode = true;
  Pair p = Connect(cfg);
  ASSERT_TRUE(p.client && p.server);
  EXPECT_TRUE(p.client->MessageMode());
  auto* server = dynamic_cast<PipeConn*>(p.server.get());
  ASSERT_NE(server, nullptr);
  // Both ends live in this process, so the client's process id is our own.
  EXPECT_EQ(server->Fd()->ClientProcessId(), getpid());

  // An empty write sends nothing; a long message is read in parts.
  auto r = p.client->Write({});
  // An empty write must not go out as a zero-length message, since that would end the peer's
  // stream.
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, nullptr);
  ASSERT_EQ(WriteStr(*p.client, "0123456789"), nullptr);
  EXPECT_EQ(ReadSome(*p.server, 4), std::make_pair(std::string("0123"), base::Error()));
  EXPECT_EQ(ReadSome(*p.server, 4), std::make_pair(std::string("4567"), base::Error()));
  EXPECT_EQ(ReadSome(*p.server, 4), std::make_pair(std::string("89"), base::Error()));
  ASSERT_EQ(WriteStr(*p.client, "next"), nullptr);
  EXPECT_EQ(ReadSome(*p.server).first, "next") << "message boundaries were lost";

  // CloseWrite ends the peer's stream for good, and nothing more may be written.
  ASSERT_EQ(p.client->CloseWrite(), nullptr);
  EXPECT_EQ(p.client->CloseWrite(), ErrPipeWriteClosed);
  EXPECT_EQ(WriteStr(*p.client, "late"), ErrPipeWriteClosed);
  EXPECT_EQ(ReadSome(*p.server).second, base::io::ErrEOF);
  // Reading again checks that the end of stream persists after the marker itself has been
  // consumed.
  EXPECT_EQ(ReadSome(*p.server).second, base::io::ErrEOF);
  // The other direction still works.
  ASSERT_EQ(WriteStr(*p.server, "reply"), nullptr);
  EXPECT_EQ(ReadSome(*p.client).first, "reply");
}

}  // namespace
}  // namespace winio
