/*
 * Runs the transports against real kernel sockets on loopback, so the results depend on the kernel
 * as well as on the code. The IP tests bind port 0 and read the chosen address back through
 * LocalAddr or getsockname, which keeps concurrent runs from colliding. Blocking calls are started
 * on a second thread, given a short sleep to reach their wait, and then acted on from the test
 * thread with data, a deadline, a cancellation or Close. A std::async future joins its thread when
 * destroyed, and is declared after the objects its lambda captures by reference, so those outlive
 * the thread even when an ASSERT returns early.
 */
#include "base/net/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/net/lookup.h"

namespace base::net {
namespace {

// The span is a view, so the text must outlive the call that uses it. A temporary such as "echo:"
// + got lives until the end of the full expression, which includes the Write.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// TCP may deliver the bytes in pieces, so ReadFull keeps reading until n have come or an error
// ends it. After an error the string is cut to what arrived, and the caller's comparison then
// shows the partial data.
std::string ReadN(Conn& c, size_t n) {
  std::string out(n, '\0');
  auto r = io::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  EXPECT_FALSE(r.err) << r.err.String();
  out.resize(r.n);
  return out;
}

// An unbracketed "::1:80" must fail rather than split at its last colon: it is itself a valid IPv6
// address, so where the host ends is ambiguous.
TEST(Net, SplitHostPort) {
  struct {
    const char* in;
    const char* host;
    const char* port;
    // Null means the split must succeed. Otherwise this is the exact error text, and host and port
    // stay null and are not read.
    const char* err;
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", nullptr},
      {"[::1]:443", "::1", "443", nullptr},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", nullptr},
      {":0", "", "0", nullptr},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
  };
  for (auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().String(), c.err);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().String();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("a.b", "80"), "a.b:80");
}

// The server replies only after it sees end of stream, which the client's CloseWrite causes.
// Receiving the reply therefore shows that the client's read direction outlived the half-close.
TEST(Net, TCPEchoAndHalfClose) {
  auto ln = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().String();
  std::string addr = (*ln)->LocalAddr().String();
  auto server = std::async(std::launch::async, [&] {
    auto c = (*ln)->Accept();
    EXPECT_TRUE(c);
    (*c)->SetReadDeadline(Now().Add(5 * Second));
    std::string got;
    uint8_t buf[64];
    for (;;) {
      auto r = (*c)->Read(buf);
      // Appended before the error is looked at, so bytes returned together with an error are not
      // lost.
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) {
        EXPECT_TRUE(Is(r.err, io::ErrEOF)) << r.err.String();
        break;
      }
    }
    (*c)->Write(Bytes("echo:" + got));
    return got;
  });
  auto c = Dial(Background(), "tcp", addr);
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ((*c)->RemoteAddr().String(), addr);
  // A read already blocked on another thread does not hold up the half-close.
  (*c)->SetReadDeadline(Now().Add(5 * Second));
  // Ten bytes are the whole reply: five of "echo:" and five of "hello".
  auto reader = std::async(std::launch::async, [&] { return ReadN(**c, 10); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE((*c)->Write(Bytes("hello")).err);
  EXPECT_FALSE((*c)->CloseWrite());
  ASSERT_EQ(server.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(server.get(), "hello");
  EXPECT_EQ(reader.get(), "echo:hello");
}

// One connection goes through all the phases, so their order matters: the deadline has to be
// cleared before data can flow again, and Close comes last because nothing works after it.
TEST(Net, DeadlineUnblocksReadAndCloseUnblocksAccept) {
  auto ln = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto c = Dial(Background(), "tcp", (*ln)->LocalAddr().String());
  ASSERT_TRUE(c);
  // Held open for the whole test, so that reads on c block instead of seeing end of stream.
  auto peer = (*ln)->Accept();
  ASSERT_TRUE(peer);

  // A deadline set while a Read is blocked cuts it off with a timeout error.
  auto reader = std::async(std::launch::async, [&] {
    uint8_t b[8];
    return (*c)->Read(b);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*c)->SetReadDeadline(Now().Add(20 * Millisecond));
  auto r = reader.get();
  EXPECT_TRUE(IsTimeout(r.err)) << r.err.String();
  // rfind with position 0 matches only at the start, so this checks for a prefix.
  EXPECT_EQ(r.err.String().rfind("read tcp ", 0), 0u) << r.err.String();
  // A past deadline fails at once; clearing it lets data through again.
  uint8_t b[8];
  EXPECT_TRUE(IsTimeout((*c)->Read(b).err));
  (*c)->SetReadDeadline(Time());
  (*peer)->Write(Bytes("x"));
  // No sleep is needed after the peer's write: with the deadline cleared, the read waits until the
  // byte arrives.
  EXPECT_EQ((*c)->Read(b).n, 1u);

  auto acceptor = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*ln)->Close();
  auto a = acceptor.get();
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), ErrClosed)) << a.error().String();

  // Close unblocks a blocked Read with ErrClosed.
  auto reader2 = std::async(std::launch::async, [&] {
    uint8_t bb[8];
    return (*c)->Read(bb);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*c)->Close();
  EXPECT_TRUE(Is(reader2.get().err, ErrClosed));
}

// A read that got fewer bytes than it asked for makes the next read wait for readiness before
// it tries: whatever ends that wait (data, the peer's close, a deadline, Close) still ends the
// read as it would a read that tried first. A full read makes the next one try at once.
TEST(Net, ReadAfterShortRead) {
  struct Case {
    const char* name;
    // Acts on the connection (c) or its peer while a read is due or blocked.
    std::function<void(Conn& c, Conn& peer)> before, during;
    size_t n;
    const char* got;
    // A predicate, because errors are matched by kind and not by their text.
    std::function<bool(const Error&)> err;
  };
  // Fills the hook a case does not need; calling an empty std::function would throw.
  auto none = [](Conn&, Conn&) {};
  auto ok = [](const Error& e) { return !e; };
  const Case cases[] = {
      {"data arriving later", none, [](Conn&, Conn& p) { p.Write(Bytes("later")); }, 5, "later", ok},
      {"data already waiting", [](Conn&, Conn& p) { p.Write(Bytes("now")); }, none, 3, "now", ok},
      {"the peer's close", none, [](Conn&, Conn& p) { p.Close(); }, 0, "",
       [](const Error& e) { return Is(e, io::ErrEOF); }},
      {"a deadline set while waiting", none,
       [](Conn& c, Conn&) { c.SetReadDeadline(Now().Add(20 * Millisecond)); }, 0, "",
       [](const Error& e) { return IsTimeout(e); }},
      {"a deadline already passed", [](Conn& c, Conn&) { c.SetReadDeadline(Now().Add(-Second)); },
       none, 0, "", [](const Error& e) { return IsTimeout(e); }},
      {"Close from another thread", none, [](Conn& c, Conn&) { c.Close(); }, 0, "",
       [](const Error& e) { return Is(e, ErrClosed); }},
  };
  auto ln = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new connection for each case, since some cases close it or let its deadline pass, and the
    // short-read state belongs to one descriptor.
    auto c = Dial(Background(), "tcp", (*ln)->LocalAddr().String());
    ASSERT_TRUE(c);
    auto peer = (*ln)->Accept();
    ASSERT_TRUE(peer);
    // Full reads first (each finds more waiting), then the short one.
    ASSERT_FALSE((*peer)->Write(Bytes("abcdef")).err);
    // Lets all six bytes arrive, so that both three-byte reads below come back full.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint8_t small[3];
    for (const char* want : {"abc", "def"}) {
      auto r = (*c)->Read(small);
      ASSERT_FALSE(r.err) << r.err.String();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(small), r.n), want);
    }
    ASSERT_FALSE((*peer)->Write(Bytes("g")).err);
    // One byte into sixteen is a short read (1 < 16), which is what makes the next read wait
    // first.
    uint8_t buf[16];
    auto first = (*c)->Read(buf);
    ASSERT_EQ(first.n, 1u);

    // Runs before the second read starts, whereas during runs once that read has had 50 ms to
    // block.
    tc.before(**c, **peer);
    auto reader = std::async(std::launch::async, [&] { return (*c)->Read(buf); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tc.during(**c, **peer);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto r = reader.get();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), tc.got);
    EXPECT_TRUE(tc.err(r.err)) << r.err.String();
  }
}

// Closing a UDP socket while a reader is blocked on it frees its port by the time Close
// returns, so the same port can be bound again at once (a rebind keeps its port).
TEST(Net, CloseUnderBlockedReaderFreesThePort) {
  // Repeated because the reader's exit races with Close: a single round could pass by luck.
  for (int i = 0; i < 20; ++i) {
    auto pc = ListenPacket("udp4", "127.0.0.1:0");
    ASSERT_TRUE(pc);
    const std::string addr = (*pc)->LocalAddr().String();
    auto reader = std::async(std::launch::async, [&] {
      uint8_t b[8];
      return (*pc)->ReadFrom(b);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ((*pc)->Close(), nullptr);
    // Binds before the reader is collected. Calling reader.get() first would give the descriptor
    // time to be released and hide a Close that returned too early.
    auto again = ListenPacket("udp4", addr);
    EXPECT_TRUE(again) << again.error().String();
    auto r = reader.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().String();
  }
}

TEST(Net, DialHonoursContext) {
  // A listener whose accept queue is full stops completing handshakes, so a dial hangs until
  // its context gives up.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof sin;
  // The bind asked for port 0, so the kernel's choice is read back; it is in network byte order,
  // hence ntohs below.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
  std::vector<std::unique_ptr<Conn>> fillers;
  bool hung = false;
  // Even with a backlog of 0 the kernel may complete a connection or more, so dials repeat until
  // one hangs. Nothing accepts them, so those that complete stay in the queue.
  for (int i = 0; i < 8 && !hung; i++) {
    auto [ctx, cancel] = WithTimeout(Background(), 200 * Millisecond);
    auto c = Dial(ctx, "tcp", addr);
    cancel();
    if (c) {
      fillers.push_back(std::move(*c));
    } else {
      hung = true;
      // The deadline may surface as the context's own error or as a socket timeout.
      EXPECT_TRUE(Is(c.error(), DeadlineExceeded) || IsTimeout(c.error())) << c.error().String();
    }
  }
  EXPECT_TRUE(hung);
  // The queue is full by now and this context has no deadline, so the cancellation is what should
  // end the dial.
  auto [ctx, cancel] = WithCancel(Background());
  auto dialer = std::async(std::launch::async, [&] { return Dial(ctx, "tcp", addr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel();
  auto c = dialer.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), Canceled)) << c.error().String();
  ::close(fd);
}

TEST(Net, RefusedDialIsAnError) {
  auto ln = Listen("tcp", "127.0.0.1:0");
  std::string addr = (*ln)->LocalAddr().String();
  (*ln)->Close();
  auto c = Dial(Background(), "tcp", addr);
  ASSERT_FALSE(c);
  // Searched as a substring, because the system's reason is only one part of the message.
  EXPECT_NE(c.error().String().find("connection refused"), std::string::npos) << c.error().String();
  EXPECT_EQ(c.error().String().rfind("dial tcp ", 0), 0u) << c.error().String();
}

TEST(Net, UnixSocket) {
  // The process ID keeps concurrent runs from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("lknet" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "s.sock").string();
  {
    // Nothing calls Close here: the listener is destroyed at the end of this block, so the check
    // after it covers removal of the path on destruction.
    auto ln = Listen("unix", path);
    ASSERT_TRUE(ln) << ln.error().String();
    EXPECT_EQ((*ln)->LocalAddr().String(), path);
    auto c = Dial(Background(), "unix", path);
    ASSERT_TRUE(c) << c.error().String();
    auto s = (*ln)->Accept();
    ASSERT_TRUE(s);
    (*c)->Write(Bytes("ping"));
    EXPECT_EQ(ReadN(**s, 4), "ping");
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // removed at Close
  std::filesystem::remove_all(dir);
}

TEST(Net, UDPAndBatches) {
  auto a = ListenPacket("udp", "127.0.0.1:0");
  auto b = ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(a && b);
  netip::AddrPort baddr = (*b)->LocalAddr().IP;
  ASSERT_TRUE((*a)->WriteTo(Bytes("one"), baddr));
  uint8_t buf[16];
  auto r = (*b)->ReadFrom(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r->first), "one");
  // The sender must compare equal to a's own address although one socket was opened as "udp" and
  // the other as "udp4".
  EXPECT_EQ(r->second, (*a)->LocalAddr().IP);

  // BatchConn is an interface separate from PacketConn, so a cast finds it and gives null where it
  // is not implemented. The pointers own nothing; a and b keep the sockets alive.
  auto* ba = dynamic_cast<BatchConn*>(a->get());
  auto* bb = dynamic_cast<BatchConn*>(b->get());
  ASSERT_TRUE(ba && bb);
  // Different lengths make a swapped or wrongly sized datagram visible.
  std::string payloads[3] = {"x", "yy", "zzz"};
  Message out[3];
  for (int i = 0; i < 3; i++) {
    out[i].Buf =
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(payloads[i].data()), payloads[i].size());
    out[i].Addr = baddr;
  }
  EXPECT_EQ(ba->WriteBatch(out).value_or(0), 3u);
  uint8_t bufs[3][16];
  Message in[3];
  for (int i = 0; i < 3; i++) in[i].Buf = bufs[i];
  size_t got = 0;
  // A batch may return fewer datagrams than there is room for. If the first call gives 2, the next
  // receives into in[2] with room for 1.
  while (got < 3) {
    auto n = bb->ReadBatch(std::span<Message>(in + got, 3 - got));
    ASSERT_TRUE(n) << n.error().String();
    got += *n;
  }
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in[i].Buf.data()), in[i].N), payloads[i]);
  }
  (*b)->SetReadDeadline(Now().Add(10 * Millisecond));
  auto t = (*b)->ReadFrom(buf);
  ASSERT_FALSE(t);
  EXPECT_TRUE(IsTimeout(t.error()));
}

// A socket that polls after traffic still delivers every datagram in order, also one arriving
// after its reader went to sleep, a write wakes a sleeping reader without losing anything, the
// polling ends by itself (an idle reader costs no CPU), and Close still ends a read at once.
TEST(Net, UDPReadPollAfterTraffic) {
  auto a = ListenPacket("udp4", "127.0.0.1:0");
  auto b = ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(a && b);
  auto* ba = dynamic_cast<BatchConn*>(a->get());
  ASSERT_TRUE(ba);
  ba->SetReadPoll(200 * Microsecond);
  const netip::AddrPort aaddr = (*a)->LocalAddr().IP, baddr = (*b)->LocalAddr().IP;
  // Below 256, so the one-byte sequence number never wraps.
  constexpr int kCount = 120;
  // Hands the reader's CPU clock to this thread. That clock is usable only while the reader lives,
  // so it is measured before the join.
  std::promise<clockid_t> cpuClock;
  std::atomic<int> got{0};
  std::atomic<bool> inOrder{true};
  std::thread reader([&] {
    clockid_t id;
    pthread_getcpuclockid(pthread_self(), &id);
    cpuClock.set_value(id);
    (*a)->SetReadDeadline(Now().Add(20 * Second));
    uint8_t buf[16];
    for (int want = 0;;) {
      auto r = (*a)->ReadFrom(buf);
      if (!r) return;
      if (r->first != 1) continue;
      // Order and count are tracked apart: one lost datagram leaves got at 119 and also clears
      // inOrder.
      if (buf[0] != uint8_t(want)) inOrder = false;
      want++;
      got++;
    }
  });
  const clockid_t readerCPU = cpuClock.get_future().get();
  for (int i = 0; i < kCount; i++) {
    if (i % 20 == 0) {
      // Long enough for the reader to stop polling and sleep; then a write of its own socket
      // wakes it to poll before the next datagram comes.
      std::this_thread::sleep_for(5 * std::chrono::milliseconds(1));
      ASSERT_TRUE((*a)->WriteTo(Bytes("w"), baddr));
    }
    const uint8_t seq = uint8_t(i);
    ASSERT_TRUE((*b)->WriteTo(std::span(&seq, 1), aaddr));
  }
  // Waits at most 5 seconds (500 times 10 ms), so a lost datagram fails the count instead of
  // hanging the test.
  for (int i = 0; i < 500 && got.load() < kCount; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got.load(), kCount);
  EXPECT_TRUE(inOrder.load());
  auto cpu = [&] {
    timespec ts;
    clock_gettime(readerCPU, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  };
  const double before = cpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A reader that kept spinning could use up to about 0.3 s of CPU in this 300 ms window; the
  // limit allows a sixth of that.
  EXPECT_LT(cpu() - before, 0.05) << "the idle reader kept polling";
  const auto t0 = std::chrono::steady_clock::now();
  (*a)->Close();
  // The reader leaves its loop only when ReadFrom fails, so the join has to follow Close.
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST(Net, UDPGSOAndGRO) {
  auto a = ListenPacket("udp", "127.0.0.1:0");
  auto b = ListenPacket("udp", "127.0.0.1:0");
  auto* ba = dynamic_cast<BatchConn*>(a->get());
  auto* bb = dynamic_cast<BatchConn*>(b->get());
  // Only sending needs kernel support here. GRO is optional, and the loop below accepts datagrams
  // merged or single.
  if (!ba->GSOSupported()) GTEST_SKIP() << "kernel without UDP GSO";
  bool gro = bb->EnableGRO();
  std::string data(300, 'a');
  // Each 100-byte segment gets its own letter: index 99 is 'a', 100 is 'b' and 250 is 'c', so
  // reordered segments show in the comparison.
  for (int i = 0; i < 300; i++) data[size_t(i)] = char('a' + i / 100);
  // One buffer, then the same bytes gathered from parts that cut across the segments.
  const std::span<const uint8_t> all = Bytes(data);
  // The parts hold 150, 50 and 100 bytes. The second segment, bytes 100 to 199, thus takes its
  // first half from the first part and the rest from the second.
  const std::span<const uint8_t> parts[3] = {all.first(150), all.subspan(150, 50),
                                             all.subspan(200)};
  for (bool gathered : {false, true}) {
    auto n = gathered ? ba->WriteGSOParts(parts, 100, (*b)->LocalAddr().IP)
                      : ba->WriteGSO(all, 100, (*b)->LocalAddr().IP);
    ASSERT_TRUE(n) << n.error().String();
    EXPECT_EQ(*n, 300u);
    std::string got;
    uint8_t buf[2048];
    // With GRO one read may bring all 300 bytes; without it three reads bring 100 each.
    while (got.size() < 300) {
      Message m;
      m.Buf = buf;
      auto r = bb->ReadBatch(std::span<Message>(&m, 1));
      ASSERT_TRUE(r);
      if (gro && m.Segment) {
        EXPECT_EQ(m.Segment, 100u);
      } else {
        EXPECT_EQ(m.N, 100u) << "each datagram is one segment";
      }
      got.append(reinterpret_cast<char*>(buf), m.N);
    }
    EXPECT_EQ(got, data) << "gathered: " << gathered;
  }
}

TEST(Net, Lookup) {
  auto ips = LookupIP(Background(), "ip4", "localhost");
  ASSERT_TRUE(ips) << ips.error().String();
  EXPECT_EQ((*ips)[0].String(), "127.0.0.1");
  // An address literal comes back as its own result.
  auto lit = LookupHost(Background(), "::1");
  ASSERT_TRUE(lit);
  EXPECT_EQ((*lit)[0], "::1");
  // The .invalid top-level domain is reserved and never resolves.
  auto missing = LookupIP(Background(), "ip", "no-such-host.invalid");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound)) << missing.error().String();
  EXPECT_EQ(LookupPort("tcp", "http").value_or(0), 80);
  // Ports are 16 bits wide, so anything above 65535 must be refused rather than truncated.
  EXPECT_FALSE(LookupPort("tcp", "70000"));
}

}  // namespace
}  // namespace base::net
