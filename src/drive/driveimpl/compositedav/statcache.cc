/*
 * Caches children's PROPFIND replies and moves their hrefs below the virtual folders. GetOrFetch
 * looks a path up under mu, runs fetch without the lock on a miss, and stores a 207 or 404; a
 * depth-1 listing is also cut by SplitMultistatus into a depth-0 entry per response. The entries
 * sit in a State that the sweep timers reach through a weak pointer, so the cache can be destroyed
 * while a sweep is pending. Href rewriting works on the text itself, not on parsed XML:
 * RewriteHrefs takes a whole body, HrefRewriter one that comes in pieces.
 */
#include "drive/driveimpl/compositedav/statcache.h"

#include <unordered_map>

#include "drive/driveimpl/shared/pathutil.h"
#include "xnet/webdav/webdav.h"
#include "xnet/webdav/xml.h"

namespace drive::driveimpl::compositedav {

namespace shared = drive::driveimpl::shared;

// Infinity becomes a large positive number so that callers can compare it and add it to a segment
// count like any other depth.
int DepthValue(std::string_view header) {
  const int depth = xnet::webdav::ParseDepth(header);
  if (depth == xnet::webdav::kDepthInfinity) return 0x7fff;
  return depth < 0 ? 0 : depth;
}

namespace {

int hexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a URL path ('+' stays a plus).
base::Result<std::string> pathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside s: in "a%4", i is 1 and 3 < 3 fails, so the escape is an error.
    // For "%41", hi is 4 and lo is 1, giving 65, an "A".
    const int hi = i + 2 < s.size() ? hexVal(s[i + 1]) : -1;
    const int lo = hi >= 0 ? hexVal(s[i + 2]) : -1;
    if (lo < 0) {
      return base::Unexpected(base::Errorf(
          "invalid URL escape %q", std::string(s.substr(i, std::min<size_t>(3, s.size() - i)))));
    }
    out.push_back(char(hi << 4 | lo));
    i += 2;
  }
  return out;
}

const xnet::webdav::XMLElement* child(const xnet::webdav::XMLElement& e, std::string_view local) {
  for (const auto& c : e.Children) {
    if (c->Name.Local == local) return c.get();
  }
  return nullptr;
}

constexpr std::string_view kDocHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
    "<D:href>";

}  // namespace

std::string CacheKey(std::string_view p) { return shared::NFC(shared::Normalize(p)); }

base::Result<std::vector<SplitResponse>> SplitMultistatus(std::string_view body) {
  auto doc = xnet::webdav::ParseXML(body);
  if (!doc) return base::Unexpected(doc.error());
  if ((*doc)->Name.Local != "multistatus")
    return base::Unexpected(base::NewError("not a multistatus"));
  std::vector<SplitResponse> out;
  for (const auto& resp : (*doc)->Children) {
    if (resp->Name.Local != "response") continue;
    const auto* href = child(*resp, "href");
    // The href's text as sent: the element holds character data only.
    const std::string_view raw = href ? href->Inner : std::string_view();
    auto path = pathUnescape(raw);
    if (!path) return base::Unexpected(path.error());
    SplitResponse s{.Path = CacheKey(*path), .Doc = std::string(kDocHead)};
    s.Doc.append(raw).append("</D:href>");
    for (const auto& ps : resp->Children) {
      if (ps->Name.Local != "propstat") continue;
      s.Doc.append("<D:propstat>").append(ps->Inner).append("</D:propstat>");
    }
    s.Doc.append("</D:response></D:multistatus>");
    out.push_back(std::move(s));
  }
  return out;
}

// Only an href directly after one of the two openers is touched, so the one in a locktoken, which
// holds a token and not a path, stays as it is. With prefix "/dom/a",
// "<D:response><D:href>/x/</D:href>" has its text at 20, moved to 21 past the slash, and ends up
// with "/dom/a/x/". done marks where the text not yet copied begins.
std::string RewriteHrefs(std::string_view body, std::string_view prefix) {
  static constexpr std::string_view kHref = "<D:href>", kEnd = "</D:href>";
  static constexpr std::string_view kOpen[] = {"<D:response>", "<D:lockroot>"};
  std::string out;
  out.reserve(body.size() + body.size() / 8);
  size_t done = 0, at = 0;
  while ((at = body.find('<', at)) != std::string_view::npos) {
    std::string_view rest = body.substr(at);
    size_t open = 0;
    for (std::string_view o : kOpen) {
      if (rest.starts_with(o)) open = o.size();
    }
    if (open == 0 || !rest.substr(open).starts_with(kHref)) {
      ++at;
      continue;
    }
    size_t text = at + open + kHref.size();
    if (text < body.size() && body[text] == '/') ++text;
    const size_t lt = body.find('<', text);
    if (lt == std::string_view::npos || !body.substr(lt).starts_with(kEnd)) {
      at += open;
      continue;
    }
    out.append(body.substr(done, at + open - done));
    out.append(kHref).append(prefix).append("/").append(body.substr(text, lt - text)).append(kEnd);
    at = done = lt + kEnd.size();
  }
  out.append(body.substr(done));
  return out;
}

// A complete response stays held until the next opener or Finish. With no opener in sight,
// "abc<D:res" returns "abc" and keeps "<D:res", which the next piece may complete.
std::string HrefRewriter::Feed(std::string_view piece) {
  static constexpr std::string_view kOpen[] = {"<D:response>", "<D:lockroot>"};
  held_.append(piece);
  // RewriteHrefs only changes text that starts at one of the openers and ends before the next
  // '<' after it; no such run crosses the start of the last opener, nor a trailing '<' that
  // may still become one.
  size_t cut = std::string::npos;
  for (std::string_view o : kOpen) {
    const size_t at = held_.rfind(o);
    if (at != std::string::npos && (cut == std::string::npos || at > cut)) cut = at;
  }
  if (cut == std::string::npos) {
    cut = held_.size();
    const size_t lt = held_.rfind('<');
    if (lt != std::string::npos) {
      const std::string_view tail = std::string_view(held_).substr(lt);
      for (std::string_view o : kOpen) {
        if (tail.size() < o.size() && o.starts_with(tail)) cut = lt;
      }
    }
  }
  std::string out = RewriteHrefs(std::string_view(held_).substr(0, cut), prefix_);
  held_.erase(0, cut);
  return out;
}

std::string HrefRewriter::Finish() {
  std::string out = RewriteHrefs(held_, prefix_);
  held_.clear();
  return out;
}

void WriteRewritten(base::http::ResponseWriter& w, const Reply& r) {
  w.Header().Del("Content-Length");
  if (r.Status == 207) w.Header().Set("Content-Type", "text/xml; charset=utf-8");
  w.WriteHeader(r.Status);
  if (!r.Raw.empty()) (void)w.WriteString(r.Raw);
}

struct StatCache::State {
  struct Entry {
    Reply r;
    base::Time expires;
  };
  struct ByPath {
    std::unordered_map<std::string, Entry> m;
    base::Timer sweep;
  };
  base::Duration ttl;
  base::Clock* clock;
  types::logger::Logf logf;
  std::mutex mu;
  std::map<int, ByPath> byDepth;  // guarded by mu
  bool stopped = false;           // guarded by mu

  // A hit renews the entry's lifetime. The caller holds mu.
  const Reply* findUnderMu(const std::string& key, int depth, base::Time now) {
    auto d = byDepth.find(depth);
    if (d == byDepth.end()) return nullptr;
    auto e = d->second.m.find(key);
    // The moment of expiry already counts as expired. With a ttl of 10, an entry stored at 0 and
    // hit at 8 lives until 18, and a lookup at 18 misses. The pointer returned is good only while
    // mu is held, so callers copy the reply.
    if (e == d->second.m.end() || !now.Before(e->second.expires)) return nullptr;
    e->second.expires = now.Add(ttl);
    return &e->second.r;
  }

  // The caller holds mu.
  void storeUnderMu(std::string key, int depth, Reply r, base::Time now) {
    auto [it, made] = byDepth.try_emplace(depth);
    if (made && !stopped) armSweep(it->second, depth);
    it->second.m.insert_or_assign(std::move(key), Entry{std::move(r), now.Add(ttl)});
  }

  // Sweeps one depth after ttl, then arms itself again. With a ttl of 10 and sweeps at 10 and 20,
  // an entry stored at 1 expires at 11 and leaves memory at 20. The callback holds a weak pointer
  // because State owns the timer, and a strong one would keep State alive through itself. The
  // caller holds mu, so the clock must not run the callback inside AfterFunc.
  void armSweep(ByPath& bp, int depth) {
    std::weak_ptr<State> weak = self;
    bp.sweep = clock->AfterFunc(ttl, [weak, depth] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lk(s->mu);
      if (s->stopped) return;
      auto d = s->byDepth.find(depth);
      if (d == s->byDepth.end()) return;
      const base::Time now = s->clock->Now();
      std::erase_if(d->second.m, [&](const auto& kv) { return !now.Before(kv.second.expires); });
      s->armSweep(d->second, depth);
    });
  }

  std::weak_ptr<State> self;
};

StatCache::StatCache(base::Duration ttl, base::Clock& clock, types::logger::Logf logf)
    : s_(std::make_shared<State>()) {
  s_->ttl = ttl;
  // Kept as a pointer: the clock has to outlive the cache and its timers.
  s_->clock = &clock;
  s_->logf = logf ? std::move(logf) : types::logger::StderrLogf();
  s_->self = s_;
}

StatCache::~StatCache() { Stop(); }

Reply StatCache::GetOrFetch(std::string_view path, int depth, const std::function<Reply()>& fetch) {
  const std::string key = CacheKey(path);
  {
    std::lock_guard lk(s_->mu);
    const base::Time now = s_->clock->Now();
    if (const Reply* r = s_->findUnderMu(key, depth, now)) return *r;
    // A depth-0 lookup of a name its listed parent lacks: known not to exist.
    if (depth == 0 && key != "/" && s_->findUnderMu(shared::Parent(key), 1, now)) {
      return Reply{.Status = 404, .Raw = {}};
    }
  }
  // Runs without mu, so a slow child does not block other lookups; two misses on one key may both
  // fetch, and the later store replaces the earlier.
  Reply got = fetch();
  if (got.Status != 207 && got.Status != 404) return got;
  std::vector<SplitResponse> members;
  if (depth == 1 && got.Status == 207) {
    auto split = SplitMultistatus(got.Raw);
    // A listing that cannot be split is still returned, but nothing of it is cached.
    if (!split) {
      s_->logf("statcache.set error: %s", split.error());
      return got;
    }
    members = std::move(*split);
  }
  std::lock_guard lk(s_->mu);
  const base::Time now = s_->clock->Now();
  s_->storeUnderMu(key, depth, got, now);
  for (size_t i = 0; i < members.size(); ++i) {
    // The first response is the listed directory itself, kept under the path asked for.
    s_->storeUnderMu(i == 0 ? key : std::move(members[i].Path), 0,
                     Reply{.Status = got.Status, .Raw = std::move(members[i].Doc)}, now);
  }
  if (depth == 1 && got.Status == 404) s_->storeUnderMu(key, 0, got, now);
  return got;
}

void StatCache::Invalidate() {
  std::lock_guard lk(s_->mu);
  // Only the entries go. Each ByPath stays with its running timer, since storeUnderMu arms a sweep
  // just when a depth is first made.
  for (auto& [depth, bp] : s_->byDepth) bp.m.clear();
}

void StatCache::Stop() {
  std::lock_guard lk(s_->mu);
  // Set under mu so that a sweep already waiting for the lock sees it and does not arm the next
  // one.
  s_->stopped = true;
  for (auto& [depth, bp] : s_->byDepth) bp.sweep.Stop();
}

Reply GetOrFetch(StatCache* cache, std::string_view path, int depth,
                 const std::function<Reply()>& fetch) {
  return cache ? cache->GetOrFetch(path, depth, fetch) : fetch();
}

}  // namespace drive::driveimpl::compositedav
