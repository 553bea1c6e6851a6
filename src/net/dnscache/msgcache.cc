/*
 * Answers repeated DNS queries from stored responses instead of asking a server again. Adding and
 * replying both pass the query through KeyOf, which yields the lower-cased name and the type that
 * form the key, plus the ID. Adding parses the response, rewrites each answer so that it can stand
 * outside its message, and stores them under one expiry time; replying builds a new message from
 * those parts. The list keeps the order of use and the index holds iterators into it, so both must
 * change together under mu_.
 */
#include "net/dnscache/msgcache.h"

#include "base/format.h"

namespace net::dnscache {

namespace dm = net::dns::dnsmessage;

const base::Error& ErrCacheMiss = base::Sentinel("cache miss");

namespace {

const base::Error& ErrNotCacheable = base::Sentinel("question not cacheable");

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads a 16-bit big-endian header field, so bytes 0x01 0x02 give 258. The inner casts keep a byte
// of 0x80 or more from being sign-extended. The caller must have checked that at + 1 lies inside
// msg.
uint16_t Count(std::string_view msg, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(msg[at]) << 8 |
                               static_cast<uint8_t>(msg[at + 1]));
}

void LowerASCII(std::string& name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

// The question of a cacheable query: its lower-cased name and type, and the query's ID.
bool KeyOf(std::string_view query, std::string& name, uint16_t& type, uint16_t& id) {
  if (query.size() < dm::kHeaderLen) return false;
  dm::Parser p;
  dm::Header h;
  // The counts are read straight from the header: offset 4 holds questions, 6 answers, 8 authority
  // records. The additional count at 10 is not tested, so a query carrying an EDNS record still
  // qualifies.
  if (p.Start(Bytes(query), h) || h.OpCode != 0 || h.Response || h.Truncated ||
      Count(query, 4) != 1 || Count(query, 6) != 0 || Count(query, 8) != 0) {
    return false;
  }
  dm::Question q;
  if (p.NextQuestion(q) || q.Class != dm::kClassINET) return false;
  name.clear();  // reuses the caller's buffer
  q.Name.AppendText(name);
  LowerASCII(name);
  type = q.Type;
  id = h.ID;
  return true;
}

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

void PutName(std::string& out, const dm::Name& n) {
  out.append(reinterpret_cast<const char*>(n.Wire().data()), n.Wire().size());
}

// The record's data with the names inside it written out in full, so that it reads the same in
// any other message; a compressed name would point into this one. Types whose data may hold a
// compressed name that the codec does not decode are refused.
base::Result<std::string> SelfContained(const dm::ResourceHeader& rh, const dm::ResourceBody& b) {
  std::string out;
  switch (rh.Type) {
    case dm::kTypeNS:
    case dm::kTypeCNAME:
    case dm::kTypePTR:
      PutName(out, b.Target);
      break;
    case dm::kTypeSOA:
      PutName(out, b.SOA.NS);
      PutName(out, b.SOA.MBox);
      for (uint32_t v : {b.SOA.Serial, b.SOA.Refresh, b.SOA.Retry, b.SOA.Expire, b.SOA.MinTTL}) {
        Put32(out, v);
      }
      break;
    case dm::kTypeSRV:
      Put16(out, b.SRV.Priority);
      Put16(out, b.SRV.Weight);
      Put16(out, b.SRV.Port);
      PutName(out, b.SRV.Target);
      break;
    // The error ends AddCacheEntry, so one MX answer of class IN keeps the whole response out
    // rather than leaving a reply with a record missing.
    case dm::kTypeMX:
      return base::Unexpected(base::Errorf("answer of type %d not cacheable", rh.Type));
    default:
      out.assign(reinterpret_cast<const char*>(b.Data.data()), b.Data.size());
  }
  return out;
}

}  // namespace

base::Time MessageCache::Now() const { return Clock ? Clock() : base::Now(); }

size_t MessageCache::LimitLocked() const { return cacheSizeSet_ > 0 ? cacheSizeSet_ : 500; }

// All parsing and checking is done before the lock is taken, so a refused response leaves the
// cache, including an older entry for the same question, as it was.
base::Error MessageCache::AddCacheEntry(std::string_view query, std::string_view response) {
  Key key;
  uint16_t id;
  if (!KeyOf(query, key.Name, key.Type, id)) return ErrNotCacheable;
  dm::Parser p;
  dm::Header h;
  if (base::Error e = p.Start(Bytes(response), h)) {
    return base::Errorf("reading header in response: %w", e);
  }
  if (h.ID != id) return base::NewError("response ID doesn't match query ID");
  dm::Question q;
  if (base::Error e = p.NextQuestion(q)) {
    return base::Errorf("reading 1st question in response: %w", e);
  }
  dm::Question q2;
  // Success here means that a second question exists; the one acceptable result is ErrSectionDone.
  if (base::Error e = p.NextQuestion(q2); !e) {
    return base::NewError("unexpected 2nd question in response");
  } else if (!base::Is(e, dm::ErrSectionDone)) {
    return base::Errorf("after reading 1st question in response: %w", e);
  }
  std::string qname;
  q.Name.AppendText(qname);
  LowerASCII(qname);
  if (qname != key.Name) {
    return base::Errorf("response question name %q != question name %q", qname, key.Name);
  }
  base::Time now = Now();
  Value v;
  dm::ResourceHeader rh;
  dm::ResourceBody body;
  for (;;) {
    base::Error e = p.NextResource(rh);
    if (base::Is(e, dm::ErrSectionDone) || (!e && p.RecordSection() != dm::Section::Answers)) break;
    if (e) return base::Errorf("reading answer: %w", e);
    if (base::Error be = p.Body(rh, body)) return base::Errorf("reading resource: %w", be);
    // The body has been read before this test, so the parser is already past the record when the
    // loop continues.
    if (rh.Class != dm::kClassINET) continue;
    auto data = SelfContained(rh, body);
    if (!data) return data.error();
    base::Time exp = now.Add(base::Second * static_cast<int64_t>(rh.TTL));
    // The entry expires with its shortest-lived answer: TTLs of 300 and 60 give now plus 60 s.
    // Without an IN answer Expires stays zero, and the first lookup then finds the entry expired
    // and drops it.
    if (v.Expires.IsZero() || exp.Before(v.Expires)) v.Expires = exp;
    v.Answers.push_back({rh.Name, rh.Type, std::move(*data)});
  }

  std::lock_guard lk(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.emplace_front(key, std::make_shared<const Value>(std::move(v)));
  index_.emplace(std::move(key), lru_.begin());
  while (lru_.size() > LimitLocked()) {
    // The index entry goes first because its key is read from the list node that pop_back
    // destroys.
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
  // Shared ownership lets the reply be built after the lock is released, even if another thread
  // evicts or replaces the entry meanwhile.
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
  // The fraction is dropped, so 49.5 s left is sent as 49. The value cannot be negative, because
  // an entry past Expires was refused above with the same now.
  int64_t ttl = static_cast<int64_t>(v->Expires.Sub(now).Seconds());
  if (v->Answers.size() > 0xFFFF) return ErrCacheMiss;

  auto qname = dm::Name::FromText(name);
  if (!qname) return ErrCacheMiss;
  thread_local std::string out;
  dm::Builder b(out, dm::Header{.ID = id, .Response = true}, false);
  (void)b.StartQuestions();
  (void)b.AddQuestion({*qname, key.Type, dm::kClassINET});
  (void)b.StartAnswers();
  for (const Resource& r : v->Answers) {
    (void)b.UnknownResource({r.Name, r.Type, dm::kClassINET, static_cast<uint32_t>(ttl)},
                            Bytes(r.Data));
  }
  if (b.Finish()) return ErrCacheMiss;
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
