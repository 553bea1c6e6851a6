#include "feature/capture/capture.h"

#include <algorithm>
#include <chrono>

namespace feature::capture {
namespace {

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}

void PutAddr(std::vector<uint8_t>& b, bool did, const base::netip::AddrPort& ap) {
  if (!did || !ap.Addr().IsValid()) {
    b.push_back(0);
    return;
  }
  auto a = ap.Addr();
  if (a.Is4()) {
    auto x = a.As4();
    b.push_back(4);
    b.insert(b.end(), x.begin(), x.end());
  } else {
    auto x = a.As16();
    b.push_back(16);
    b.insert(b.end(), x.begin(), x.end());
  }
}

}  // namespace

// One output: its writer, its bounded queue, and the task that drains the queue.
struct Sink::OutputState {
  std::shared_ptr<Output> w;
  std::mutex mu;  // guards q, stop, failed
  std::condition_variable cv;
  std::deque<std::shared_ptr<const std::vector<uint8_t>>> q;
  bool stop = false;
  bool failed = false;  // a write failed; the sink drops the output
  std::thread writer;
};

std::vector<uint8_t> GlobalHeader() {
  std::vector<uint8_t> b;
  Put32(b, 0xA1B2C3D4);
  Put16(b, 2);
  Put16(b, 4);
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, 65535);
  Put32(b, kLinkType);
  return b;
}

std::vector<uint8_t> Record(net::packet::CapturePath path, base::Time t,
                            std::span<const uint8_t> pkt, const net::packet::CaptureMeta& meta) {
  std::vector<uint8_t> prefix;
  Put16(prefix, uint16_t(path));
  PutAddr(prefix, meta.DidSNAT, meta.OriginalSrc);
  PutAddr(prefix, meta.DidDNAT, meta.OriginalDst);
  const uint32_t n = uint32_t(prefix.size() + pkt.size());
  std::vector<uint8_t> b;
  b.reserve(16 + n);
  const int64_t us = t.UnixMicro();
  Put32(b, uint32_t(us / 1'000'000));
  Put32(b, uint32_t(us % 1'000'000));
  Put32(b, n);
  Put32(b, n);
  b.insert(b.end(), prefix.begin(), prefix.end());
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
    std::deque<std::shared_ptr<const std::vector<uint8_t>>> batch;
    {
      std::unique_lock lock(o->mu);
      o->cv.wait(lock, [&] { return o->stop || !o->q.empty(); });
      if (o->q.empty()) return;  // stopped and drained
      batch.swap(o->q);
    }
    for (const auto& rec : batch) {
      if (o->w->Write(*rec).err) {
        std::lock_guard lock(o->mu);
        o->failed = true;
        o->q.clear();
        return;
      }
    }
    // Flushed once the queue is drained: never later than the records just written.
    o->w->Flush();
  }
}

std::function<void()> Sink::RegisterOutput(std::shared_ptr<Output> w) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return [] {};
  }
  (void)w->Write(GlobalHeader());
  auto o = std::make_shared<OutputState>();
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
  return [weak, h] {
    auto s = weak.lock();
    if (!s) return;
    std::shared_ptr<OutputState> gone;
    {
      std::lock_guard lock(s->mu_);
      auto it = std::find_if(s->outputs_.begin(), s->outputs_.end(),
                             [&](const auto& e) { return e.first == h; });
      if (it == s->outputs_.end()) return;
      gone = it->second;
      s->outputs_.erase(it);
    }
    {
      std::lock_guard lock(gone->mu);
      gone->stop = true;
    }
    gone->cv.notify_all();
    if (gone->writer.joinable()) gone->writer.join();
  };
}

void Sink::LogPacket(net::packet::CapturePath path, base::Time t, std::span<const uint8_t> pkt,
                     const net::packet::CaptureMeta& meta) {
  std::vector<std::shared_ptr<OutputState>> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_ || outputs_.empty()) return;
    auto rec = std::make_shared<const std::vector<uint8_t>>(Record(path, t, pkt, meta));
    for (auto it = outputs_.begin(); it != outputs_.end();) {
      auto& o = it->second;
      bool drop;
      {
        std::lock_guard olock(o->mu);
        drop = o->failed || o->q.size() >= queueRecords_;
        if (drop) {
          o->stop = true;
          o->q.clear();
        } else {
          o->q.push_back(rec);
        }
      }
      o->cv.notify_one();
      if (drop) {
        dropped.push_back(o);
        it = outputs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A dropped output is closed, which also releases a writer stuck in it; its task is left to
  // end on its own, outside the packet path.
  for (auto& o : dropped) {
    o->w->Close();
    if (o->writer.joinable()) o->writer.detach();
  }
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
    o->w->Close();
    if (o->writer.joinable()) o->writer.join();
  }
  return nullptr;
}

}  // namespace feature::capture
