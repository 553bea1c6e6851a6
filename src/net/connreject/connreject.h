// Rejected-connection accounting: a bounded record of connections refused in either direction,
// similar rejections merged into one record with a count. The packet path reports through a
// callback; the debug routes read the two snapshots.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/netip/netip.h"
#include "base/reflect.h"
#include "base/sync.h"
#include "base/time.h"

namespace net::connreject {

// "incoming" (a peer tried to reach this node) or "outgoing" (this node tried a peer).
using Direction = std::string;
// Why and where a rejection was seen; the packet path chooses the values.
using Reason = std::string;
using Source = std::string;

inline constexpr std::string_view kIncoming = "incoming";
inline constexpr std::string_view kOutgoing = "outgoing";

// One rejection, or several merged ones.
struct Event {
  base::Time First;  // when the first merged rejection was seen
  base::Time Last;   // when the latest was seen
  uint32_t Count = 0;
  connreject::Direction Direction;
  uint8_t Proto = 0;  // IP protocol number
  base::netip::AddrPort Src;
  base::netip::AddrPort Dst;
  connreject::Reason Reason;
  connreject::Source Source;
  bool MaybeBroken = false;
  LK_RECORD(Event, LK_FIELD(First), LK_FIELD(Last), LK_FIELD(Count), LK_FIELD(Direction),
            LK_FIELD(Proto), LK_FIELD(Src), LK_FIELD(Dst), LK_FIELD(Reason), LK_FIELD(Source),
            LK_FIELD(MaybeBroken));
};

// The callback the TUN wrapper and the engine call for each rejection; empty for none.
using Callback = std::function<void(const Event&)>;

// Implemented by the TUN wrapper and the userspace engine, which hold the callback atomically.
class ConnRejectCallbacker {
 public:
  virtual ~ConnRejectCallbacker() = default;
  virtual void SetConnRejectCallback(Callback cb) = 0;
};

// Keeps the max most recently updated records per direction. Safe for concurrent use.
class Aggregator {
 public:
  // An aggregator keeping max records per direction, disabled. now gives the time stamped on
  // events that carry none.
  explicit Aggregator(int max, std::function<base::Time()> now = base::Now);

  bool Enabled() const { return enabled_.load(std::memory_order_acquire); }
  // Sets the flag and returns the previous value.
  bool SetEnabled(bool on) { return enabled_.exchange(on, std::memory_order_acq_rel); }
  // Records e; dropped while disabled or when its direction is neither incoming nor outgoing.
  void Note(Event e);
  // Copies of the records, least recently updated first.
  std::vector<Event> Outgoing() const;
  std::vector<Event> Incoming() const;

 private:
  struct AggKey {
    Direction dir;
    uint8_t proto;
    base::netip::Addr addr;
    connreject::Reason reason;
    bool operator==(const AggKey&) const = default;
  };
  struct KeyHash {
    size_t operator()(const AggKey& k) const;
  };
  struct Entry {
    AggKey k;
    Event e;
  };
  struct DirBuf {
    std::unordered_map<AggKey, std::list<Entry>::iterator, KeyHash> m;
    std::list<Entry> order;  // least recently updated at the front
  };
  std::vector<Event> Snapshot(const DirBuf& b) const;

  const int max_;
  std::function<base::Time()> now_;
  std::atomic<bool> enabled_{false};
  mutable base::Mutex mu_;  // guards outgoing_ and incoming_
  DirBuf outgoing_;
  DirBuf incoming_;
};

// The reply of the debug-rejects routes; the lists are always present.
struct DebugRejectsResponse {
  bool Enabled = false;
  std::vector<Event> Outgoing;
  std::vector<Event> Incoming;
  LK_RECORD(DebugRejectsResponse, LK_FIELD(Enabled), LK_FIELD(Outgoing), LK_FIELD(Incoming));
};

// The aggregator's flag and its two snapshots, taken one after the other.
DebugRejectsResponse BuildResponse(const Aggregator& a);

}  // namespace net::connreject
