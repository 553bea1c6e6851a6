#include "net/dnscache/msgcache.h"

#include "base/format.h"
#include "net/dnscache/dnsmsg.h"

namespace net::dnscache {

const base::Error ErrCacheMiss = base::NewError("cache miss");

namespace {

const base::Error ErrNotCacheable = base::NewError("question not cacheable");

// The question of a cacheable query: its lower-cased name and type, and the query's ID.
bool KeyOf(std::string_view query, std::string& name, uint16_t& type, uint16_t& id) {
  if (query.size() < 12) return false;
  dnsmsg::Parser p(query);
  auto h = p.Start();
  if (!h || h->OpCode() != 0 || h->Response() || h->Truncated() || h->QDCount != 1 ||
      h->ANCount != 0 || h->NSCount != 0) {
    return false;
  }
  dnsmsg::Question q;
  q.Name.swap(name);  // reuses the caller's buffer
  base::Error err = p.NextQuestion(q);
  name.swap(q.Name);
  if (err || q.Class != dnsmsg::kClassIN) return false;
  dnsmsg::LowerASCII(name);
  type = q.Type;
  id = h->ID;
  return true;
}

}  // namespace

base::Time MessageCache::Now() const { return Clock ? Clock() : base::Now(); }

size_t MessageCache::LimitLocked() const { return cacheSizeSet_ > 0 ? cacheSizeSet_ : 500; }

base::Error MessageCache::AddCacheEntry(std::string_view query, std::string_view response) {
  Key key;
  uint16_t id;
  if (!KeyOf(query, key.Name, key.Type, id)) return ErrNotCacheable;
  dnsmsg::Parser p(response);
  auto h = p.Start();
  if (!h) return base::Errorf("reading header in response: %w", h.error());
  if (h->ID != id) return base::NewError("response ID doesn't match query ID");
  dnsmsg::Question q;
  if (base::Error e = p.NextQuestion(q)) {
    return base::Errorf("reading 1st question in response: %w", e);
  }
  dnsmsg::Question q2;
  if (base::Error e = p.NextQuestion(q2); !e) {
    return base::NewError("unexpected 2nd question in response");
  } else if (!base::Is(e, dnsmsg::ErrSectionDone)) {
    return base::Errorf("after reading 1st question in response: %w", e);
  }
  dnsmsg::LowerASCII(q.Name);
  if (q.Name != key.Name) {
    return base::Errorf("response question name %q != question name %q", q.Name, key.Name);
  }
  base::Time now = Now();
  Value v;
  dnsmsg::ResourceHeader rh;
  for (;;) {
    base::Error e = p.NextAnswerHeader(rh);
    if (base::Is(e, dnsmsg::ErrSectionDone)) break;
    if (e) return base::Errorf("reading answer: %w", e);
    auto body = p.ResourceBody();
    if (!body) return base::Errorf("reading resource: %w", body.error());
    if (rh.Class != dnsmsg::kClassIN) continue;
    base::Time exp = now.Add(base::Second * static_cast<int64_t>(rh.TTL));
    if (v.Expires.IsZero() || exp.Before(v.Expires)) v.Expires = exp;
    v.Answers.push_back({std::move(rh.Name), rh.Type, std::string(*body)});
  }

  std::lock_guard lk(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.emplace_front(key, std::make_shared<const Value>(std::move(v)));
  index_.emplace(std::move(key), lru_.begin());
  while (lru_.size() > LimitLocked()) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return nullptr;
}

base::Error MessageCache::ReplyFromCache(base::io::Writer& w, std::string_view query) {
  thread_local std::string name;
  Key key;
  uint16_t id;
  if (!KeyOf(query, name, key.Type, id)) return ErrCacheMiss;
  key.Name.swap(name);
  base::Time now = Now();
  std::shared_ptr<const Value> v;
  {
    std::lock_guard lk(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      if (now.After(it->second->second->Expires)) {
        lru_.erase(it->second);
        index_.erase(it);
      } else {
        lru_.splice(lru_.begin(), lru_, it->second);
        v = it->second->second;
      }
    }
  }
  name.swap(key.Name);  // the key's buffer serves the next call on this thread
  if (!v) return ErrCacheMiss;
  int64_t ttl = static_cast<int64_t>(v->Expires.Sub(now).Seconds());
  if (v->Answers.size() > 0xFFFF) return ErrCacheMiss;

  thread_local std::string out;
  out.clear();
  dnsmsg::Builder b(out);
  b.StartHeader(dnsmsg::Header{.ID = id,
                               .Flags = 0x8000,
                               .QDCount = 1,
                               .ANCount = static_cast<uint16_t>(v->Answers.size())});
  if (b.AddQuestion(name, key.Type, dnsmsg::kClassIN)) return ErrCacheMiss;
  for (const Resource& r : v->Answers) {
    if (b.AddResource(r.Name, r.Type, dnsmsg::kClassIN, static_cast<uint32_t>(ttl), r.Data)) {
      return ErrCacheMiss;
    }
  }
  base::io::IoResult r =
      w.Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  return r.err;
}

void MessageCache::Flush() {
  std::lock_guard lk(mu_);
  lru_.clear();
  index_.clear();
}

void MessageCache::SetMaxCacheSizeForTest(int n) {
  std::lock_guard lk(mu_);
  cacheSizeSet_ = n;
}

size_t MessageCache::Len() {
  std::lock_guard lk(mu_);
  return lru_.size();
}

}  // namespace net::dnscache
