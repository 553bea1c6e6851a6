// Construction, start and close, the event pump, counters and the fake device.
#include <chrono>
#include <cstring>

#include "base/io/io.h"
#include "envknob/envknob.h"
#include "net/lktun/lktun_internal.h"
#include "util/clientmetric/clientmetric.h"

namespace net::lktun {

namespace {
// Reads the steady clock, so a change of the wall clock can't make the idle time jump or go
// negative.
int64_t MonoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Built once, on the first call, under the language's thread-safe static initialization. The
// struct is never deleted, so the reference stays usable while other statics are being destroyed.
Counters& Metrics() {
  static Counters* c = [] {
    auto* x = new Counters();
    using util::clientmetric::NewCounter;
    x->inFromWG = NewCounter("lktun_in_from_wg");
    x->inFromWGDrop = NewCounter("lktun_in_from_wg_drop");
    x->inFromWGDropFilter = NewCounter("lktun_in_from_wg_drop_filter");
    x->inFromWGDropSelfDisco = NewCounter("lktun_in_from_wg_drop_self_disco");
    x->outToWG = NewCounter("lktun_out_to_wg");
    x->outToWGDrop = NewCounter("lktun_out_to_wg_drop");
    x->outToWGDropFilter = NewCounter("lktun_out_to_wg_drop_filter");
    x->outToWGDropSelfDisco = NewCounter("lktun_out_to_wg_drop_self_disco");
    x->outToWGDropLKMP = NewCounter("lktun_out_to_wg_drop_lkmp");
    return x;
  }();
  return *c;
}

// Searches by name through a hand-written list of the fields. A counter added in Metrics() has to
// be added here too, or its name gives -1 like an unknown one.
int64_t CounterValue(std::string_view name) {
  auto& m = Metrics();
  for (auto* c :
       {m.inFromWG, m.inFromWGDrop, m.inFromWGDropFilter, m.inFromWGDropSelfDisco, m.outToWG,
        m.outToWGDrop, m.outToWGDropFilter, m.outToWGDropSelfDisco, m.outToWGDropLKMP}) {
    if (c->Name() == name) return c->Value();
  }
  return -1;
}

// An unset knob gives 1280. A set value is capped at kMaxPacketSize while still 64 bits wide,
// before it is narrowed to TUNMTU.
TUNMTU DefaultTUNMTU() {
  auto v = envknob::LookupUintSized("LK_DEBUG_MTU", 10, 32);
  if (!v) return 1280;
  return TUNMTU(std::min<uint64_t>(*v, kMaxPacketSize));
}

std::unique_ptr<Wrapper> Wrapper::Wrap(types::logger::Logf logf,
                                       std::unique_ptr<wireguard::tun::Device> dev,
                                       util::usermetric::Registry* reg,
                                       std::shared_ptr<util::eventbus::Bus> bus) {
  std::unique_ptr<Wrapper> w(new Wrapper());
  w->logf_ = types::logger::WithPrefix(std::move(logf), "lktun: ");
  w->limitedLogf_ = types::logger::RateLimitedFn(w->logf_, base::Minute, 2, 10);
  w->tdev_ = std::move(dev);
  // Null when the device does not implement ReadInterrupter. The pointer is borrowed from tdev_
  // and lives only as long as the device.
  w->interrupter_ = dynamic_cast<wireguard::tun::ReadInterrupter*>(w->tdev_.get());
  w->bufferConsumed_ = base::Chan<std::monostate>(1);
  w->closed_ = base::Chan<std::monostate>();
  w->vectorOutbound_ = base::Chan<std::unique_ptr<OutboundItem>>(1);
  w->nowaitOutbound_ = base::Chan<std::unique_ptr<OutboundItem>>(kNoWaitQueueLen);
  w->eventsUpDown_ = base::Chan<wireguard::tun::Event>();
  w->eventsOther_ = base::Chan<wireguard::tun::Event>();
  w->startCh_ = base::Chan<std::monostate>();
  if (reg) {
    w->inboundDropped_ = reg->DroppedPacketsInbound();
    w->outboundDropped_ = reg->DroppedPacketsOutbound();
  }
  (void)Metrics();
  if (bus) {
    w->eventClient_ = bus->Client("net.lktun");
    w->discoKeyAdvertisementPub_ = util::eventbus::Publish<DiscoKeyAdvertisement>(w->eventClient_);
  }
  // The pump starts after the channels and tdev_ are set, because the thread uses them at once. It
  // holds a plain pointer to the wrapper, so Close has to join it before the wrapper goes away.
  w->pump_ = std::jthread([p = w.get()] { p->pumpEvents(); });
  // Puts the first token into the channel. Its capacity of 1 lets this Send return without a
  // receiver.
  w->bufferConsumed_.Send({});
  w->noteActivity();
  return w;
}

// Close may already have run; its once-guard makes this call harmless then. Otherwise the threads
// are joined here, before the members they use are destroyed.
Wrapper::~Wrapper() { Close(); }

// Sorts device events into two unbuffered channels, so an event waits for its reader and holds
// back those behind it, whichever kind they are. Ends when the device closes its channel or
// closed_ closes, then closes both outputs so that their readers see the end.
void Wrapper::pumpEvents() {
  auto src = tdev_->Events();
  for (;;) {
    wireguard::tun::Event ev = 0;
    bool stop = false;
    base::Select(base::Recv(src,
                            [&](wireguard::tun::Event e, bool ok) {
                              ev = e;
                              stop = !ok;
                            }),
                 base::Recv(closed_, [&] { stop = true; }));
    if (stop) break;
    auto& target =
        (ev & (wireguard::tun::EventUp | wireguard::tun::EventDown)) ? eventsUpDown_ : eventsOther_;
    // Result 1 is the closed_ case. Without it, an event that nobody reads would keep the pump
    // here and Close would hang in its join.
    if (base::Select(base::Send(target, ev), base::Recv(closed_)) == 1) break;
  }
  eventsOther_.Close();
  eventsUpDown_.Close();
}

// The compare-and-swap is shared with Close: whichever comes first closes startCh_, and it is
// closed just once.
void Wrapper::Start() {
  bool expected = false;
  if (started_.compare_exchange_strong(expected, true)) startCh_.Close();
}

// Polls started_ every 10 ms and logs after 100 rounds, about once a second. Close sets started_
// as well, so a return does not prove that Start was called.
bool Wrapper::awaitStart() {
  while (!started_.load(std::memory_order_acquire)) {
    for (int i = 0; i < 100 && !started_.load(std::memory_order_acquire); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!started_.load(std::memory_order_acquire)) logf_("awaiting Wrapper.Start call");
  }
  return true;
}

base::Error Wrapper::Close() {
  closeOnce_.Do([this] {
    // Closing counts as starting, so that a thread held in awaitStart gets out.
    bool expected = false;
    if (started_.compare_exchange_strong(expected, true)) startCh_.Close();
    // The outbound queues stay open (a sender waits on closed_, not under a lock): later
    // injections see closing_ and are dropped, and what is queued goes with the wrapper.
    closing_.store(true, std::memory_order_release);
    // Must come before the joins below, since this is what wakes a pump waiting on either of its
    // selects.
    closed_.Close();
    {
      // The flag and the channel change under one lock, so code holding that lock never sees one
      // without the other.
      std::lock_guard lock(bufferConsumedMu_);
      bufferConsumedClosed_ = true;
      bufferConsumed_.Close();
    }
    closeErr_ = tdev_->Close();
    if (eventClient_) eventClient_->Close();
    // A first Read may be starting the poller right now: wait for it, or keep it from ever
    // starting, before poller_ is read.
    std::call_once(startPollingOnce_, [] {});
    if (poller_.joinable()) poller_.join();
    if (pump_.joinable()) pump_.join();
  });
  // Only the first Close reports the device's error.
  bool first = !closeReported_.exchange(true);
  return first ? closeErr_ : nullptr;
}

void Wrapper::noteActivity() { lastActivity_.store(MonoNanos(), std::memory_order_relaxed); }

base::Duration Wrapper::IdleDuration() const {
  return base::Duration(MonoNanos() - lastActivity_.load(std::memory_order_relaxed));
}

// Returns only once the lock could be taken, so a lock that is never released shows up as a call
// that hangs.
void Wrapper::ProbeLocks() {
  { std::lock_guard lock(bufferConsumedMu_); }
}

// An empty callback is stored as a null pointer, so an installed hook is never an empty function.
// Passing an empty one removes the hook.
void Wrapper::InstallCaptureHook(net::packet::CaptureCallback cb) {
  captureHook_.Store(cb ? std::make_shared<const net::packet::CaptureCallback>(std::move(cb))
                        : nullptr);
}

void Wrapper::SetConnRejectCallback(std::function<void(const ConnRejectEvent&)> cb) {
  connReject_.Store(
      cb ? std::make_shared<const std::function<void(const ConnRejectEvent&)>>(std::move(cb))
         : nullptr);
}

// ---- the fake device

namespace {

class FakeTUN final : public wireguard::tun::Device, public wireguard::tun::ReadInterrupter {
 public:
  // Never delivers packet data: a wake gives zero packets without an error, and a closed device
  // gives ErrEOF.
  IoResult Read(std::span<uint8_t>, std::span<ReadPacket>) override {
    // An injected packet mostly comes with more (the stack's reply, its data, its FIN): stay
    // awake a little for the next one's wake before sleeping on it.
    base::Spin([&] { return wake_.Len() > 0; }, kWakeSpins);
    if (base::Select(base::Recv(closechan_), base::Recv(wake_)) == 1) return {0, nullptr};
    return {0, base::io::ErrEOF};
  }
  // Wakes merge: several calls before the next Read leave one pending. A wake sent while no Read
  // is waiting is kept for the next one.
  void InterruptRead() override { wake_.TrySend({}); }
  IoResult Write(std::span<const std::span<uint8_t>>, int, std::span<const uint8_t> = {}) override {
    bool closed = false;
    closechan_.TryRecv(&closed);
    if (closed) return {0, base::NewError("device closed")};
    return {1, nullptr};
  }
  int BatchSize() override { return 1; }
  base::Error Close() override {
    // The once-guard keeps a repeated Close from closing the channels twice. Closing evchan_ also
    // ends a pump that reads from Events().
    once_.Do([this] {
      closechan_.Close();
      evchan_.Close();
    });
    return nullptr;
  }
  base::Chan<wireguard::tun::Event> Events() override { return evchan_; }
  base::Result<int> MTU() override { return 1500; }
  base::Result<std::string> Name() override { return std::string("FakeTUN"); }

 private:
  base::Chan<wireguard::tun::Event> evchan_;
  base::Chan<std::monostate> closechan_;
  static constexpr int kWakeSpins = 1000;  // some tens of microseconds
  base::Chan<std::monostate> wake_{1};     // one pending wake of Read
  base::Once once_;
};

}  // namespace

std::unique_ptr<wireguard::tun::Device> NewFake() { return std::make_unique<FakeTUN>(); }

// Looks through nested wrappers by recursion until it reaches a device that is not a Wrapper, and
// tests that one.
bool IsFakeTun(wireguard::tun::Device& d) {
  if (auto* w = dynamic_cast<Wrapper*>(&d)) return IsFakeTun(w->Unwrap());
  return dynamic_cast<FakeTUN*>(&d) != nullptr;
}

}  // namespace net::lktun
