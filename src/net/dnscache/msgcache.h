// A cache of whole DNS responses keyed by their question, answering a repeated question locally
// with the time to live that remains.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/io/io.h"
#include "base/time.h"
#include "net/dns/dnsmessage/dnsmessage.h"

namespace net::dnscache {

// Caches DNS responses. Safe for concurrent use; the default value is ready.
class MessageCache {
 public:
  // The current time; null means the wall clock. Set before first use.
  std::function<base::Time()> Clock;

  // On a hit, writes one response to the query to w (in one Write) and returns w's error;
  // otherwise "cache miss".
  base::Error ReplyFromCache(base::io::Writer& w, std::string_view query);
  // Stores response as the answer to query.
  base::Error AddCacheEntry(std::string_view query, std::string_view response);
  // Empties the cache.
  void Flush();
  // Sets the entry limit (0: 500). Tests only.
  void SetMaxCacheSizeForTest(int n);
  // The number of entries.
  size_t Len();

 private:
  struct Key {
    std::string Name;  // lower-cased question name, trailing dot
    uint16_t Type = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string_view>()(k.Name) * 31 + k.Type;
    }
  };
  struct Resource {
    net::dns::dnsmessage::Name Name;
    uint16_t Type = 0;
    std::string Data;  // uncompressed: names inside the data written out in full
  };
  struct Value {
    base::Time Expires;
    std::vector<Resource> Answers;
  };
  using Entry = std::pair<Key, std::shared_ptr<const Value>>;

  base::Time Now() const;
  size_t LimitLocked() const;

  std::mutex mu_;         // guards lru_, index_ and cacheSizeSet_
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
  int cacheSizeSet_ = 0;
};

// The error of a query the cache cannot answer.
extern const base::Error& ErrCacheMiss;

}  // namespace net::dnscache
