/*
 * Checks the packet helpers on packets built byte by byte, then drives a real stack in its own
 * network namespace. Most stack tests play the client by hand: Build makes a segment, WriteInbound
 * puts it in, the attempt arrives through Held's queue, and Reply picks the answer out of the
 * outbound packets. The order matters there, because a SYN-ACK appears only once the attempt is
 * completed and the handshake ends only when the test writes the ACK. One test replaces the
 * scripted client with a kernel client in a second namespace, joined to the stack by Pump's two
 * threads. The last test runs this same program again as an unprivileged user.
 */
#include "base/ipstack/ipstack.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ipstack/packet.h"
#include "testing/nettest/nettest.h"

namespace base::ipstack {
namespace {

using Bytes = std::vector<uint8_t>;
// Bits of byte 13 of the TCP header. Parse returns that byte unmasked, so the tests' equality
// checks also fail on an unexpected extra flag.
constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10;

// One TCP segment, in the test's terms.
struct Seg {
  // 4 or 6, the IP version, not an AF_ constant; KeyOf translates it.
  int family = 4;
  std::string src, dst;
  uint16_t sport = 0, dport = 0;
  // Host byte order; Build and Parse convert to and from the wire's big-endian order.
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  std::string payload;
};

// Sets only the family and addresses, which is all the checksum's pseudo-header needs from the
// key; the ports keep FlowKey's defaults. The strings must be valid literals of the segment's
// family.
FlowKey KeyOf(const Seg& s) {
  FlowKey k;
  k.family = uint8_t(s.family);
  int af = s.family == 4 ? AF_INET : AF_INET6;
  inet_pton(af, s.src.c_str(), k.src);
  inet_pton(af, s.dst.c_str(), k.dst);
  return k;
}

// An IP packet carrying s, with correct checksums.
Bytes Build(const Seg& s) {
  FlowKey k = KeyOf(s);
  // Neither header carries options, so their sizes are fixed: an IPv4 segment with payload "hello"
  // has tcpLen 25 and takes 45 bytes in all.
  size_t ipLen = s.family == 4 ? 20 : 40, tcpLen = 20 + s.payload.size();
  // The vector starts zeroed, so both checksum fields are 0 while their sums are computed, as the
  // algorithm requires.
  Bytes p(ipLen + tcpLen);
  if (s.family == 4) {
    p[0] = 0x45;
    p[2] = uint8_t((ipLen + tcpLen) >> 8), p[3] = uint8_t(ipLen + tcpLen);
    p[8] = 64, p[9] = 6;
    std::memcpy(&p[12], k.src, 4);
    std::memcpy(&p[16], k.dst, 4);
    // Covers the 20 header bytes only and must follow every other write to them.
    uint16_t c = ChecksumFinish(ChecksumAdd({p.data(), 20}, 0));
    p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
  } else {
    p[0] = 0x60;
    // IPv6 counts only what follows its 40-byte header, where IPv4 above counts the whole packet.
    // IPv6 has no header checksum to fill in.
    p[4] = uint8_t(tcpLen >> 8), p[5] = uint8_t(tcpLen);
    p[6] = 6, p[7] = 64;
    std::memcpy(&p[8], k.src, 16);
    std::memcpy(&p[24], k.dst, 16);
  }
  uint8_t* t = &p[ipLen];
  t[0] = uint8_t(s.sport >> 8), t[1] = uint8_t(s.sport);
  t[2] = uint8_t(s.dport >> 8), t[3] = uint8_t(s.dport);
  for (int i = 0; i < 4; i++) t[4 + i] = uint8_t(s.seq >> (24 - 8 * i));
  for (int i = 0; i < 4; i++) t[8 + i] = uint8_t(s.ack >> (24 - 8 * i));
  // The header length is 5 words of 4 bytes, in the high half of byte 12; the window is the
  // largest unscaled one, 65535.
  t[12] = 5 << 4, t[13] = s.flags, t[14] = 0xff, t[15] = 0xff;
  std::memcpy(t + 20, s.payload.data(), s.payload.size());
  // Comes last because it covers the TCP header and payload, along with the pseudo-header of
  // addresses, protocol 6 and TCP length.
  uint16_t c = ChecksumFinish(ChecksumAdd({t, tcpLen}, PseudoHeaderSum(k, 6, uint32_t(tcpLen))));
  t[16] = uint8_t(c >> 8), t[17] = uint8_t(c);
  return p;
}

// Parses an IPv4 or IPv6 TCP packet (no extension headers); nullopt for anything else.
std::optional<Seg> Parse(std::span<const uint8_t> p) {
  Seg s;
  size_t ipLen;
  char a[INET6_ADDRSTRLEN];
  if (p.size() >= 20 && p[0] >> 4 == 4 && p[9] == 6) {
    // The low half of byte 0 counts 4-byte words: 0x45 gives 5 * 4 = 20 bytes, and options make it
    // more.
    s.family = 4, ipLen = size_t(p[0] & 15) * 4;
    s.src = inet_ntop(AF_INET, &p[12], a, sizeof a);
    s.dst = inet_ntop(AF_INET, &p[16], a, sizeof a);
  } else if (p.size() >= 40 && p[0] >> 4 == 6 && p[6] == 6) {
    s.family = 6, ipLen = 40;
    s.src = inet_ntop(AF_INET6, &p[8], a, sizeof a);
    s.dst = inet_ntop(AF_INET6, &p[24], a, sizeof a);
  } else {
    return std::nullopt;
  }
  // The checks above cover only the IP header; this one keeps the reads of the 20 fixed TCP bytes
  // within the packet.
  if (p.size() < ipLen + 20) return std::nullopt;
  const uint8_t* t = &p[ipLen];
  s.sport = uint16_t(t[0] << 8 | t[1]), s.dport = uint16_t(t[2] << 8 | t[3]);
  s.seq = uint32_t(t[4]) << 24 | uint32_t(t[5]) << 16 | uint32_t(t[6]) << 8 | t[7];
  s.ack = uint32_t(t[8]) << 24 | uint32_t(t[9]) << 16 | uint32_t(t[10]) << 8 | t[11];
  s.flags = t[13];
  // Skips TCP options, which a kernel's SYN-ACK usually carries. An offset past the end leaves the
  // payload empty instead of failing the parse.
  size_t off = ipLen + size_t(t[12] >> 4) * 4;
  if (off <= p.size()) s.payload.assign(p.begin() + long(off), p.end());
  return s;
}

TEST(Packet, ClassifySyn) {
  Seg syn{4, "10.9.0.2", "10.1.2.3", 40000, 80, 1000, 0, kSYN, ""};
  Seg syn6{6, "fd00::2", "fd00::5", 40000, 443, 7, 0, kSYN, ""};
  auto corrupt = [](Bytes b) {
    b.back() ^= 0x01;  // the TCP checksum's low byte
    return b;
  };
  // Sets the fragment bit and sums the header again, so the packet is refused for being a fragment
  // and not for a bad IPv4 header checksum.
  auto firstFragment = [](Bytes b) {
    b[6] = 0x20;  // More Fragments
    uint16_t c = 0;
    // The old sum must be zeroed first, or it would be counted into the new one.
    b[10] = b[11] = 0;
    c = ChecksumFinish(ChecksumAdd({b.data(), 20}, 0));
    b[10] = uint8_t(c >> 8), b[11] = uint8_t(c);
    return b;
  };
  // The offset field counts units of 8 bytes, so 0x10 is 16 * 8 = 128. A fragment from there on
  // has no TCP header at its front, hence the expected kOther.
  auto laterFragment = [](Bytes b) {
    b[7] = 0x10;  // offset 128
    return b;
  };
  auto hopByHop = [](Bytes b) {
    // Insert an 8-byte hop-by-hop header in front of the TCP header.
    Bytes h = {6, 0, 1, 4, 0, 0, 0, 0};
    // Byte 40 is where the fixed IPv6 header ends. The inserted header names 6 (TCP) as what
    // follows it, and its length byte 0 means 8 bytes in all.
    b.insert(b.begin() + 40, h.begin(), h.end());
    // Next-header 0 announces the hop-by-hop header. The TCP checksum stays valid, since it uses
    // protocol 6 and the TCP length, neither of which the insertion changes.
    b[6] = 0;
    uint16_t len = uint16_t((b[4] << 8 | b[5]) + 8);
    b[4] = uint8_t(len >> 8), b[5] = uint8_t(len);
    return b;
  };
  Seg synAck = syn;
  synAck.flags = kSYN | kACK;
  Bytes truncated = Build(syn);
  // Leaves the IPv4 header and 10 bytes of TCP, which ends before the flags at byte 13, so the
  // packet cannot be recognised as a SYN.
  truncated.resize(30);
  Seg synData = syn;
  synData.payload = "hello";
  struct Case {
    const char* name;
    Bytes pkt;
    // Passed to ClassifySyn. The same corrupted bytes appear with both values: true drops them,
    // false accepts the SYN without judging its sum.
    bool verify;
    SynKind want;
  } cases[] = {
      {"ipv4 syn", Build(syn), true, SynKind::kSyn},
      {"ipv6 syn", Build(syn6), true, SynKind::kSyn},
      {"ipv6 syn behind hop-by-hop", hopByHop(Build(syn6)), true, SynKind::kSyn},
      {"syn with data", Build(synData), true, SynKind::kSyn},
      {"syn-ack", Build(synAck), true, SynKind::kOther},
      {"bad checksum", corrupt(Build(syn)), true, SynKind::kDrop},
      {"bad checksum, partial sum", corrupt(Build(syn)), false, SynKind::kSyn},
      {"first fragment of a syn", firstFragment(Build(syn)), true, SynKind::kDrop},
      {"later fragment", laterFragment(Build(syn)), true, SynKind::kOther},
      {"truncated", truncated, true, SynKind::kOther},
      {"not ip", Bytes{0x10, 0, 0, 0}, true, SynKind::kOther},
  };
  for (auto& c : cases) {
    SynInfo info;
    EXPECT_EQ(ClassifySyn(c.pkt, c.verify, &info), c.want) << c.name;
  }
  SynInfo info;
  ASSERT_EQ(ClassifySyn(hopByHop(Build(syn6)), true, &info), SynKind::kSyn);
  // The 40-byte fixed header plus the 8-byte extension: the length must reach to the start of TCP.
  EXPECT_EQ(info.ipHeaderLen, 48);
  EXPECT_EQ(info.key.dport, 443);
  ASSERT_EQ(ClassifySyn(Build(synData), true, &info), SynKind::kSyn);
  EXPECT_EQ(info.segLen, 6u);  // SYN + 5 bytes
}

TEST(Packet, ResetAnswersTheSyn) {
  // The second SYN sits just below the sequence wrap: 0xfffffffe + 1 for the SYN + 2 for "ab" is 1
  // modulo 2^32, the acknowledgement expected below.
  for (Seg syn : {Seg{4, "10.9.0.2", "10.1.2.3", 40000, 80, 1000, 0, kSYN, ""},
                  Seg{6, "fd00::2", "fd00::5", 40001, 443, 0xfffffffe, 0, kSYN, "ab"}}) {
    SynInfo info;
    ASSERT_EQ(ClassifySyn(Build(syn), true, &info), SynKind::kSyn);
    uint8_t out[80];
    size_t n = BuildReset(info, out);
    ASSERT_GT(n, 0u);
    // One byte too few must yield 0, not a cut-off packet. The first call's result is parsed
    // afterwards from the same buffer, so this failing call must leave it intact.
    EXPECT_EQ(BuildReset(info, {out, n - 1}), 0u);
    auto rst = Parse({out, n});
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->src, syn.dst);
    EXPECT_EQ(rst->dst, syn.src);
    EXPECT_EQ(rst->sport, syn.dport);
    EXPECT_EQ(rst->dport, syn.sport);
    EXPECT_EQ(rst->flags, kRST | kACK);
    EXPECT_EQ(rst->ack, syn.seq + 1 + uint32_t(syn.payload.size()));  // wraps for the second
    // Both checksums verify.
    size_t ipLen = syn.family == 4 ? 20 : 40;
    // Summing a header together with its own stored checksum finishes to 0 when it is right. IPv6
    // has no such field to test.
    if (syn.family == 4) {
      EXPECT_EQ(ChecksumFinish(ChecksumAdd({out, 20}, 0)), 0);
    }
    EXPECT_EQ(ChecksumFinish(ChecksumAdd({out + ipLen, n - ipLen},
                                         PseudoHeaderSum(KeyOf(*rst), 6, uint32_t(n - ipLen)))),
              0);
  }
}

// Why this process cannot make a stack, or "" when it can.
std::string CannotMakeStack() {
  // The returned text completes the skip message after "needs", so it has to read as a phrase
  // there.
  if (geteuid() == 0) return "";
  if (access("/dev/net/tun", R_OK | W_OK) == 0) return "";
  return "root, or /dev/net/tun open to this user for the user-namespace mode";
}

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper function it
// would end only the helper and the test would run on.
#define REQUIRE_STACK()                                                                 \
  do {                                                                                  \
    if (auto why = CannotMakeStack(); !why.empty())                                     \
      GTEST_SKIP() << "skipped: this test makes a network namespace and needs " << why; \
  } while (0)

// A stack whose attempts queue up for the test.
struct Held {
  // Guards q, which the attempt handler fills on whichever thread called WriteInbound.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Attempt> q;
  // Stays null when New fails, so each test asserts it before going on.
  std::unique_ptr<Stack> stack;

  explicit Held(Options o = {}) {
    // Only queues the attempt, since the handler must not block. It captures this, so the Held has
    // to stay at its address for as long as the stack lives.
    auto s = Stack::New(o, [this](Attempt a) {
      std::lock_guard lock(mu);
      q.push_back(std::move(a));
      cv.notify_all();
    });
    if (!s) {
      ADD_FAILURE() << "Stack::New: " << s.error().String();
      return;
    }
    stack = std::move(*s);
  }
  ~Held() {
    {
      // Undecided attempts are released while the stack still exists. The inner scope then gives
      // up the lock before the stack is torn down, so nothing there can wait on mu in vain.
      std::lock_guard lock(mu);
      q.clear();
    }
    stack.reset();
  }
  std::optional<Attempt> Next(int ms) {
    std::unique_lock lock(mu);
    // The predicate is tested before waiting, so an attempt queued earlier is returned at once,
    // and a spurious wake-up does not end the wait.
    if (!cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !q.empty(); }))
      return std::nullopt;
    Attempt a = std::move(q.front());
    q.pop_front();
    return a;
  }
  // The next outbound segment from want.dst:dport to want.src:sport, within ms.
  std::optional<Seg> Reply(const Seg& want, int ms) {
    // Far larger than the MTU because offload lets the stack hand over a super-packet of many
    // segments in one read.
    std::vector<uint8_t> buf(65536);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      VnetHdr h;
      // Short waits let the loop notice its deadline. Packets that do not match are discarded, so
      // replies of another flow read here are lost to later calls.
      auto n = stack->ReadOutbound(buf, &h, (20 * Millisecond));
      if (!n || *n == 0) continue;
      auto s = Parse({buf.data(), *n});
      // The comparison is reversed, so callers pass the very segment they sent.
      if (s && s->src == want.dst && s->dst == want.src && s->sport == want.dport &&
          s->dport == want.sport)
        return s;
    }
    return std::nullopt;
  }
};

// Gives -1 both when the counters cannot be read and when the name is missing, so checks for at
// least 1 fail in either case.
int64_t Counter(Stack& s, const std::string& name) {
  auto c = s.Counters();
  if (!c) return -1;
  for (auto& [k, v] : *c)
    if (k == name) return v;
  return -1;
}

// A refused attempt gets our RST and never a SYN-ACK; an accepted one gets its SYN-ACK only
// after Complete, and then carries data both ways.
TEST(Stack, HeldSynResetAndComplete) {
  REQUIRE_STACK();
  Held h;
  ASSERT_TRUE(h.stack);

  Seg syn{4, "10.9.0.2", "10.1.2.3", 40000, 80, 1000, 0, kSYN, ""};
  // An Error converts to true when something went wrong, so ASSERT_FALSE means the write
  // succeeded.
  ASSERT_FALSE(h.stack->WriteInbound(Build(syn)));
  auto a = h.Next(2000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Src().String(), "10.9.0.2:40000");
  EXPECT_EQ(a->Dst().String(), "10.1.2.3:80");
  ASSERT_FALSE(h.stack->WriteInbound(Build(syn)));  // a retransmission while pending
  // Absence can only be shown by waiting; the short limits on these negative checks bound how long
  // the test takes.
  EXPECT_FALSE(h.Next(100)) << "a repeated SYN made a second attempt";
  EXPECT_EQ(h.stack->Held().repeated, 1u);
  EXPECT_FALSE(h.Reply(syn, 300)) << "the kernel answered a held SYN";
  uint8_t rst[80];
  size_t n = a->Reset(rst);
  auto r = Parse({rst, n});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flags, kRST | kACK);
  // The SYN uses one sequence number, so the reset acknowledges 1000 + 1.
  EXPECT_EQ(r->ack, 1001u);
  EXPECT_FALSE(h.Reply(syn, 300)) << "the kernel answered a refused SYN";

  Seg syn6{6, "fd00::2", "fd00:77::5", 40001, 443, 5000, 0, kSYN, ""};
  ASSERT_FALSE(h.stack->WriteInbound(Build(syn6)));
  auto b = h.Next(2000);
  ASSERT_TRUE(b);
  EXPECT_FALSE(h.Reply(syn6, 200)) << "SYN-ACK before Complete";
  std::optional<Result<int>> done;
  // Complete blocks until the handshake is done, and that needs the ACK this thread writes after
  // reading the SYN-ACK. Calling it here directly would run into its timeout.
  std::thread completer([&] { done = b->Complete((5 * Second)); });
  auto synAck = h.Reply(syn6, 3000);
  ASSERT_TRUE(synAck) << "no SYN-ACK after Complete";
  EXPECT_EQ(synAck->flags, kSYN | kACK);
  EXPECT_EQ(synAck->ack, 5001u);
  Seg ack = syn6;
  // The SYN used number 5000, so the client goes on at 5001; the server's SYN likewise uses one
  // number, hence its seq + 1.
  ack.seq = 5001, ack.ack = synAck->seq + 1, ack.flags = kACK;
  ASSERT_FALSE(h.stack->WriteInbound(Build(ack)));
  // The join also orders the accesses to done: it may be read only after the thread that writes it
  // has ended.
  completer.join();
  ASSERT_TRUE(done && *done) << (done && !*done ? done->error().String() : "no result");
  int fd = **done;
  sockaddr_in6 local{};
  socklen_t len = sizeof local;
  // The accepted socket's own end must be the address the client dialled, although no interface
  // was given it by this test.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  char text[INET6_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET6, &local.sin6_addr, text, sizeof text), "fd00:77::5");
  EXPECT_EQ(ntohs(local.sin6_port), 443);
  char cc[16] = {};
  socklen_t ccLen = sizeof cc;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc, &ccLen), 0);
  EXPECT_STREQ(cc, "cubic");

  // Keeps seq 5001, because a bare ACK uses no sequence number.
  Seg data = ack;
  data.flags = kPSH | kACK, data.payload = "ping";
  ASSERT_FALSE(h.stack->WriteInbound(Build(data)));
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[16];
  ASSERT_EQ(read(fd, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_EQ(write(fd, "pong", 4), 4);
  std::optional<Seg> pong;
  // The kernel may first send an empty ACK for "ping", so segments without payload are skipped,
  // for up to 10 tries of 300 ms.
  for (int i = 0; i < 10 && !(pong && !pong->payload.empty()); i++) pong = h.Reply(syn6, 300);
  ASSERT_TRUE(pong && pong->payload == "pong");
  close(fd);

  // Echo requests are left to the code above the stack: the kernel answers none. (It could
  // not answer IPv4 ones from an address it does not have; IPv6 ones it would.)
  Seg ping6 = syn6;
  // Borrows Build's IPv6 header, then cuts the packet to 40 + 8 bytes and overwrites the length,
  // next header and body.
  Bytes echo = Build(ping6);
  echo.resize(48);
  echo[5] = 8, echo[6] = 58;  // ICMPv6, 8 bytes
  // Type 128 is an echo request, with identifier 1 and sequence 1. Bytes 2 and 3 are 0 until the
  // checksum is computed; ICMPv6 sums the pseudo-header too.
  uint8_t body[8] = {128, 0, 0, 0, 0, 1, 0, 1};
  FlowKey k6 = KeyOf(ping6);
  uint16_t c = ChecksumFinish(ChecksumAdd(body, PseudoHeaderSum(k6, 58, 8)));
  body[2] = uint8_t(c >> 8), body[3] = uint8_t(c);
  std::memcpy(&echo[40], body, 8);
  ASSERT_FALSE(h.stack->WriteInbound(echo));
  std::vector<uint8_t> out(65536);
  for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
       std::chrono::steady_clock::now() < end;) {
    VnetHdr vh;
    auto got = h.stack->ReadOutbound(out, &vh, 20 * Millisecond);
    ASSERT_TRUE(got);
    // Type 129 in an ICMPv6 packet is the echo reply that must not appear.
    EXPECT_FALSE(*got >= 48 && out[0] >> 4 == 6 && out[6] == 58 && out[40] == 129)
        << "the kernel answered a ping";
  }
  // Shows that the request did reach the kernel, so the silence above is a refusal to answer and
  // not a lost packet.
  EXPECT_GE(Counter(*h.stack, "Icmp6InEchos"), 1);

  EXPECT_GE(Counter(*h.stack, "Tcp.PassiveOpens"), 1);
  EXPECT_GE(Counter(*h.stack, "Ip6InReceives"), 3);
  EXPECT_GE(Counter(*h.stack, "TcpExt.TCPOrigDataSent"), 1);
  HeldStats st = h.stack->Held();
  // One refused IPv4 attempt and one completed IPv6 attempt; the repeated SYN is counted
  // separately.
  EXPECT_EQ(st.held, 2u);
  EXPECT_EQ(st.reset, 1u);
  EXPECT_EQ(st.completed, 1u);
}

// Past the bound a new SYN is dropped silently; an undecided attempt that is dropped frees its
// place, and the client's retransmission starts a new one.
TEST(Stack, PendingBound) {
  REQUIRE_STACK();
  Options o;
  o.maxPending = 2;
  Held h(o);
  ASSERT_TRUE(h.stack);
  auto syn = [](uint16_t port) { return Seg{4, "10.9.0.2", "10.1.2.3", port, 80, 1, 0, kSYN, ""}; };
  // Ports 1001 and 1002 fill both places, so 1003 is the one dropped.
  for (uint16_t p : {1001, 1002, 1003}) ASSERT_FALSE(h.stack->WriteInbound(Build(syn(p))));
  auto a = h.Next(1000), b = h.Next(1000);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(h.Next(100));
  EXPECT_EQ(h.stack->Held().limitDropped, 1u);
  EXPECT_FALSE(h.Reply(syn(1003), 200)) << "the SYN past the bound was answered";
  // This is optional's reset, which destroys the Attempt, and not Attempt::Reset: no RST is built,
  // and the place is freed.
  a.reset();  // forgotten undecided
  ASSERT_FALSE(h.stack->WriteInbound(Build(syn(1003))));
  auto c = h.Next(1000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Src().Port(), 1003);
}

// Handshakes completed without a waiting thread: a client that resets right after its ACK, before
// the acceptor took the connection, still gets its socket (whose read shows the reset); one that
// never answers the SYN-ACK ends at its deadline; Abort ends one at once.
TEST(Stack, CompleteAsyncOutcomes) {
  REQUIRE_STACK();
  Held h;
  ASSERT_TRUE(h.stack);
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<int>> got;
    Attempt::CompleteFunc Func() {
      // Holds a plain pointer to the Outcome, which must therefore live until the callback has
      // run.
      return [this](Result<int> r) {
        std::lock_guard lock(mu);
        got = std::move(r);
        cv.notify_all();
      };
    }
    bool Wait(int ms) {
      std::unique_lock lock(mu);
      // With 0 ms this only tests whether the result is already there, which the Abort check below
      // relies on.
      return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return got.has_value(); });
    }
  };
  // Repeated to give the race between the reset and the acceptor many chances. Ports 41000 to
  // 41019 make each round a new flow.
  for (int i = 0; i < 20; i++) {
    Seg syn{4, "10.9.0.2", "10.1.2.3", uint16_t(41000 + i), 80, 1000, 0, kSYN, ""};
    ASSERT_FALSE(h.stack->WriteInbound(Build(syn)));
    auto a = h.Next(2000);
    ASSERT_TRUE(a);
    auto out = std::make_shared<Outcome>();
    a->CompleteAsync(3 * Second, out->Func());
    auto synAck = h.Reply(syn, 3000);
    ASSERT_TRUE(synAck) << "no SYN-ACK";
    Seg ack = syn;
    ack.seq = 1001, ack.ack = synAck->seq + 1, ack.flags = kACK;
    Seg rst = ack;
    // Keeps the ACK's seq 1001, exactly what the kernel expects next, so the reset is in sequence
    // and takes effect.
    rst.flags = kRST | kACK;
    ASSERT_FALSE(h.stack->WriteInbound(Build(ack)));
    ASSERT_FALSE(h.stack->WriteInbound(Build(rst)));
    ASSERT_TRUE(out->Wait(5000)) << "no outcome";
    ASSERT_TRUE(*out->got) << i << ": " << out->got->error().String();
    int fd = **out->got;
    char c;
    // Either end of file or an error will do; only actual data would be wrong.
    EXPECT_LE(read(fd, &c, 1), 0) << "a reset connection read data";
    close(fd);
  }
  EXPECT_EQ(h.stack->Held().completed, 20u);

  Seg late{4, "10.9.0.3", "10.1.2.3", 42000, 80, 1000, 0, kSYN, ""};
  ASSERT_FALSE(h.stack->WriteInbound(Build(late)));
  auto b = h.Next(2000);
  ASSERT_TRUE(b);
  auto timedOut = std::make_shared<Outcome>();
  // The SYN-ACK is deliberately left unanswered, so the handshake can end only by its 200 ms
  // deadline.
  b->CompleteAsync(200 * Millisecond, timedOut->Func());
  ASSERT_TRUE(timedOut->Wait(3000)) << "the deadline did not end the handshake";
  EXPECT_FALSE(*timedOut->got);

  Seg aborted = late;
  aborted.sport = 42001;
  ASSERT_FALSE(h.stack->WriteInbound(Build(aborted)));
  auto c = h.Next(2000);
  ASSERT_TRUE(c);
  auto abortOut = std::make_shared<Outcome>();
  // With a 30 s deadline, an early result can only come from Abort.
  Completion comp = c->CompleteAsync(30 * Second, abortOut->Func());
  EXPECT_TRUE(comp.Abort());
  ASSERT_TRUE(abortOut->Wait(0)) << "Abort returned before done ran";
  ASSERT_FALSE(*abortOut->got);
  EXPECT_EQ(abortOut->got->error(), ErrAborted);
  // The callback has already run, so there is nothing left to end, and it must not run twice.
  EXPECT_FALSE(comp.Abort());
}

// An unreadable directory gives an empty set. Listing /proc/self/fd includes the descriptor
// opendir itself uses; it takes the lowest free number, so two listings match when nothing has
// leaked between them.
std::set<std::string> Entries(const char* dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// Destroying the stack ends its helper and leaves no descriptor or thread behind.
TEST(Stack, LeavesNothingBehind) {
  REQUIRE_STACK();
  auto fds = Entries("/proc/self/fd");
  auto tasks = Entries("/proc/self/task");
  // Declared outside the block because it is checked after the stack is gone.
  pid_t helper;
  std::string netns;
  {
    Held h;
    ASSERT_TRUE(h.stack);
    helper = h.stack->HelperPid();
    char link[64] = {}, path[64];
    snprintf(path, sizeof path, "/proc/%d/ns/net", int(helper));
    // readlink adds no terminator; the zeroed array and the size less one keep the text
    // terminated. The link text identifies the namespace, so equal texts mean the same one.
    ASSERT_GT(readlink(path, link, sizeof link - 1), 0);
    netns = link;
    char self[64] = {};
    ASSERT_GT(readlink("/proc/self/ns/net", self, sizeof self - 1), 0);
    EXPECT_NE(netns, self) << "the helper did not make its own namespace";
    // An attempt outliving the stack is harmless.
    ASSERT_FALSE(h.stack->WriteInbound(Build({4, "10.9.0.2", "10.1.2.3", 9, 9, 1, 0, kSYN, ""})));
    auto a = h.Next(1000);
    ASSERT_TRUE(a);
    // The attempt still shares ownership of the Core, so Complete has an object to call into and
    // must report an error instead of a socket.
    h.stack.reset();
    EXPECT_FALSE(a->Complete((1 * Second)));
  }
  // Signal 0 only probes for the process. An ended but unreaped child would still be found, so
  // this also requires that the helper was waited for.
  EXPECT_EQ(kill(helper, 0), -1) << "helper " << helper << " still runs";
  EXPECT_EQ(Entries("/proc/self/fd"), fds);
  EXPECT_EQ(Entries("/proc/self/task"), tasks);
  // No process is left in the namespace: its last holder was the helper.
  for (auto& pid : Entries("/proc")) {
    // Only the numeric names are processes. Those whose link cannot be read, for instance because
    // they have just ended, are passed over.
    if (pid[0] < '0' || pid[0] > '9') continue;
    char link[64] = {};
    if (readlink(("/proc/" + pid + "/ns/net").c_str(), link, sizeof link - 1) > 0) {
      EXPECT_NE(netns, link) << "process " << pid << " is in the stack's namespace";
    }
  }
}

// Moves packets between a kernel client's TUN and the stack, as the link endpoint will.
class Pump {
 public:
  Pump(Stack& s, int ctun) : s_(s), ctun_(ctun) {
    // The threads start in the constructor body, after all members, stop_ included, have been
    // initialised.
    in_ = std::thread([this] {
      std::vector<uint8_t> buf(65536 + 64);
      while (!stop_) {
        // Waits at most 50 ms, so the loop sees stop_ soon even when the link is idle.
        pollfd p{ctun_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        VnetHdr h;
        // The client's TUN puts the 10-byte virtio-net header before each packet; the two-part
        // read separates it, so that offload details reach WriteInbound unchanged.
        iovec iov[2] = {{&h, sizeof h}, {buf.data(), buf.size()}};
        ssize_t n = readv(ctun_, iov, 2);
        if (n > ssize_t(sizeof h)) (void)s_.WriteInbound({buf.data(), size_t(n) - sizeof h}, &h);
      }
    });
    out_ = std::thread([this] {
      std::vector<uint8_t> buf(65536 + 64);
      while (!stop_) {
        VnetHdr h;
        auto n = s_.ReadOutbound(buf, &h, (50 * Millisecond));
        if (n && *n) ToClient({buf.data(), *n}, &h);
      }
    });
  }
  ~Pump() {
    // Both threads use this object, so they must be joined before its members go.
    stop_ = true;
    in_.join();
    out_.join();
  }
  // Without a header an all-zero one is sent, meaning a complete packet with finished checksums,
  // as a reset from Attempt::Reset is. The outbound thread and the test's server thread both call
  // this; each writev hands over one whole packet.
  void ToClient(std::span<const uint8_t> pkt, const VnetHdr* h = nullptr) {
    VnetHdr zero;
    iovec iov[2] = {{const_cast<VnetHdr*>(h ? h : &zero), sizeof zero},
                    {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
    (void)!writev(ctun_, iov, 2);
  }

 private:
  // Neither the stack nor the descriptor is owned; both must outlive the Pump.
  Stack& s_;
  int ctun_;
  std::atomic<bool> stop_{false};
  std::thread in_, out_;
};

// A kernel TCP client in its own namespace reaches the stack through a TUN: an accepted
// connection echoes 1 MiB, a refused one sees our reset, and a UDP reply comes from the address
// the client sent to.
TEST(Stack, KernelClientThroughTun) {
  LK_NETTEST_REQUIRE_ROOT();
  auto cli = testing::nettest::Netns::New("ipstc");
  ASSERT_TRUE(cli);
  int ctun = -1;
  cli->RunIn([&] {
    // The device belongs to the client's namespace because it is opened there, while the
    // descriptor remains usable from any thread of the process.
    ctun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "ctun0");
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    // With these offloads the client's kernel may pass large unsegmented TCP packets with partial
    // checksums, which puts the header path to the test.
    if (ioctl(ctun, TUNSETIFF, &ifr) < 0 ||
        ioctl(ctun, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) {
      close(ctun);
      ctun = -1;
    }
  });
  ASSERT_GE(ctun, 0);
  // Declared before the Pump and so destroyed after it: the descriptor closes only once no thread
  // uses it.
  struct CloseTun {
    int fd;
    ~CloseTun() { close(fd); }
  } closeTun{ctun};
  cli->MustRun(
      "ip link set ctun0 mtu 1280 up && ip addr add 10.9.0.2/24 dev ctun0 && "
      "ip route add 10.77.0.0/16 dev ctun0");

  Held h;
  ASSERT_TRUE(h.stack);
  Pump pump(*h.stack, ctun);
  std::atomic<bool> stop{false};
  std::vector<std::thread> echoes;
  std::thread server([&] {
    while (!stop) {
      auto a = h.Next(50);
      if (!a) continue;
      // Port 7 is echoed; every other port is refused with a reset sent straight to the client.
      if (a->Dst().Port() != 7) {
        uint8_t rst[80];
        pump.ToClient({rst, a->Reset(rst)});
        continue;
      }
      // Blocks this thread only; the Pump's threads go on carrying the handshake's packets.
      auto fd = a->Complete((5 * Second));
      if (!fd) continue;
      echoes.emplace_back([fd = *fd] {
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
          if (write(fd, buf, size_t(n)) != n) break;
        close(fd);
      });
    }
  });
  // Declared last, so it runs first, even when an assertion returns early. The server is joined
  // before the echo threads because it is what adds to their vector.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& server;
    std::vector<std::thread>& echoes;
    ~Join() {
      stop = true;
      server.join();
      for (auto& t : echoes) t.join();
    }
  } join{stop, server, echoes};

  cli->RunIn([&] {
    timeval tv{5, 0};
    // Returns the descriptor even when connect fails, so the caller closes it in both cases.
    auto dial = [&](uint16_t port, int* err) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      inet_pton(AF_INET, "10.77.0.1", &sa.sin_addr);
      *err = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
      return fd;
    };
    int err;
    int refused = dial(9, &err);
    EXPECT_EQ(err, ECONNREFUSED) << strerror(err);
    close(refused);

    auto t0 = std::chrono::steady_clock::now();
    int fd = dial(7, &err);
    ASSERT_EQ(err, 0) << strerror(err);
    // Well under the client's first SYN retransmission (1 s): the held SYN itself was taken.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(800));
    std::string sent(1 << 20, 0);
    // The second term shifts each 4 KiB block by one: byte 0 is 0, while byte 4096 is 28672 + 1,
    // which is 1 modulo 256. Swapped or repeated blocks therefore show up in the comparison.
    for (size_t i = 0; i < sent.size(); i++) sent[i] = char(i * 7 + i / 4096);
    // Writing and reading must overlap: the echo side stops reading while its own writes are
    // blocked, so sending everything first could stall both directions.
    std::thread writer([&] {
      size_t off = 0;
      while (off < sent.size()) {
        ssize_t n = write(fd, sent.data() + off, sent.size() - off);
        if (n <= 0) break;
        off += size_t(n);
      }
      // The half-close ends the echo loop's read, which closes its socket, and that in turn ends
      // the read loop below.
      shutdown(fd, SHUT_WR);
    });
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    writer.join();
    close(fd);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "echo differs";
  });

  // UDP: the first datagram reaches the listener with its original destination; the reply
  // leaves from that destination, and the flow's next datagram arrives on the flow socket.
  int u = -1;
  cli->RunIn([&] {
    // The socket stays in the client's namespace, so it can be used after RunIn returns.
    u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{3, 0};
    setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5353);
    inet_pton(AF_INET, "10.77.0.5", &sa.sin_addr);
    ASSERT_EQ(connect(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  });
  ASSERT_GE(u, 0);
  ASSERT_EQ(send(u, "q1", 2, 0), 2);
  pollfd p{h.stack->UDPListener(AF_INET), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  uint8_t buf[64];
  netip::AddrPort src, dst;
  auto n = Stack::RecvUDP(p.fd, buf, &src, &dst);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "q1");
  EXPECT_EQ(dst.String(), "10.77.0.5:5353");
  EXPECT_EQ(src.Addr().String(), "10.9.0.2");
  auto flow = h.stack->UDPFlowSocket(dst, src);
  ASSERT_TRUE(flow) << flow.error().String();
  // No address is given: the flow socket is already tied to the client.
  ASSERT_EQ(send(*flow, "a1", 2, 0), 2);
  char got[8];
  ASSERT_EQ(recv(u, got, sizeof got, 0), 2) << "no reply from the original destination";
  EXPECT_EQ(std::string(got, 2), "a1");  // connected to 10.77.0.5:5353: nothing else arrives
  ASSERT_EQ(send(u, "q2", 2, 0), 2);
  timeval tv{3, 0};
  setsockopt(*flow, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Receiving "q2" here shows that the flow's datagrams now go to this socket and no longer need
  // the listener.
  ASSERT_EQ(recv(*flow, buf, sizeof buf, 0), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "q2");
  close(*flow);
  close(u);
}

// The user-namespace mode, as nobody: the tests above that need no root pass there too.
TEST(Stack, UnprivilegedAsNobody) {
  LK_NETTEST_REQUIRE_ROOT();
  // The command below sets this variable, so the inner run cannot start another one.
  if (getenv("LK_IPSTACK_INNER")) GTEST_SKIP() << "skipped: already the inner run";
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  struct stat st;
  ASSERT_EQ(stat("/dev/net/tun", &st), 0);
  // This machine keeps the TUN device root-only; open it for the run and restore it after.
  struct Restore {
    mode_t mode;
    // The mask applied below keeps the permission bits and drops the file type: 020600 becomes
    // 0600.
    ~Restore() { chmod("/dev/net/tun", mode); }
  } restore{st.st_mode & 07777};
  ASSERT_EQ(chmod("/dev/net/tun", 0666), 0);
  auto [rc, out] = testing::nettest::Shell(
      std::string("LK_IPSTACK_INNER=1 setpriv --reuid=65534 --regid=65534 --clear-groups ") + self +
      " --gtest_filter=Stack.HeldSyn*:Stack.PendingBound:Stack.LeavesNothingBehind 2>&1");
  EXPECT_EQ(rc, 0) << out;
  // Skipped tests also leave the exit code at 0, so the output must show three passes and no skip.
  EXPECT_NE(out.find("[  PASSED  ] 3 tests"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

}  // namespace
}  // namespace base::ipstack
