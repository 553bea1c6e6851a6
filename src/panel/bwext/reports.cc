// The SSH section and the traffic totals of the Panel reports, and the Panel's SSH switch.
#include <algorithm>
#include <set>
#include <utility>

#include "base/time.h"
#include "panel/bwext/bwext.h"
#include "util/clientmetric/clientmetric.h"

namespace panel::bwext {
namespace {

constexpr size_t kMaxEnded = 200;

}  // namespace

syncs::AtomicValue<std::function<void(SSHSessionCallback)>> sshSessionHook;

void sshSessions::event(const std::string& id, const base::netip::AddrPort& client,
                        const std::string& sshUser, const std::string& localUser, bool ended) {
  base::Time now = base::Time::Unix(base::Now().Unix(), 0);
  {
    std::lock_guard l(mu_);
    if (!ended) {
      if (!open_) open_.emplace();
      bwconfig::SSHSession s;
      s.id = id;
      s.peer_address = client.Addr().Unmap().String();
      s.ssh_user = sshUser;
      s.local_user = localUser;
      s.started_at = now;
      (*open_)[id] = std::move(s);
    } else {
      if (!open_) return;
      auto it = open_->find(id);
      if (it == open_->end()) return;
      bwconfig::SSHSession s = std::move(it->second);
      open_->erase(it);
      s.ended_at = now;
      ended_.push_back(std::move(s));
      if (ended_.size() > kMaxEnded) ended_.erase(ended_.begin(), ended_.end() - kMaxEnded);
    }
  }
  Extension* e = e_;
  e->spawn([e] { e->reportNow(); });
}

void sshSessions::reset() {
  std::lock_guard l(mu_);
  open_.reset();
  ended_.clear();
}

void sshSessions::configure(const std::optional<bwconfig::SSHConfig>& cfg) {
  if (!cfg) return;
  if (sshSessionHook.Load()) {
    Node* node = e_->node_.get();
    if (node == nullptr) return;
    std::optional<bool> running = node->RunSSH();
    if (!running || *running == cfg->enabled) return;
    if (base::Error err = node->SetRunSSH(cfg->enabled)) {
      e_->logf_("turning SSH %s: %v", cfg->enabled ? "on" : "off", err);
    }
    return;
  }
  bool warn = false;
  {
    std::lock_guard l(mu_);
    if (cfg->enabled && !warned_) warn = warned_ = true;
  }
  if (warn) e_->logf_("the Panel turned SSH on, but this engine has no SSH server");
}

std::pair<std::optional<bwconfig::SSHReport>, std::function<void()>> sshSessions::report() {
  if (!sshSessionHook.Load()) return {std::nullopt, nullptr};
  bwconfig::SSHReport r;
  if (e_->node_ != nullptr) r.running = e_->node_->RunSSH().value_or(false);
  auto reported = std::make_shared<std::set<std::string>>();
  {
    std::lock_guard l(mu_);
    if (open_) {
      for (const auto& [id, s] : *open_) r.sessions.push_back(s);
    }
    for (const bwconfig::SSHSession& s : ended_) {
      r.sessions.push_back(s);
      reported->insert(s.id);
    }
  }
  std::sort(r.sessions.begin(), r.sessions.end(), [](const auto& a, const auto& b) {
    if (a.started_at != b.started_at) return a.started_at.Before(b.started_at);
    return a.id < b.id;
  });
  return {std::move(r), [this, reported] {
            std::lock_guard l(mu_);
            std::erase_if(ended_, [&](const auto& s) { return reported->count(s.id) != 0; });
          }};
}

bwconfig::TrafficTotals trafficTotals() {
  constexpr std::string_view kSent = "magicsock_send_data_bytes_";
  constexpr std::string_view kRecv = "magicsock_recv_data_bytes_";
  bwconfig::TrafficTotals t;
  auto metrics = util::clientmetric::Metrics();
  if (!metrics) return t;
  for (const util::clientmetric::Metric* m : *metrics) {
    std::string_view name = m->Name();
    bool sent = name.starts_with(kSent);
    if (!sent && !name.starts_with(kRecv)) continue;
    std::string_view rest = name.substr(kSent.size());  // both prefixes are as long
    bool direct = rest == "ipv4" || rest == "ipv6";
    bool relayed = rest == "varu" || rest.starts_with("peer_relay");
    if (!direct && !relayed) continue;
    int64_t v = m->Value();
    int64_t& slot = direct ? (sent ? t.DirectTx : t.DirectRx) : (sent ? t.RelayedTx : t.RelayedRx);
    slot += v;
  }
  return t;
}

bwconfig::TrafficTotals Applier::TrafficTotals() { return trafficTotals(); }

std::pair<std::optional<bwconfig::SSHReport>, std::function<void()>> Applier::SSHReport() {
  return e_->ssh_.report();
}

}  // namespace panel::bwext
