#include "feature/capture/capture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>

namespace feature::capture {
namespace {

// The longest record head: the 16-byte record header and the largest metadata prefix (path,
// two lengths, two IPv6 addresses).
constexpr size_t kMaxHead = 16 + 2 + 2 * (1 + 16);

// Writes little-endian numbers and bytes into a fixed buffer.
struct headWriter {
  explicit headWriter(uint8_t* b) : p(b) {}
  uint8_t* p;
  size_t n = 0;
  void Put16(uint16_t v) {
    p[n++] = uint8_t(v);
    p[n++] = uint8_t(v >> 8);
  }
  void Put32(uint32_t v) {
    for (int i = 0; i < 4; i++) p[n++] = uint8_t(v >> (8 * i));
  }
  void PutAddr(bool did, const base::netip::AddrPort& ap) {
    const auto a = ap.Addr();
    if (!did || !a.IsValid()) {
      p[n++] = 0;
    } else if (a.Is4()) {
      const auto x = a.As4();
      p[n++] = 4;
      std::memcpy(p + n, x.data(), 4);
      n += 4;
    } else {
      const auto x = a.As16();
      p[n++] = 16;
      std::memcpy(p + n, x.data(), 16);
      n += 16;
    }
  }
};

// The record header and metadata prefix of one packet of pktLen bytes, into head; returns its
// length.
size_t RecordHead(uint8_t (&head)[kMaxHead], net::packet::CapturePath path, base::Time t,
                  size_t pktLen, const net::packet::CaptureMeta& meta) {
  uint8_t prefix[kMaxHead];
  headWriter pw(prefix);
  pw.Put16(uint16_t(path));
  pw.PutAddr(meta.DidSNAT, meta.OriginalSrc);
  pw.PutAddr(meta.DidDNAT, meta.OriginalDst);
  const uint32_t n = uint32_t(pw.n + pktLen);
  headWriter hw(head);
  const int64_t us = t.UnixMicro();
  hw.Put32(uint32_t(us / 1'000'000));
  hw.Put32(uint32_t(us % 1'000'000));
  hw.Put32(n);
  hw.Put32(n);
  std::memcpy(head + hw.n, prefix, pw.n);
  return hw.n + pw.n;
}

}  // namespace

// One output: its writer, its ring of waiting record bytes, and the task that drains the ring.
// The packet path appends whole records into the free part of the ring; the writer writes from
// the waiting part outside the lock, and frees it after the write.
struct Sink::OutputState {
  explicit OutputState(size_t capacity) : cap(capacity), ring(new uint8_t[capacity]) {}
  // The writer has ended unless this runs on it (its own reference was the last).
  ~OutputState() {
    if (!writer.joinable()) return;
    if (writer.get_id() == std::this_thread::get_id()) {
      writer.detach();
    } else {
      writer.join();
    }
  }

  // Appends the pieces as one record when all fit; false (the record dropped) when not.
  bool AppendLocked(std::initializer_list<std::span<const uint8_t>> pieces) {
    size_t n = 0;
    for (const auto& p : pieces) n += p.size();
    if (cap - used < n) return false;
    size_t at = (head + used) % cap;
    for (const auto& p : pieces) {
      const size_t first = std::min(p.size(), cap - at);
      std::memcpy(ring.get() + at, p.data(), first);
      std::memcpy(ring.get(), p.data() + first, p.size() - first);
      at = (at + p.size()) % cap;
    }
    used += n;
    return true;
  }

  std::shared_ptr<Output> w;
  const size_t cap;
  const std::unique_ptr<uint8_t[]> ring;
  std::mutex mu;  // guards head, used, stop, failed
  std::condition_variable cv;
  size_t head = 0;  // where the waiting bytes start
  size_t used = 0;  // how many bytes wait
  bool stop = false;
  bool failed = false;  // a write failed; the sink drops the output
  std::thread writer;
};

std::vector<uint8_t> GlobalHeader() {
  uint8_t b[24];
  headWriter w(b);
  w.Put32(0xA1B2C3D4);
  w.Put16(2);
  w.Put16(4);
  w.Put32(0);
  w.Put32(0);
  w.Put32(65535);
  w.Put32(kLinkType);
  return std::vector<uint8_t>(b, b + w.n);
}

std::vector<uint8_t> Record(net::packet::CapturePath path, base::Time t,
                            std::span<const uint8_t> pkt, const net::packet::CaptureMeta& meta) {
  uint8_t head[kMaxHead];
  const size_t n = RecordHead(head, path, t, pkt.size(), meta);
  std::vector<uint8_t> b(head, head + n);
  b.insert(b.end(), pkt.begin(), pkt.end());
  return b;
}

std::shared_ptr<Sink> Sink::New(size_t queueRecords) {
  return std::shared_ptr<Sink>(new Sink(queueRecords));
}

Sink::~Sink() { Close(); }

net::packet::CaptureCallback Sink::Callback() {
  std::weak_ptr<Sink> weak = weak_from_this();
  return [weak](net::packet::CapturePath path, base::Time t, std::span<const uint8_t> pkt,
                const net::packet::CaptureMeta& meta) {
    if (auto s = weak.lock()) s->LogPacket(path, t, pkt, meta);
  };
}

void Sink::writerLoop(std::shared_ptr<OutputState> o) {
  for (;;) {
    std::span<const uint8_t> chunk;
    {
      std::unique_lock lock(o->mu);
      o->cv.wait(lock, [&] { return o->stop || o->used > 0; });
      if (o->used == 0) return;  // stopped and drained
      chunk = {o->ring.get() + o->head, std::min(o->used, o->cap - o->head)};
    }
    // Appends only touch the free part of the ring, so the chunk stays as it is while written.
    const bool failed = bool(o->w->Write(chunk).err);
    bool drained;
    {
      std::lock_guard lock(o->mu);
      if (failed) {
        o->failed = true;
        o->used = 0;
        return;
      }
      o->head = (o->head + chunk.size()) % o->cap;
      o->used -= chunk.size();
      drained = o->used == 0;
    }
    // Flushed once the ring is drained: never later than the records just written.
    if (drained) o->w->Flush();
  }
}

std::function<void()> Sink::RegisterOutput(std::shared_ptr<Output> w) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return [] {};
  }
  (void)w->Write(GlobalHeader());
  auto o = std::make_shared<OutputState>(queueBytes_);
  o->w = std::move(w);
  uint64_t h;
  {
    std::lock_guard lock(mu_);
    if (closed_) return [] {};
    h = nextHandle_++;
    outputs_.emplace_back(h, o);
  }
  o->writer = std::thread(&Sink::writerLoop, o);
  std::weak_ptr<Sink> weak = weak_from_this();
  // Waits for the writer even when the sink was closed first: once this returns, nothing
  // writes to w.
  return [weak, h, o] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu_);
      auto it = std::find_if(s->outputs_.begin(), s->outputs_.end(),
                             [&](const auto& e) { return e.first == h; });
      if (it != s->outputs_.end()) s->outputs_.erase(it);
    }
    {
      std::lock_guard lock(o->mu);
      o->stop = true;
    }
    o->cv.notify_all();
    if (o->writer.joinable()) o->writer.join();
  };
}

void Sink::LogPacket(net::packet::CapturePath path, base::Time t, std::span<const uint8_t> pkt,
                     const net::packet::CaptureMeta& meta) {
  uint8_t head[kMaxHead];
  const size_t headLen = RecordHead(head, path, t, pkt.size(), meta);
  const std::span<const uint8_t> headSpan(head, headLen);
  std::shared_ptr<OutputState> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_ || outputs_.empty()) return;
    for (auto it = outputs_.begin(); it != outputs_.end();) {
      auto& o = it->second;
      bool failed, wake = false;
      {
        std::lock_guard olock(o->mu);
        failed = o->failed;
        // A record that does not fit is this output's loss alone: the packet path never waits.
        if (!failed) wake = o->AppendLocked({headSpan, pkt}) && o->used == headLen + pkt.size();
      }
      if (wake) o->cv.notify_one();
      if (failed && !dropped) {
        // One failed output leaves per packet, so that the path never gathers them in a list.
        dropped = o;
        it = outputs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A failed output is closed; its writer has ended (it marks the failure last).
  if (dropped) dropped->w->Close();
}

int Sink::NumOutputs() {
  std::lock_guard lock(mu_);
  return int(outputs_.size());
}

base::Error Sink::Close() {
  std::vector<std::pair<uint64_t, std::shared_ptr<OutputState>>> outs;
  {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    closed_ = true;
    outs.swap(outputs_);
  }
  done_.Close();
  for (auto& [h, o] : outs) {
    {
      std::lock_guard lock(o->mu);
      o->stop = true;
    }
    o->cv.notify_all();
    // Closing releases a writer stuck in a write where the output can; the writer is waited
    // for by the output's unregister function, so that closing never waits on a stalled client.
    o->w->Close();
  }
  return nullptr;
}

}  // namespace feature::capture
