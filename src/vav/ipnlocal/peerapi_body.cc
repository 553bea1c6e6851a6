// The peer API's bound on request bodies that stop coming: a peer that trickles a body, or
// goes away in the middle of one, must not hold a connection, its thread and whatever its
// handler does for it (a proxied request, a file being written) for as long as it likes.
#include <mutex>

#include "base/clock.h"
#include "base/format.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/ipnlocal/peerapi.h"

namespace ipnlocal {

namespace {

// What a body's reads and its timer share.
struct bodyWatch {
  std::mutex mu;
  bool reading = false;  // a read is waiting, guarded by mu
  base::Time deadline;   // when that read has waited too long, guarded by mu
  bool pending = false;  // the timer is armed, guarded by mu
  bool cut = false;      // the timer closed the connection, guarded by mu
  base::Timer timer;     // made by the first read
};

// A request body whose reads are timed against the bounds. A read that waits past what the
// body's pace allows closes the connection, which ends the read; any failed read cancels the
// request's context, so that what the handler does for the request ends with it.
//
// Each read moves the deadline, never earlier than the one the timer was armed for: the timer
// is armed only when none is pending, and a firing before the deadline arms it for the rest.
// A body that flows thus costs a lock per read and a timer now and then, not one per read.
class boundedBody final : public base::io::ReadCloser {
 public:
  boundedBody(std::unique_ptr<base::io::ReadCloser> body, const peerAPIBounds& bounds,
              std::weak_ptr<base::net::Conn> conn, base::CancelFunc cancel,
              types::logger::Logf logf, std::string peer)
      : body_(std::move(body)),
        bounds_(bounds),
        conn_(std::move(conn)),
        cancel_(std::move(cancel)),
        logf_(std::move(logf)),
        peer_(std::move(peer)) {}
  ~boundedBody() override { w_->timer.Stop(); }

  base::io::IoResult Read(std::span<uint8_t> p) override {
    const base::Time start = base::Now();
    arm(start, allowance());
    auto r = body_->Read(p);
    bool cut;
    {
      std::lock_guard lk(w_->mu);
      w_->reading = false;
      cut = w_->cut;
    }
    waited_ = waited_ + base::Now().Sub(start);
    bytes_ += int64_t(r.n);
    if (r.err && r.err != base::io::ErrEOF) {
      if (cut) r.err = base::Errorf("request body too slow: %w", r.err);
      cancel_();
    }
    return r;
  }
  base::Error Close() override {
    w_->timer.Stop();
    return body_->Close();
  }

 private:
  // How long the next read may wait: bodyIdle, or less once the waiting so far, with this
  // read's, would bring the pace under bodyMinRate past the grace.
  base::Duration allowance() const {
    base::Duration d = bounds_.bodyIdle;
    if (bounds_.bodyMinRate <= 0) return d;
    const double earned = double(bytes_) / double(bounds_.bodyMinRate);  // seconds of waiting
    if (earned > 1e6) return d;
    base::Duration total = base::Duration(int64_t(earned * 1e9));
    if (total < bounds_.bodyGrace) total = bounds_.bodyGrace;
    return std::min(d, total - waited_);
  }

  void arm(base::Time start, base::Duration d) {
    {
      std::lock_guard lk(w_->mu);
      w_->reading = true;
      w_->deadline = start.Add(d);
      if (w_->pending) return;
      w_->pending = true;
    }
    if (made_) {
      w_->timer.Reset(d);
      return;
    }
    made_ = true;
    std::weak_ptr<bodyWatch> weak = w_;
    w_->timer = base::RealClock().AfterFunc(d, [weak, conn = conn_, logf = logf_, peer = peer_] {
      auto w = weak.lock();
      if (!w) return;
      base::Duration rest;
      {
        std::lock_guard lk(w->mu);
        const base::Time now = base::Now();
        if (w->reading && now.Before(w->deadline)) {
          rest = w->deadline.Sub(now);
        } else {
          w->pending = false;
          if (!w->reading) return;
          w->cut = true;
        }
      }
      if (rest > base::Duration()) {
        w->timer.Reset(rest);
        return;
      }
      logf("peerapi: request body from %s too slow; closing the connection", peer);
      if (auto c = conn.lock()) (void)c->Close();
    });
  }

  std::unique_ptr<base::io::ReadCloser> body_;
  const peerAPIBounds bounds_;
  const std::weak_ptr<base::net::Conn> conn_;
  const base::CancelFunc cancel_;
  const types::logger::Logf logf_;
  const std::string peer_;
  const std::shared_ptr<bodyWatch> w_ = std::make_shared<bodyWatch>();
  bool made_ = false;      // w_->timer was made
  base::Duration waited_;  // what the reads so far have waited in all
  int64_t bytes_ = 0;      // what they brought
};

}  // namespace

void peerAPIHandler::boundBody(base::http::Request& r) const {
  if (!r.Body || r.ContentLength == 0) return;
  auto [ctx, cancel] = base::WithCancel(r.Context());
  r.Body = std::make_unique<boundedBody>(std::move(r.Body), ps->bounds, conn, std::move(cancel),
                                         ps->b.Logf(), remoteAddr.String());
  r = std::move(r).WithContext(std::move(ctx));
}

}  // namespace ipnlocal
