/*
 * Merges similar rejections into counted records, with one bounded buffer per direction. In each
 * buffer a list holds the records in order of last update and a hash map finds them by key; Note
 * changes both together under the mutex, and Snapshot copies the list under the same mutex.
 */
#include "net/connreject/connreject.h"

#include <mutex>

namespace net::connreject {

size_t Aggregator::KeyHash::operator()(const AggKey& k) const {
  size_t h = std::hash<std::string>{}(k.dir);
  h = h * 31 + k.proto;
  h ^= std::hash<base::netip::Addr>{}(k.addr) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<std::string>{}(k.reason) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

Aggregator::Aggregator(int max, std::function<base::Time()> now)
    : max_(max), now_(std::move(now)) {}

void Aggregator::Note(Event e) {
  if (!Enabled() || max_ <= 0) return;
  DirBuf* b;
  bool incoming;
  if (e.Direction == kIncoming) {
    b = &incoming_;
    incoming = true;
  } else if (e.Direction == kOutgoing) {
    b = &outgoing_;
    incoming = false;
  } else {
    return;
  }
  if (e.Last.IsZero()) e.Last = now_();
  if (e.First.IsZero()) e.First = e.Last;
  if (e.Count == 0) e.Count = 1;
  // The peer is the remote side: the source of incoming, the destination of outgoing.
  AggKey k{e.Direction, e.Proto, incoming ? e.Src.Addr() : e.Dst.Addr(), e.Reason};

  std::lock_guard lk(mu_);
  if (auto it = b->m.find(k); it != b->m.end()) {
    Event& r = it->second->e;
    // First stays as it was; the other details follow the latest event.
    r.Last = e.Last;
    r.Count += e.Count;  // wraps at 2^32
    r.Src = e.Src;
    r.Dst = e.Dst;
    r.Source = std::move(e.Source);
    r.MaybeBroken = e.MaybeBroken;
    // splice moves the node without invalidating the iterator held in the map.
    b->order.splice(b->order.end(), b->order, it->second);
    return;
  }
  // The list comes first because the map stores an iterator to the new entry.
  b->order.push_back(Entry{k, std::move(e)});
  b->m.emplace(std::move(k), std::prev(b->order.end()));
  while (b->order.size() > size_t(max_)) {
    // Erase from the map first: the key is read from the entry that pop_front destroys.
    b->m.erase(b->order.front().k);
    b->order.pop_front();
  }
}

std::vector<Event> Aggregator::Snapshot(const DirBuf& b) const {
  std::lock_guard lk(mu_);
  std::vector<Event> out;
  out.reserve(b.order.size());
  for (const Entry& en : b.order) out.push_back(en.e);
  return out;
}

std::vector<Event> Aggregator::Outgoing() const { return Snapshot(outgoing_); }
std::vector<Event> Aggregator::Incoming() const { return Snapshot(incoming_); }

DebugRejectsResponse BuildResponse(const Aggregator& a) {
  DebugRejectsResponse r;
  r.Enabled = a.Enabled();
  r.Outgoing = a.Outgoing();
  r.Incoming = a.Incoming();
  return r;
}

}  // namespace net::connreject
