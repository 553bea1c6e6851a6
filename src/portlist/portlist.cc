/*
 * Turns netstat tables into a port list and reports it only when it changed. Poller creates its
 * lister on the first poll, hands it a scratch list to fill and compares the result with the last
 * list it reported. The lister keeps a map of known listeners between calls, so a module name is
 * looked up when a listener first appears and dropped when it disappears.
 */
#include "portlist/portlist.h"

#include <algorithm>

#include "base/format.h"
#include "envknob/envknob.h"

namespace portlist {
namespace {

const envknob::Knob<bool> kDisablePortlist = envknob::RegisterBool("LK_DEBUG_DISABLE_PORTLIST");

// Pid is left out, so a service that restarts under a new process id with the same name is no
// change.
bool SameList(const List& a, const List& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].Port != b[i].Port || a[i].Proto != b[i].Proto || a[i].Process != b[i].Process) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Duration PollInterval() { return 5 * base::Second; }

std::string List::String() const {
  std::string s;
  for (const Port& p : *this) s += base::Sprintf("%-3s %5d %q\n", p.Proto, p.Port, p.Process);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void SortAndDedup(List& l) {
  std::sort(l.begin(), l.end(), [](const Port& a, const Port& b) {
    if (a.Port != b.Port) return a.Port < b.Port;
    if (a.Proto != b.Proto) return a.Proto < b.Proto;
    return a.Process < b.Process;
  });
  std::string lastProto;
  uint16_t lastPort = 0;
  size_t out = 0;
  for (size_t i = 0; i < l.size(); i++) {
    if (l[i].Proto == lastProto && l[i].Port == lastPort) continue;
    // Copied before the move below, which would leave l[i].Proto unspecified for the next
    // comparison.
    lastProto = l[i].Proto;
    lastPort = l[i].Port;
    if (out != i) l[out] = std::move(l[i]);
    out++;
  }
  l.resize(out);
}

windowsImpl::windowsImpl(bool includeLocalhost, TableFunc get)
    : get_(std::move(get)), includeLocalhost_(includeLocalhost) {}

base::Result<List> windowsImpl::AppendListeningPorts(List l) {
  auto table = get_();
  if (!table) return base::Unexpected(table.error());
  // Entries not seen in this table keep the false mark and are erased below. This runs after the
  // error check, so a failed read forgets no names.
  for (auto& [key, k] : known_) k.keep = false;
  for (const net::netstat::Entry& e : table->Entries) {
    if (e.State != "LISTEN") continue;
    if (!includeLocalhost_ && !e.Local.Addr().IsUnspecified()) continue;
    auto key = std::make_tuple(std::string("tcp"), e.Local.Port(), e.Pid);
    if (auto it = known_.find(key); it != known_.end()) {
      it->second.keep = true;
      continue;
    }
    auto name = e.OSMetadata.GetModule();
    // A failed name lookup is stored as an empty name and not retried while the listener stays.
    known_[key] = Known{Port{"tcp", e.Local.Port(), name ? *name : std::string(), e.Pid}, true};
  }
  for (auto it = known_.begin(); it != known_.end();) {
    if (it->second.keep) {
      l.push_back(it->second.port);
      ++it;
    } else {
      it = known_.erase(it);
    }
  }
  SortAndDedup(l);
  return l;
}

base::Result<std::optional<List>> Poller::Poll() {
  if (!initDone_) {
    initDone_ = true;
    if (kDisablePortlist()) {
      initErr_ = base::NewError("portlist disabled by envknob");
    } else {
      os_ = get_ ? std::make_unique<windowsImpl>(IncludeLocalhost, get_)
                 : std::make_unique<windowsImpl>(IncludeLocalhost);
    }
  }
  if (initErr_) return base::Unexpected(base::Errorf("error initializing poller: %w", initErr_));
  scratch_.clear();
  auto l = os_->AppendListeningPorts(std::move(scratch_));
  if (!l) {
    // scratch_ was moved from, so it is given a known empty state again.
    scratch_ = List();
    return base::Unexpected(l.error());
  }
  scratch_ = std::move(*l);
  if (SameList(scratch_, prev_)) return std::optional<List>();
  prev_ = scratch_;
  return std::optional<List>(prev_);
}

base::Error Poller::Close() {
  if (initErr_) return initErr_;
  if (os_) return os_->Close();
  return base::Error();
}

}  // namespace portlist
