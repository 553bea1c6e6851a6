/*
 * Counts open connections per client key and in total, and turns away those beyond a bound.
 * LimitListener::Accept derives a key and passes the connection to Admit, which takes a slot
 * through Acquire and returns a wrapper whose destructor calls Release. The counts, client entries
 * and report flags share one mutex. Each successful Acquire needs one Release with the same key.
 */
#include "base/net/limit_listener.h"

#include "base/net/forwarding_conn.h"
#include "base/net/net.h"

namespace base::net {

// An admitted connection: its slot goes back to the limiter with it. Its socket is the inner
// connection's, whose bytes it leaves alone.
class ConnLimiter::limitedConn final : public ForwardingConn<>, public SysConn {
 public:
  limitedConn(std::unique_ptr<Conn> c, std::shared_ptr<ConnLimiter> l, std::string client)
      : ForwardingConn(std::move(c)), l_(std::move(l)), client_(std::move(client)) {}
  // The inner connection is closed before the slot is released, so a newcomer cannot take the slot
  // while this one is still open. Calling Close alone keeps the slot.
  ~limitedConn() override {
    (void)c_->Close();
    l_->Release(client_);
  }
  Error Control(const std::function<void(int fd)>& f) override {
    if (auto* sc = dynamic_cast<SysConn*>(c_.get())) return sc->Control(f);
    return NewError("control: not a socket");
  }

 private:
  std::shared_ptr<ConnLimiter> l_;
  std::string client_;
};

ConnLimiter::ConnLimiter(Limits l, RefuseFunc onRefuse)
    : limits_(l), onRefuse_(std::move(onRefuse)) {}

bool ConnLimiter::Acquire(std::string_view client) {
  bool report = false, total = false;
  {
    std::lock_guard lk(mu_);
    auto it = clients_.find(client);
    const int open = it == clients_.end() ? 0 : it->second.open;
    total = limits_.Total > 0 && total_ >= limits_.Total;
    const bool own = limits_.PerClient > 0 && open >= limits_.PerClient;
    if (!total && !own) {
      if (it == clients_.end()) it = clients_.emplace(std::string(client), entry{}).first;
      it->second.open++;
      total_++;
      return true;
    }
    if (total) {
      report = !totalLogged_;
      totalLogged_ = true;
    } else {
      // Reaching here means open >= PerClient >= 1, so the client has an entry and the iterator is
      // valid.
      report = !it->second.logged;
      it->second.logged = true;
    }
  }
  // Runs after mu_ is unlocked, so the callback may call Held or Total without deadlocking.
  if (report && onRefuse_) onRefuse_(client, total);
  return false;
}

void ConnLimiter::Release(std::string_view client) {
  std::lock_guard lk(mu_);
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  total_--;
  // With Total 3, dropping from 3 to 2 rearms the report for the next time the total fills.
  if (limits_.Total > 0 && total_ < limits_.Total) totalLogged_ = false;
  // Erasing the entry also drops its logged flag, so a returning client can be reported again.
  if (--it->second.open <= 0) clients_.erase(it);
}

std::unique_ptr<Conn> ConnLimiter::Admit(std::unique_ptr<Conn> c, std::string_view client) {
  std::string key(client);
  if (!Acquire(key)) {
    (void)c->Close();
    return nullptr;
  }
  return std::make_unique<limitedConn>(std::move(c), shared_from_this(), std::move(key));
}

int ConnLimiter::Held(std::string_view client) const {
  std::lock_guard lk(mu_);
  auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second.open;
}

int ConnLimiter::Total() const {
  std::lock_guard lk(mu_);
  return total_;
}

std::string RemoteHostKey(const Conn& c) {
  const Addr a = c.RemoteAddr();
  if (a.IsIP()) return a.IP.Addr().Unmap().WithZone("").String();
  return a.Name;
}

LimitListener::LimitListener(std::unique_ptr<Listener> ln, std::shared_ptr<ConnLimiter> limits,
                             KeyFunc key)
    : ln_(std::move(ln)), limits_(std::move(limits)), key_(std::move(key)) {}

Result<std::unique_ptr<Conn>> LimitListener::Accept() {
  for (;;) {
    auto c = ln_->Accept();
    if (!c) return c;
    // The key is computed before the connection is moved into Admit. A null result means it was
    // refused and closed, so the loop waits for the next one.
    const std::string key = key_(**c);
    if (auto admitted = limits_->Admit(std::move(*c), key)) return admitted;
  }
}

}  // namespace base::net
