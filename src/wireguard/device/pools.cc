#include "wireguard/device/pools.h"

#include <span>
#include <utility>

#include "wireguard/device/device.h"

namespace wireguard::device {

Pools::Pools(int batchSize, uint32_t max)
    : bufSize(batchSize <= 1 ? 2104 : 131070),
      inboundElementsContainer(max,
                               [batchSize] {
                                 auto* c = new QueueInboundElementsContainer;
                                 c->elems.reserve(size_t(batchSize));
                                 return c;
                               }),
      outboundElementsContainer(max,
                                [batchSize] {
                                  auto* c = new QueueOutboundElementsContainer;
                                  c->elems.reserve(size_t(batchSize));
                                  return c;
                                }),
      inboundElements(max, [] { return new QueueInboundElement; }),
      outboundElements(max, [] { return new QueueOutboundElement; }),
      packetBufs(max, [this] {
        auto* b = new packetBuf;
        b->slab.Allocate(bufSize);
        b->home = &packetBufs;
        return b;
      }) {
  smallPacketBufs = &packetBufs;
  if (bufSize >= 4096 && max == 0) {
    ownSmall = std::make_unique<WaitPool<packetBuf>>(0, [this] {
      auto* b = new packetBuf;
      b->slab.Allocate(2048);
      b->home = ownSmall.get();
      return b;
    });
    smallPacketBufs = ownSmall.get();
  }
}

packetBuf* Pools::GetPacketBuf() {
  packetBuf* b = packetBufs.Get();
  b->incRef();
  return b;
}

packetBuf* Pools::GetSmallPacketBuf() {
  packetBuf* b = smallPacketBufs->Get();
  b->incRef();
  return b;
}

QueueOutboundElement* Pools::GetOutboundElement() { return outboundElements.Get(); }
QueueInboundElement* Pools::GetInboundElement() { return inboundElements.Get(); }
QueueOutboundElementsContainer* Pools::GetOutboundContainer() {
  return outboundElementsContainer.Get();
}
QueueInboundElementsContainer* Pools::GetInboundContainer() {
  return inboundElementsContainer.Get();
}

namespace {

void Reset(QueueOutboundElement* e) {
  if (e->buffer != nullptr) e->buffer->decRef();
  e->buffer = nullptr;
  e->packet = {};
  e->keypair = nullptr;
  e->peer = nullptr;
}

void Reset(QueueInboundElement* e) {
  if (e->buffer != nullptr) e->buffer->decRef();
  e->buffer = nullptr;
  e->packet = {};
  e->decrypted = false;
  e->verified = false;
  e->packetMeta = {};
  e->keypair = nullptr;
}

}  // namespace

void Pools::GetOutboundElements(std::span<QueueOutboundElement*> out) {
  outboundElements.GetMany(out);
}

void Pools::GetInboundElements(std::span<QueueInboundElement*> out) {
  inboundElements.GetMany(out);
}

void Pools::PutOutboundElement(QueueOutboundElement* e) {
  Reset(e);
  outboundElements.Put(e);
}

void Pools::PutInboundElement(QueueInboundElement* e) {
  Reset(e);
  inboundElements.Put(e);
}

void Pools::PutOutboundContainer(QueueOutboundElementsContainer* c) {
  c->elems.clear();
  c->keypair.reset();
  if (c->inFlight) {
    c->inFlight = false;
    // A reader waits only while the count is at its bound or above, so only the return that
    // brings it below the bound can let one go: the others make no system call.
    uint32_t was = outboundInFlight_.fetch_sub(1, std::memory_order_seq_cst);
    if (inFlightWaiters_.load(std::memory_order_seq_cst) != 0 &&
        was == inFlightLimit_.load(std::memory_order_relaxed)) {
      outboundInFlight_.notify_all();
    }
  }
  outboundElementsContainer.Put(c);
}

void Pools::WaitInFlightBelow(uint32_t limit) {
  uint32_t v = outboundInFlight_.load(std::memory_order_seq_cst);
  if (v < limit) return;
  // The workers free a container every few microseconds while they keep up: poll a while
  // before sleeping, so the reader does not wait a wake-up out while they run dry.
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  for (int i = 0;; i++) {
    if (outboundInFlight_.load(std::memory_order_relaxed) < limit) return;
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
    if (i % 16 == 15 && std::chrono::steady_clock::now() >= until) break;
  }
  inFlightLimit_.store(limit, std::memory_order_relaxed);  // seen by whoever sees the waiter
  inFlightWaiters_.fetch_add(1, std::memory_order_seq_cst);
  while ((v = outboundInFlight_.load(std::memory_order_seq_cst)) >= limit) {
    outboundInFlight_.wait(v, std::memory_order_seq_cst);
  }
  inFlightWaiters_.fetch_sub(1, std::memory_order_seq_cst);
}

void Pools::Reserve(size_t containers, size_t batch) {
  outboundElementsContainer.Reserve(containers);
  outboundElements.Reserve(containers * batch);
  packetBufs.Reserve(containers);
  if (smallIsDistinct()) smallPacketBufs->Reserve(containers);
}

void Pools::PutInboundContainer(QueueInboundElementsContainer* c) {
  c->elems.clear();
  c->endpoint.reset();
  for (auto& k : c->keypairs) k.reset();
  inboundElementsContainer.Put(c);
}

namespace {

// Resets elems; the packets of one read share a buffer, so its references go in one step per
// run of them rather than one atomic step per packet.
template <class E>
void ResetInBufferRuns(std::span<E* const> elems) {
  packetBuf* run = nullptr;
  int32_t runRefs = 0;
  for (E* e : elems) {
    packetBuf* b = std::exchange(e->buffer, nullptr);
    Reset(e);
    if (b == nullptr) continue;
    if (b != run) {
      if (run != nullptr) run->decRefs(runRefs);
      run = b;
      runRefs = 0;
    }
    runRefs++;
  }
  if (run != nullptr) run->decRefs(runRefs);
}

}  // namespace

// The elements go back under one lock: the sequential tasks and the readers share the pools.
void Pools::ReleaseOutbound(QueueOutboundElementsContainer* c) {
  ResetInBufferRuns<QueueOutboundElement>(c->elems);
  outboundElements.PutMany(c->elems);
  PutOutboundContainer(c);
}

void Pools::ReleaseInbound(QueueInboundElementsContainer* c) {
  ResetInBufferRuns<QueueInboundElement>(c->elems);
  inboundElements.PutMany(c->elems);
  PutInboundContainer(c);
}

}  // namespace wireguard::device
