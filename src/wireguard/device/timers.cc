#include <mutex>
#include <shared_mutex>

#include "base/crypto/random.h"
#include "base/workerpool.h"
#include "wireguard/device/device.h"

namespace wireguard::device {

Timer::Timer(base::Clock* clock, std::function<void()> expired)
    : s_(std::make_shared<State>()), clock_(clock) {
  s_->expired = std::move(expired);
}

void Timer::State::Fire() {
  std::lock_guard run(runningLock);
  {
    std::unique_lock mod(modifyingLock);
    if (!isPending) return;
    isPending = false;
  }
  expired();
}

void Timer::Mod(base::Duration d) {
  std::unique_lock mod(s_->modifyingLock);
  s_->isPending = true;
  // The platform timer is made on first use: most of a peer's timers are never armed, and
  // each one made costs the clock's shared timer queue.
  if (!made_) {
    timer_ = clock_->AfterFunc(d, [s = s_] { s->Fire(); });
    made_ = true;
  } else {
    timer_.Reset(d);
  }
}

void Timer::Del() {
  std::unique_lock mod(s_->modifyingLock);
  // A platform timer that is still queued while nothing is pending only finds isPending false
  // when it fires, so it needs no stopping.
  if (!s_->isPending) return;
  s_->isPending = false;
  timer_.Stop();
}

void Timer::DelSync() {
  Del();
  s_->runningLock.Lock();
  s_->runningLock.Unlock();
  Del();
}

bool Timer::IsPending() {
  std::shared_lock mod(s_->modifyingLock);
  return s_->isPending;
}

base::Duration Peer::Jitter() {
  uint8_t b[2];
  base::crypto::RandomBytes(b);
  return base::Millisecond * ((uint32_t(b[0]) << 8 | b[1]) % 334);
}

bool Peer::timersActive() { return isRunning_.load() && device->isUp(); }

void Peer::timersInit() {
  base::Clock* c = &device->clock();
  // Expiry functions hold the peer only weakly: a removed peer's pending timers do nothing.
  std::weak_ptr<Peer> weak = weak_from_this();
  auto bind = [weak](void (Peer::*fn)()) {
    return [weak, fn] {
      if (auto p = weak.lock()) ((*p).*fn)();
    };
  };
  retransmitHandshake_ = std::make_unique<Timer>(c, bind(&Peer::expiredRetransmitHandshake));
  sendKeepalive_ = std::make_unique<Timer>(c, bind(&Peer::expiredSendKeepalive));
  newHandshake_ = std::make_unique<Timer>(c, bind(&Peer::expiredNewHandshake));
  sessionExpired_ = std::make_unique<Timer>(c, bind(&Peer::expiredSession));
  zeroKeyMaterial_ = std::make_unique<Timer>(c, bind(&Peer::expiredZeroKeyMaterial));
  persistentKeepalive_ = std::make_unique<Timer>(c, bind(&Peer::expiredPersistentKeepalive));
  handshakeAttempts.store(0);
  sentLastMinuteHandshake_.store(false);
  needAnotherKeepalive_.store(false);
}

void Peer::timersStop() {
  retransmitHandshake_->DelSync();
  sendKeepalive_->DelSync();
  newHandshake_->DelSync();
  sessionExpired_->DelSync();
  zeroKeyMaterial_->DelSync();
  persistentKeepalive_->DelSync();
}

void Peer::expiredRetransmitHandshake() {
  if (handshakeAttempts.load() > MaxTimerHandshakes) {
    device->log.Verbosef("%s - Handshake did not complete after %d attempts, giving up", String(),
                         MaxTimerHandshakes + 2);
    if (timersActive()) sendKeepalive_->Del();
    FlushStagedPackets();
    if (timersActive() && !zeroKeyMaterial_->IsPending())
      zeroKeyMaterial_->Mod(RejectAfterTime * 3);
    noteSessionHandshakeStopped();
    return;
  }
  uint32_t n = handshakeAttempts.fetch_add(1) + 1;
  device->log.Verbosef("%s - Handshake did not complete after %d seconds, retrying (try %d)",
                       String(), int(RekeyTimeout.Seconds()), n + 1);
  markEndpointSrcForClearing();
  SendHandshakeInitiation(true);
}

void Peer::expiredSendKeepalive() {
  SendKeepalive();
  if (needAnotherKeepalive_.exchange(false) && timersActive())
    sendKeepalive_->Mod(KeepaliveTimeout);
}

void Peer::expiredNewHandshake() {
  device->log.Verbosef("%s - Retrying handshake because we stopped hearing back after %d seconds",
                       String(), int((KeepaliveTimeout + RekeyTimeout).Seconds()));
  markEndpointSrcForClearing();
  SendHandshakeInitiation(false);
}

void Peer::expiredSession() {
  std::lock_guard sl(sessionMu_);
  if (!sessionExpires_.IsZero() && !device->clock().Now().Before(sessionExpires_)) {
    device->log.Verbosef("%s - Session expired after %d seconds", String(),
                         int(RejectAfterTime.Seconds()));
    noteSessionStateLocked(PeerSessionState::Expired);
  }
}

void Peer::expiredZeroKeyMaterial() {
  device->log.Verbosef("%s - Removing all keys, since we haven't received a new one in %d seconds",
                       String(), int((RejectAfterTime * 3).Seconds()));
  ZeroAndFlushAll();
  if (deleteOnIdle) {
    device->log.Verbosef("%s - Removing idle lazy peer", String());
    // Removal stops this timer synchronously, so it must not run inside its expiry function.
    Device* d = device;
    NoisePublicKey key = PublicKey();
    d->tasks_.Add(1);
    base::SharedPool().Submit([d, key] {
      d->RemovePeer(key);
      d->tasks_.Done();
    });
  }
}

void Peer::expiredPersistentKeepalive() {
  if (persistentKeepaliveInterval.load() != 0) SendKeepalive();
}

void Peer::timersDataSent() {
  if (timersActive() && !newHandshake_->IsPending()) {
    newHandshake_->Mod(KeepaliveTimeout + RekeyTimeout + Jitter());
  }
}

void Peer::timersDataReceived() {
  if (!timersActive()) return;
  if (!sendKeepalive_->IsPending()) {
    sendKeepalive_->Mod(KeepaliveTimeout);
  } else {
    needAnotherKeepalive_.store(true);
  }
}

void Peer::timersAnyAuthenticatedPacketSent() {
  if (timersActive()) sendKeepalive_->Del();
}

void Peer::timersAnyAuthenticatedPacketReceived() {
  if (timersActive()) newHandshake_->Del();
}

void Peer::timersHandshakeInitiated() {
  if (timersActive()) retransmitHandshake_->Mod(RekeyTimeout + Jitter());
  noteSessionHandshakeStarted();
}

void Peer::timersHandshakeComplete() {
  if (timersActive()) retransmitHandshake_->Del();
  handshakeAttempts.store(0);
  sentLastMinuteHandshake_.store(false);
  lastHandshakeNano.store(device->clock().Now().UnixNano());
}

void Peer::timersSessionDerived() {
  if (!timersActive()) {
    noteSessionState(PeerSessionState::Established);
    return;
  }
  {
    std::lock_guard sl(sessionMu_);
    sessionExpires_ = device->clock().Now().Add(RejectAfterTime);
    noteSessionStateLocked(PeerSessionState::Established);
  }
  sessionExpired_->Mod(RejectAfterTime);
  zeroKeyMaterial_->Mod(RejectAfterTime * 3);
}

void Peer::timersAnyAuthenticatedPacketTraversal() {
  uint32_t k = persistentKeepaliveInterval.load();
  if (k != 0 && timersActive()) persistentKeepalive_->Mod(base::Second * k);
}

}  // namespace wireguard::device
