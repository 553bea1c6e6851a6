// The framed transport over an established handshake.
#include <cstring>
#include <mutex>
#include <vector>

#include "base/endian.h"
#include "base/format.h"
#include "control/controlbase/controlbase.h"

namespace control::controlbase {

const base::Error& errCipherExhausted =
    base::Sentinel("cipher exhausted, no more nonces available for current key");

std::string PartialWriteError::Message() const {
  return base::Sprintf("cipher state desynchronized due to partial write (%v)", cause_);
}

std::string ReadTooBigError::Message() const {
  return base::Sprintf("requested read of %d bytes exceeds max allowed Noise frame size",
                       requested);
}

std::array<uint8_t, 12> nonce::Bytes() const {
  std::array<uint8_t, 12> b{};
  for (int i = 0; i < 8; i++) b[4 + i] = uint8_t(counter_ >> (56 - 8 * i));
  return b;
}

// One block of the process-wide frame-buffer pool.
struct Conn::Buffer {
  std::array<uint8_t, kMaxMessageSize> b;
};

namespace {

// Frame buffers shared by every connection and both directions; an idle connection holds none.
class BufferPool {
 public:
  template <class B>
  B* Get() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!free_.empty()) {
        void* p = free_.back();
        free_.pop_back();
        return static_cast<B*>(p);
      }
    }
    return new B;
  }
  template <class B>
  void Put(B* b) {
    std::lock_guard<std::mutex> l(mu_);
    if (free_.size() < 64) {
      free_.push_back(b);
      return;
    }
    delete b;
  }

 private:
  std::mutex mu_;
  std::vector<void*> free_;  // guarded by mu_
};

BufferPool& Pool() {
  static BufferPool* p = new BufferPool;
  return *p;
}

using base::Be16;

}  // namespace

Conn::Conn(std::unique_ptr<base::net::Conn> conn, uint16_t version, types::key::MachinePublic peer,
           std::array<uint8_t, 32> handshakeHash, base::crypto::ChaCha20Poly1305 tx,
           base::crypto::ChaCha20Poly1305 rx)
    : conn_(std::move(conn)), version_(version), peer_(peer), handshakeHash_(handshakeHash) {
  tx_.cipher.emplace(std::move(tx));
  rx_.cipher.emplace(std::move(rx));
}

Conn::~Conn() {
  std::lock_guard<base::Mutex> l(rx_.mu);
  releaseBufLocked();
}

void Conn::releaseBufLocked() {
  if (rx_.buf != nullptr) Pool().Put(rx_.buf);
  rx_.buf = nullptr;
  rx_.have = rx_.next = 0;
  rx_.plaintext = {};
}

void Conn::SetTxNonceForTest(uint64_t c) {
  std::lock_guard<base::Mutex> l(tx_.mu);
  tx_.n.SetCounterForTest(c);
}
void Conn::SetRxNonceForTest(uint64_t c) {
  std::lock_guard<base::Mutex> l(rx_.mu);
  rx_.n.SetCounterForTest(c);
}

base::io::IoResult Conn::Write(std::span<const uint8_t> p) {
  std::lock_guard<base::Mutex> l(tx_.mu);
  if (tx_.err) return {0, tx_.err};
  // Any failure from here on kills the send side; the first failure becomes sticky.
  auto fail = [&](base::Error err, base::Error sticky) -> base::io::IoResult {
    tx_.cipher.reset();
    if (!tx_.err) tx_.err = sticky ? sticky : err;
    return {0, err};
  };
  if (!tx_.cipher) return fail(base::net::ErrClosed, nullptr);
  if (p.empty()) return {0, nullptr};

  Buffer* buf = Pool().Get<Buffer>();
  size_t sent = 0;
  base::io::IoResult res{0, nullptr};
  while (sent < p.size()) {
    size_t chunk = std::min(p.size() - sent, kMaxPlaintextSize);
    if (!tx_.n.Valid()) {
      res = fail(errCipherExhausted, nullptr);
      break;
    }
    uint8_t* b = buf->b.data();
    b[0] = kMsgTypeRecord;
    b[1] = uint8_t((chunk + kTagLen) >> 8);
    b[2] = uint8_t(chunk + kTagLen);
    auto n = tx_.n.Bytes();
    auto sealed = tx_.cipher->Seal(n, p.subspan(sent, chunk), {},
                                   std::span<uint8_t>(b + kHeaderLen, chunk + kTagLen));
    if (!sealed) {
      res = fail(sealed.error(), nullptr);
      break;
    }
    tx_.n.Increment();
    auto w = conn_->Write(std::span<const uint8_t>(b, kHeaderLen + chunk + kTagLen));
    if (w.err) {
      res = fail(w.err, base::MakeError<PartialWriteError>(w.err));
      break;
    }
    sent += chunk;
  }
  Pool().Put(buf);
  res.n = sent;
  return res;
}

bool Conn::wholeMessageLocked() const {
  size_t avail = rx_.have - rx_.next;
  if (rx_.buf == nullptr || avail < kHeaderLen) return false;
  size_t len = Be16(rx_.buf->b.data() + rx_.next + 1);
  return avail >= kHeaderLen + len;
}

base::Result<std::span<uint8_t>> Conn::readNLocked(size_t k) {
  if (k > kMaxMessageSize) return base::Unexpected(base::MakeError<ReadTooBigError>(k));
  while (rx_.have < k) {
    if (rx_.buf == nullptr) {
      if (k != kHeaderLen || rx_.have != 0) base::Fatal("unexpected");
      // Read the first bytes of a frame before taking a buffer, so idle connections hold none.
      auto r = conn_->Read(std::span<uint8_t>(rx_.hdrBuf.data(), kHeaderLen));
      if (r.n > 0) {
        rx_.buf = Pool().Get<Buffer>();
        std::memcpy(rx_.buf->b.data(), rx_.hdrBuf.data(), r.n);
        rx_.have = r.n;
      }
      if (r.err) return base::Unexpected(r.err);
      continue;
    }
    auto r =
        conn_->Read(std::span<uint8_t>(rx_.buf->b.data() + rx_.have, kMaxMessageSize - rx_.have));
    rx_.have += r.n;
    if (r.err) return base::Unexpected(r.err);
  }
  return std::span<uint8_t>(rx_.buf->b.data(), k);
}

base::Error Conn::decryptLocked(std::span<uint8_t> msg) {
  if (msg[0] != kMsgTypeRecord) {
    return base::Errorf("received message with unexpected type %d, want %d", msg[0],
                        kMsgTypeRecord);
  }
  if (!rx_.n.Valid()) return errCipherExhausted;
  auto n = rx_.n.Bytes();
  auto sealed = msg.subspan(kHeaderLen);
  auto r = rx_.cipher->OpenInPlace(n, sealed, {});
  rx_.n.Increment();
  if (!r) {
    rx_.cipher.reset();
    return r.error();
  }
  rx_.plaintext = sealed.first(*r);
  return nullptr;
}

base::Error Conn::decryptOneLocked() {
  rx_.plaintext = {};
  if (wholeMessageLocked()) {
    size_t start = rx_.next;
    size_t len = Be16(rx_.buf->b.data() + start + 1);
    rx_.next = start + kHeaderLen + len;
    return decryptLocked(std::span<uint8_t>(rx_.buf->b.data() + start, kHeaderLen + len));
  }
  if (rx_.next != 0) {
    size_t rest = rx_.have - rx_.next;
    std::memmove(rx_.buf->b.data(), rx_.buf->b.data() + rx_.next, rest);
    rx_.have = rest;
    rx_.next = 0;
    if (rest == 0) releaseBufLocked();
  }
  auto hdr = readNLocked(kHeaderLen);
  if (!hdr) return hdr.error();
  size_t len = Be16(hdr->data() + 1);
  auto msg = readNLocked(kHeaderLen + len);
  if (!msg) return msg.error();
  rx_.next = msg->size();
  return decryptLocked(*msg);
}

base::io::IoResult Conn::Read(std::span<uint8_t> p) {
  std::lock_guard<base::Mutex> l(rx_.mu);
  if (!rx_.cipher) return {0, base::net::ErrClosed};
  while (rx_.plaintext.empty()) {
    if (auto err = decryptOneLocked()) return {0, err};
    if (!rx_.cipher) return {0, base::net::ErrClosed};
  }
  size_t n = std::min(p.size(), rx_.plaintext.size());
  std::memcpy(p.data(), rx_.plaintext.data(), n);
  rx_.plaintext = rx_.plaintext.subspan(n);
  if (rx_.plaintext.empty() && rx_.next == rx_.have) releaseBufLocked();
  return {n, nullptr};
}

base::Error Conn::Close() {
  base::Error err = conn_->Close();
  {
    std::lock_guard<base::Mutex> l(rx_.mu);
    rx_.cipher.reset();
  }
  {
    std::lock_guard<base::Mutex> l(tx_.mu);
    tx_.cipher.reset();
  }
  return err;
}

}  // namespace control::controlbase
