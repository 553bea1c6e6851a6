/*
 * Runs a peer's one-shot protocol timers and decides which traffic and handshake events arm or
 * cancel them. Event hooks on the peer call Mod or Del; when a deadline passes, the clock's
 * callback reaches fire, which runs the matching expiry function. Each timer keeps its pending
 * flag under one lock and holds a second across its expiry function, which lets DelSync wait for a
 * run in progress. timersInit must come before any arming, and timersStop cancels all six timers.
 */
#include <mutex>
#include <shared_mutex>

#include "base/crypto/random.h"
#include "base/workerpool.h"
#include "wireguard/device/device.h"

namespace wireguard::device {

void Timer::Init(base::Clock* clock, std::weak_ptr<Peer> peer, Timer Peer::*self, Expiry expired) {
  clock_ = clock;
  peer_ = std::move(peer);
  self_ = self;
  expired_ = expired;
}

// The modifying lock is released before the expiry function runs, so that function may call Mod or
// Del on its own timer. Clearing the flag first keeps such a re-arm from being wiped afterwards.
void Timer::fire(Peer& p) {
  std::lock_guard run(runningLock_);
  {
    std::unique_lock mod(modifyingLock_);
    if (!isPending_) return;
    isPending_ = false;
  }
  (p.*expired_)();
}

void Timer::Mod(base::Duration d) {
  std::unique_lock mod(modifyingLock_);
  isPending_ = true;
  // The platform timer is made on first use: most of a peer's timers are never armed, and
  // each one made costs the clock's shared timer queue.
  if (!made_) {
    // The callback finds the timer through the peer it has locked, so the timer, a member of that
    // peer, stays alive until fire returns.
    timer_ = clock_->AfterFunc(d, [peer = peer_, self = self_] {
      if (auto p = peer.lock()) ((*p).*self).fire(*p);
    });
    made_ = true;
  } else {
    timer_.Reset(d);
  }
}

void Timer::Del() {
  std::unique_lock mod(modifyingLock_);
  // A platform timer that is still queued while nothing is pending only finds isPending_ false
  // when it fires, so it needs no stopping.
  if (!isPending_) return;
  isPending_ = false;
  timer_.Stop();
}

// The second Del cancels a re-arm made by the expiry function just waited for. Calling this from
// the timer's own expiry function would deadlock on the running lock.
void Timer::DelSync() {
  Del();
  runningLock_.Lock();
  runningLock_.Unlock();
  Del();
}

bool Timer::IsPending() {
  std::shared_lock mod(modifyingLock_);
  return isPending_;
}

// Yields 0 to 333 ms: bytes 3 and 232 make 1000, and 1000 % 334 gives 332 ms.
base::Duration Peer::Jitter() {
  uint8_t b[2];
  base::crypto::RandomBytes(b);
  return base::Millisecond * ((uint32_t(b[0]) << 8 | b[1]) % 334);
}

bool Peer::timersActive() { return isRunning_.load() && device->isUp(); }

// The peer must already be owned by a shared_ptr, or the weak pointer is empty and no expiry ever
// runs.
void Peer::timersInit() {
  base::Clock* c = &device->clock();
  // Expiry functions hold the peer only weakly: a removed peer's pending timers do nothing.
  std::weak_ptr<Peer> weak = weak_from_this();
  retransmitHandshake_.Init(c, weak, &Peer::retransmitHandshake_,
                            &Peer::expiredRetransmitHandshake);
  sendKeepalive_.Init(c, weak, &Peer::sendKeepalive_, &Peer::expiredSendKeepalive);
  newHandshake_.Init(c, weak, &Peer::newHandshake_, &Peer::expiredNewHandshake);
  sessionExpired_.Init(c, weak, &Peer::sessionExpired_, &Peer::expiredSession);
  zeroKeyMaterial_.Init(c, weak, &Peer::zeroKeyMaterial_, &Peer::expiredZeroKeyMaterial);
  persistentKeepalive_.Init(c, weak, &Peer::persistentKeepalive_,
                            &Peer::expiredPersistentKeepalive);
  handshakeAttempts.store(0);
  sentLastMinuteHandshake_.store(false);
  needAnotherKeepalive_.store(false);
}

// The caller must not hold sessionMu_, which expiredSession takes while this may be waiting for
// it.
void Peer::timersStop() {
  retransmitHandshake_.DelSync();
  sendKeepalive_.DelSync();
  newHandshake_.DelSync();
  sessionExpired_.DelSync();
  zeroKeyMaterial_.DelSync();
  persistentKeepalive_.DelSync();
}

void Peer::expiredRetransmitHandshake() {
  // With a limit of 2, counts 0, 1 and 2 each retry and 3 gives up: three retries plus the first
  // attempt, hence the limit + 2 logged.
  if (handshakeAttempts.load() > MaxTimerHandshakes) {
    device->log.Verbosef("%s - Handshake did not complete after %d attempts, giving up", String(),
                         MaxTimerHandshakes + 2);
    if (timersActive()) sendKeepalive_.Del();
    FlushStagedPackets();
    // A key wipe already pending keeps its earlier deadline.
    if (timersActive() && !zeroKeyMaterial_.IsPending()) zeroKeyMaterial_.Mod(RejectAfterTime * 3);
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
  if (needAnotherKeepalive_.exchange(false) && timersActive()) sendKeepalive_.Mod(KeepaliveTimeout);
}

void Peer::expiredNewHandshake() {
  device->log.Verbosef("%s - Retrying handshake because we stopped hearing back after %d seconds",
                       String(), int((KeepaliveTimeout + RekeyTimeout).Seconds()));
  markEndpointSrcForClearing();
  SendHandshakeInitiation(false);
}

void Peer::expiredSession() {
  std::lock_guard sl(sessionMu_);
  // The deadline is checked again because a new session may have moved it while this expiry waited
  // for the lock.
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
    // Counted before submission, so the task is never outstanding uncounted.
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

// Further sends leave a pending deadline alone, so it runs from the first unanswered one.
void Peer::timersDataSent() {
  if (timersActive() && !newHandshake_.IsPending()) {
    newHandshake_.Mod(KeepaliveTimeout + RekeyTimeout + Jitter());
  }
}

void Peer::timersDataReceived() {
  if (!timersActive()) return;
  if (!sendKeepalive_.IsPending()) {
    sendKeepalive_.Mod(KeepaliveTimeout);
  } else {
    // Remembered so that expiredSendKeepalive arms one more round.
    needAnotherKeepalive_.store(true);
  }
}

void Peer::timersAnyAuthenticatedPacketSent() {
  if (timersActive()) sendKeepalive_.Del();
}

void Peer::timersAnyAuthenticatedPacketReceived() {
  if (timersActive()) newHandshake_.Del();
}

void Peer::timersHandshakeInitiated() {
  if (timersActive()) retransmitHandshake_.Mod(RekeyTimeout + Jitter());
  noteSessionHandshakeStarted();
}

void Peer::timersHandshakeComplete() {
  if (timersActive()) retransmitHandshake_.Del();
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
  // Armed only after the deadline is stored; armed earlier, it could fire just before that
  // deadline and expiredSession would ignore it.
  sessionExpired_.Mod(RejectAfterTime);
  zeroKeyMaterial_.Mod(RejectAfterTime * 3);
}

void Peer::timersAnyAuthenticatedPacketTraversal() {
  uint32_t k = persistentKeepaliveInterval.load();
  if (k != 0 && timersActive()) persistentKeepalive_.Mod(base::Second * k);
}

}  // namespace wireguard::device
