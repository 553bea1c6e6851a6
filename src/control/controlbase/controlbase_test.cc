/*
 * Checks the client handshake and the encrypted stream against fixed Noise vectors, hand-made
 * frames and a separate Python responder process. The scripted tests queue the server's bytes in
 * an in-memory connection, run the continuation over it, and compare what the channel writes or
 * returns. The channel owns that connection, so the tests keep a borrowed pointer to it for
 * feeding more bytes or switching on failures. Reproducible bytes need the process-wide ephemeral
 * and prologue seams, which stay set while an initiation is built and are reset on scope exit. The
 * responder tests use random keys over loopback TCP instead.
 */
#include "control/controlbase/controlbase.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/net/net.h"

namespace control::controlbase {
namespace {

using types::key::MachinePrivate;
using types::key::MachinePublic;

// The result is dereferenced unchecked, so s must be valid hex.
std::vector<uint8_t> Hex(std::string_view s) { return *base::HexDecode(s); }

MachinePrivate PrivFromHex(std::string_view hex) {
  MachinePrivate k;
  EXPECT_FALSE(k.UnmarshalText(base::Sprintf("privkey:%s", hex)));
  return k;
}

// A connection whose reads come from a script and whose writes are recorded.
class ScriptConn final : public base::net::Conn {
 public:
  explicit ScriptConn(std::vector<uint8_t> in = {}) : in_(in.begin(), in.end()) {}
  base::io::IoResult Read(std::span<uint8_t> p) override {
    std::lock_guard<std::mutex> l(mu_);
    // An exhausted script reports end-of-file instead of blocking, so a test that supplies too few
    // bytes fails with an error and does not hang.
    if (in_.empty()) return {0, base::io::ErrEOF};
    size_t n = std::min(p.size(), in_.size());
    for (size_t i = 0; i < n; i++) {
      p[i] = in_.front();
      in_.pop_front();
    }
    reads_++;
    return {n, nullptr};
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard<std::mutex> l(mu_);
    // A failed write reports zero bytes and records nothing. The flag can be cleared again, which
    // lets a test tell an error of the connection from one the channel remembers.
    if (failWrites_) return {0, base::NewError("broken pipe")};
    // One entry per call, so the size of writes_ counts the writes the channel made and each entry
    // shows where one began and ended.
    writes_.emplace_back(p.begin(), p.end());
    return {p.size(), nullptr};
  }
  base::Error Close() override { return nullptr; }
  base::Error SetReadDeadline(base::Time) override { return nullptr; }
  base::Error SetWriteDeadline(base::Time) override { return nullptr; }
  base::net::Addr LocalAddr() const override { return {}; }
  base::net::Addr RemoteAddr() const override { return {}; }

  // Appends behind whatever is still unread, so records can be supplied after the handshake has
  // consumed its response.
  void Feed(std::span<const uint8_t> b) {
    std::lock_guard<std::mutex> l(mu_);
    in_.insert(in_.end(), b.begin(), b.end());
  }
  std::vector<std::vector<uint8_t>> writes_;
  int reads_ = 0;
  bool failWrites_ = false;

 private:
  std::mutex mu_;
  std::deque<uint8_t> in_;
};

// Fixed keys of the Noise test vectors for IK_25519_ChaChaPoly_BLAKE2s with an empty prologue
// and empty handshake payloads.
constexpr std::string_view kInitStatic =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kRespStatic =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
constexpr std::string_view kInitEphemeral =
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
constexpr std::string_view kMsg0 =
    "358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254c9f0dff42c86abe5677abe74f6c8"
    "7301577dbc1f3ffb2213827ca694a057fdbbff7f7350265fe61102c24d7d7a7e960ba8b90a679895087c7d28b1d6"
    "703f9727";
constexpr std::string_view kMsg1 =
    "64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d4846622bf9c6171ddd4c8f682080b0350"
    "4eee";
constexpr std::string_view kMsg2Payload = "79656c6c6f777375626d6172696e65";
constexpr std::string_view kMsg2 = "595694f9be48f03790f699455c84578b31d14a7baedfd736d73c53f66a5657";
constexpr std::string_view kMsg3Payload = "7375626d6172696e6579656c6c6f77";
constexpr std::string_view kMsg3 = "621ae446b11fda3cf08e56102dac9324dee37a4e536cdc878e8b454d98bcf2";

MachinePublic RespPublic() { return PrivFromHex(kRespStatic).Public(); }

// The length field counts the body without the three header bytes: a 31-byte body gives 00 1f. It
// has 16 bits, so a body must stay below 65536 bytes.
std::vector<uint8_t> Frame(uint8_t type, std::span<const uint8_t> body) {
  std::vector<uint8_t> f{type, uint8_t(body.size() >> 8), uint8_t(body.size())};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Fixes the prologue and ephemeral key for one scope. Both are consulted inside ClientDeferred, so
// the object must exist before that call but need not outlive the continuation. The destructor
// also runs when a failed ASSERT returns early, which keeps the fixed key from leaking into later
// tests.
struct Seams {
  Seams() {
    internal::SetPrologueForTest(std::string());
    internal::SetEphemeralForTest(
        [] { return *base::crypto::X25519PrivateKey::FromBytes(Hex(kInitEphemeral)); });
  }
  ~Seams() {
    internal::SetPrologueForTest(std::nullopt);
    internal::SetEphemeralForTest(nullptr);
  }
};

// The standard handshake and the first transport frame each way match the published vectors;
// only the header bytes and the big-endian counters of later frames are this protocol's own.
TEST(ControlbaseTest, KnownAnswer) {
  Seams seams;
  auto init = ClientDeferred(PrivFromHex(kInitStatic), RespPublic(), 148);
  ASSERT_TRUE(init);
  // Version 148 is 0x0094, then type 01, then length 96 as 0x0060. The five bytes are protocol
  // framing, so they are compared apart from the vector that follows them.
  EXPECT_EQ(base::HexEncode(std::span<const uint8_t>(init->msg.data(), 5)), "0094010060");
  EXPECT_EQ(base::HexEncode(std::span<const uint8_t>(init->msg.data() + 5, 96)), kMsg0);

  auto sc = std::make_unique<ScriptConn>(Frame(kMsgTypeResponse, Hex(kMsg1)));
  ScriptConn* raw = sc.get();
  auto conn = init->cont(base::Background(), std::move(sc));
  ASSERT_TRUE(conn) << conn.error().String();
  EXPECT_EQ((*conn)->Peer(), RespPublic());
  EXPECT_EQ((*conn)->ProtocolVersion(), 148);

  auto w = (*conn)->Write(Hex(kMsg2Payload));
  ASSERT_FALSE(w.err);
  ASSERT_EQ(raw->writes_.size(), 1u);
  // The 15-byte payload plus the 16-byte tag makes 31, or 0x001f, after record type 04. Finding it
  // all in one entry shows that header and ciphertext go out in a single write.
  EXPECT_EQ(base::HexEncode(raw->writes_[0]), "04001f" + std::string(kMsg2));

  raw->Feed(Frame(kMsgTypeRecord, Hex(kMsg3)));
  std::vector<uint8_t> buf(100);
  auto r = (*conn)->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(base::HexEncode(std::span<const uint8_t>(buf.data(), r.n)), kMsg3Payload);
}

// Runs without the seams, so each initiation draws its own ephemeral key even though the machine
// key and server key are the same. The first five bytes hold just version, type and length and
// therefore must match.
TEST(ControlbaseTest, InitiationsDifferAfterHeader) {
  auto k = types::key::NewMachine();
  auto a = ClientDeferred(k, RespPublic(), 148);
  auto b = ClientDeferred(k, RespPublic(), 148);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::equal(a->msg.begin(), a->msg.begin() + 5, b->msg.begin()));
  EXPECT_FALSE(std::equal(a->msg.begin() + 5, a->msg.end(), b->msg.begin() + 5));
}

TEST(ControlbaseTest, HandshakeFailures) {
  struct Case {
    std::vector<uint8_t> answer;
    std::string want;
  } cases[] = {
      {{2, 0, 47}, "wrong length 47 received for handshake response"},
      {Frame(kMsgTypeError, std::vector<uint8_t>{'n', 'o', '"'}), "server error: \"no\\\"\""},
      {{7, 0, 0}, "unexpected response message type 7"},
      {{2, 0}, "reading response header: unexpected EOF"},
  };
  // These answers are refused before any key is used, so random keys will do. The length-47 case
  // has no body in its script: reading on before checking the length would give an end-of-file
  // error instead of the expected text.
  for (auto& c : cases) {
    auto init = ClientDeferred(types::key::NewMachine(), RespPublic(), 148);
    ASSERT_TRUE(init);
    auto conn = init->cont(base::Background(), std::make_unique<ScriptConn>(c.answer));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().String(), c.want);
  }
  // A response with a bad tag.
  Seams seams;
  // The fixed ephemeral key matters here. With a random one even the untouched response would fail
  // to open, and the test would no longer show that the flipped bit is the cause.
  auto init = ClientDeferred(PrivFromHex(kInitStatic), RespPublic(), 148);
  auto bad = Hex(kMsg1);
  // The last of the 48 bytes belongs to the tag, so the server's ephemeral key stays intact and
  // the failure comes at the tag check.
  bad.back() ^= 1;
  auto conn = init->cont(base::Background(), std::make_unique<ScriptConn>(Frame(2, bad)));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().String().rfind("decrypting payload: ", 0), 0u) << conn.error().String();
}

// An established channel over a script, from the vectors' handshake.
std::unique_ptr<Conn> Established(ScriptConn** raw) {
  // Each call repeats the same handshake, so each channel starts with the same keys and both
  // counters at zero. That is why the vector record kMsg3 can be replayed as the first incoming
  // frame of every new channel. The pointer stored in raw is valid as long as the returned channel
  // lives.
  Seams seams;
  auto init = ClientDeferred(PrivFromHex(kInitStatic), RespPublic(), 148);
  auto sc = std::make_unique<ScriptConn>(Frame(kMsgTypeResponse, Hex(kMsg1)));
  *raw = sc.get();
  auto c = init->cont(base::Background(), std::move(sc));
  EXPECT_TRUE(c);
  return std::move(*c);
}

TEST(ControlbaseTest, WriteFraming) {
  ScriptConn* raw;
  auto c = Established(&raw);
  // An empty write succeeds without producing a record, so it uses no frame on the wire.
  EXPECT_EQ(c->Write({}).n, 0u);
  EXPECT_TRUE(raw->writes_.empty());
  // One byte more than a record holds: 4096 - 3 - 16 = 4077. The write splits into 4077 and 1
  // bytes, giving frames of 4096 and 1 + 19 = 20 bytes, while the returned count covers plaintext
  // only.
  std::vector<uint8_t> big(4078, 'x');
  auto w = c->Write(big);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 4078u);
  ASSERT_EQ(raw->writes_.size(), 2u);
  EXPECT_EQ(raw->writes_[0].size(), 4096u);
  EXPECT_EQ(raw->writes_[1].size(), 20u);
}

TEST(ControlbaseTest, WriteErrorsAreSticky) {
  ScriptConn* raw;
  auto c = Established(&raw);
  raw->failWrites_ = true;
  std::vector<uint8_t> p(10, 1);
  auto w = c->Write(p);
  EXPECT_EQ(w.err.String(), "broken pipe");
  // The connection works again from here on, so the second error can come only from the channel's
  // own stored state. The first failure returns the bare cause, later ones the wrapped form.
  raw->failWrites_ = false;
  w = c->Write(p);
  EXPECT_EQ(w.err.String(), "cipher state desynchronized due to partial write (broken pipe)");
  EXPECT_NE(base::As<PartialWriteError>(w.err), nullptr);

  auto c2 = Established(&raw);
  // UINT64_MAX is the one counter value that nonce::Valid rejects. The same plain error must come
  // back on both calls, not wrapped as a partial write.
  c2->SetTxNonceForTest(UINT64_MAX);
  EXPECT_EQ(c2->Write(p).err, errCipherExhausted);
  EXPECT_EQ(c2->Write(p).err, errCipherExhausted);
}

TEST(ControlbaseTest, ReadFrames) {
  ScriptConn* raw;
  // A header announcing 4094 sealed bytes is refused before anything more is read.
  auto c = Established(&raw);
  // 0x0ffe is 4094, and with the three header bytes the frame would take 4097, one above the
  // limit. Since the script ends after the header, an attempt to read the body would surface as
  // end-of-file instead.
  raw->Feed(std::vector<uint8_t>{4, 0x0f, 0xfe});
  std::vector<uint8_t> buf(8);
  auto r = c->Read(buf);
  EXPECT_EQ(r.err.String(), "requested read of 4097 bytes exceeds max allowed Noise frame size");

  // A frame of another type fails the read but leaves the connection usable.
  c = Established(&raw);
  raw->Feed(std::vector<uint8_t>{1, 0, 0});
  EXPECT_EQ(c->Read(buf).err.String(), "received message with unexpected type 1, want 4");

  // A small buffer drains the pending plaintext over several calls without reading again.
  c = Established(&raw);
  raw->Feed(Frame(kMsgTypeRecord, Hex(kMsg3)));
  std::string got;
  std::array<uint8_t, 4> small;
  // The record holds 15 bytes, so a 4-byte buffer needs at least four reads. The loop stops at
  // exactly 15 because a further read would reach the end of the script.
  while (got.size() < 15) {
    auto rr = c->Read(small);
    ASSERT_FALSE(rr.err);
    got.append(reinterpret_cast<char*>(small.data()), rr.n);
  }
  EXPECT_EQ(got, "submarineyellow");

  // A forged frame kills the receive side; the send side lives on.
  c = Established(&raw);
  auto forged = Hex(kMsg3);
  // Changes one ciphertext bit and leaves type and length valid, so the frame is rejected by
  // authentication and not by the header checks.
  forged[0] ^= 1;
  raw->Feed(Frame(kMsgTypeRecord, forged));
  EXPECT_TRUE(c->Read(buf).err);
  EXPECT_EQ(c->Read(buf).err, base::net::ErrClosed);
  EXPECT_FALSE(c->Write(std::vector<uint8_t>{1}).err);

  // After Close both sides fail with the closed error, and a Write makes it sticky.
  EXPECT_FALSE(c->Close());
  // ScriptConn's Close does nothing, so the closed error has to come from the channel itself.
  EXPECT_EQ(c->Read(buf).err, base::net::ErrClosed);
  EXPECT_EQ(c->Write(std::vector<uint8_t>{1}).err, base::net::ErrClosed);
  EXPECT_EQ(c->Write(std::vector<uint8_t>{1}).err, base::net::ErrClosed);
}

// Runs the independent responder in testdata; returns its port and the pipe to close.
std::pair<int, FILE*> StartResponder(const std::string& privHex, const std::string& mode) {
  std::string cmd =
      base::Sprintf("/usr/bin/python3 %s/responder.py %s %s", LK_TESTDATA, privHex, mode);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {0, nullptr};
  int port = 0;
  // The responder prints its port first, and this call waits for it. Port 0 stands for a failed
  // start; the pipe is still returned so that the caller can close it.
  if (fscanf(p, "%d", &port) != 1) port = 0;
  return {port, p};
}

// Returns null with *err set when start-up, dialling or the handshake fails. The initiation is
// written here because the continuation only reads. pclose waits for the child, which lives as
// long as the connection, so after the handshake it runs on a detached thread; calling it inline
// would block while the channel is still needed.
std::unique_ptr<Conn> DialResponder(const std::string& mode, std::string* err) {
  auto server = types::key::NewMachine();
  std::string text = server.MarshalText();
  // Drops the eight characters of the "privkey:" prefix, as the script takes bare hex.
  auto [port, proc] = StartResponder(text.substr(8), mode);
  if (port == 0) {
    *err = "responder did not start (python3-dissononce missing?)";
    if (proc) pclose(proc);
    return nullptr;
  }
  auto tcp = base::net::Dial(base::Background(), "tcp", base::Sprintf("127.0.0.1:%d", port));
  if (!tcp) {
    *err = tcp.error().String();
    pclose(proc);
    return nullptr;
  }
  auto init = ClientDeferred(types::key::NewMachine(), server.Public(), 148);
  auto w = (*tcp)->Write(init->msg);
  if (w.err) *err = w.err.String();
  auto c = init->cont(base::Background(), std::move(*tcp));
  // The responder exits once the connection ends; the pipe is closed by the caller's Close.
  std::thread([proc] { pclose(proc); }).detach();
  if (!c) {
    *err = c.error().String();
    return nullptr;
  }
  return std::move(*c);
}

// A whole exchange with a responder built on another Noise library (with this protocol's
// prologue and big-endian transport counters): many frames both ways, large writes split.
TEST(ControlbaseTest, AgainstIndependentResponder) {
  std::string err;
  auto c = DialResponder("echo", &err);
  if (!c) GTEST_SKIP() << err;
  // 4077 fills one record exactly, 4078 spills one byte into a second, and 20000 needs five: four
  // full ones carry 16308 bytes and the last 3692.
  for (size_t size : {1, 100, 4077, 4078, 20000}) {
    std::vector<uint8_t> out(size);
    // The size is part of the pattern, so bytes left over from an earlier round would not match.
    for (size_t i = 0; i < size; i++) out[i] = uint8_t(i * 7 + size);
    ASSERT_FALSE(c->Write(out).err);
    std::vector<uint8_t> in(size);
    // The echo may arrive in several records, and a single Read may return less than asked for.
    auto r = base::io::ReadFull(*c, in);
    ASSERT_FALSE(r.err) << r.err.String();
    EXPECT_EQ(in, out) << size;
  }
  c->Close();
}

TEST(ControlbaseTest, IndependentResponderErrors) {
  std::string err;
  auto c = DialResponder("error", &err);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(err, "server error: \"go away\"");

  // Here the handshake succeeds and the damage shows up in the first record: the read that meets
  // it reports the cipher's error, later ones the closed error.
  c = DialResponder("badtag", &err);
  ASSERT_NE(c, nullptr) << err;
  std::vector<uint8_t> buf(16);
  EXPECT_EQ(c->Read(buf).err, base::crypto::ErrOpen);
  EXPECT_EQ(c->Read(buf).err, base::net::ErrClosed);
  c->Close();
}

}  // namespace
}  // namespace control::controlbase
