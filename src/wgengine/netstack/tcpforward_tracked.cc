/*
 * Keeps a registry of open connections so that one call can close them all, whoever owns them by
 * then. Tracking a connection stores a closer that shares it and hands the caller a wrapper that
 * forwards to it. The wrapper also holds the registry, which therefore outlives its owner as long
 * as a wrapper exists. Destroying the wrapper removes the closer; closing it does not.
 */
#include "wgengine/netstack/tcpforward_tracked.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "base/net/forwarding_conn.h"
#include "base/net/net.h"
#include "base/net/writable.h"

namespace wgengine::netstack {

namespace {

class trackedConn final : public base::net::ForwardingConn<std::shared_ptr<base::net::Conn>>,
                          public base::net::SysConn,
                          public base::net::NonBlockingWriter {
 public:
  trackedConn(std::shared_ptr<base::net::Conn> c, std::shared_ptr<TrackedConns> set, uint64_t id,
              std::function<void()> onClose)
      : ForwardingConn(std::move(c)), set_(std::move(set)), id_(id), onClose_(std::move(onClose)) {}
  ~trackedConn() override {
    // Drops the closer's reference first; c_ still keeps the connection alive for the Close below.
    set_->untrack(id_);
    Close();
  }
  base::Error Close() override {
    base::Error err = c_->Close();
    // The exchange lets one caller through, so an explicit Close followed by the destructor's runs
    // onClose_ once. CloseAll closes the inner connection directly and does not trigger it.
    if (onClose_ && !closed_.exchange(true)) onClose_();
    return err;
  }
  void SetReadPoll(base::Duration d) override { c_->SetReadPoll(d); }
  base::io::IoResult TryWrite(std::span<const uint8_t> p) override {
    auto* w = dynamic_cast<base::net::NonBlockingWriter*>(c_.get());
    // A connection without non-blocking writes yields 0 bytes and this error, not a blocking
    // write.
    return w ? w->TryWrite(p) : base::io::IoResult{0, base::net::ErrTryWriteUnsupported};
  }
  bool NotifyWritable(std::function<void()> fn) override {
    auto* w = dynamic_cast<base::net::NonBlockingWriter*>(c_.get());
    // On false, fn has been dropped and will not be called.
    return w && w->NotifyWritable(std::move(fn));
  }
  // The socket's options stay reachable for handlers.
  base::Error Control(const std::function<void(int fd)>& f) override {
    auto* sc = dynamic_cast<base::net::SysConn*>(c_.get());
    if (!sc) return base::NewError("netstack: connection has no socket");
    return sc->Control(f);
  }

 private:
  std::shared_ptr<TrackedConns> set_;
  uint64_t id_;
  const std::function<void()> onClose_;
  std::atomic<bool> closed_{false};  // onClose_ has run
};

class trackedPacketConn final : public base::net::PacketConn {
 public:
  trackedPacketConn(std::shared_ptr<base::net::PacketConn> c, std::shared_ptr<TrackedConns> set,
                    uint64_t id)
      : c_(std::move(c)), set_(std::move(set)), id_(id) {}
  ~trackedPacketConn() override {
    set_->untrack(id_);
    c_->Close();
  }
  base::Result<std::pair<size_t, base::netip::AddrPort>> ReadFrom(std::span<uint8_t> p) override {
    return c_->ReadFrom(p);
  }
  base::Result<size_t> WriteTo(std::span<const uint8_t> p, base::netip::AddrPort dst) override {
    return c_->WriteTo(p, dst);
  }
  base::Error Close() override { return c_->Close(); }
  base::net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::Error SetDeadline(base::Time t) override { return c_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<base::net::PacketConn> c_;
  std::shared_ptr<TrackedConns> set_;
  uint64_t id_;
};

}  // namespace

template <class C>
uint64_t TrackedConns::add(const std::shared_ptr<C>& c) {
  // The test of closed_ and the insertion share one lock hold, so a connection is either seen by
  // CloseAll or closed here.
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    c->Close();
    // Ids start at 1, so the wrapper's later untrack(0) erases nothing.
    return 0;
  }
  uint64_t id = ++next_;
  closers_.emplace(id, [c] { c->Close(); });
  return id;
}

std::unique_ptr<base::net::Conn> TrackedConns::Track(std::unique_ptr<base::net::Conn> c,
                                                     std::function<void()> onClose) {
  std::shared_ptr<base::net::Conn> s = std::move(c);
  uint64_t id = add(s);
  // shared_from_this needs the set to be owned by a shared_ptr already.
  return std::make_unique<trackedConn>(std::move(s), shared_from_this(), id, std::move(onClose));
}

std::unique_ptr<base::net::PacketConn> TrackedConns::Track(
    std::unique_ptr<base::net::PacketConn> c) {
  std::shared_ptr<base::net::PacketConn> s = std::move(c);
  uint64_t id = add(s);
  return std::make_unique<trackedPacketConn>(std::move(s), shared_from_this(), id);
}

void TrackedConns::untrack(uint64_t id) {
  std::lock_guard lock(mu_);
  closers_.erase(id);
}

void TrackedConns::CloseAll() {
  std::vector<std::function<void()>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Copies, not references: a wrapper destroyed meanwhile erases its entry, yet the copy keeps
    // the connection alive until its closer has run. The closers run after mu_ is released.
    for (auto& [id, f] : closers_) all.push_back(f);
  }
  for (auto& f : all) f();
}

// Counts wrappers not yet destroyed: with three tracked, it still returns 3 right after CloseAll.
size_t TrackedConns::Size() {
  std::lock_guard lock(mu_);
  return closers_.size();
}

}  // namespace wgengine::netstack
