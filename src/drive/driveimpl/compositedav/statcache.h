// The composite handler's stat cache of children's PROPFIND replies, and the href rewriting and
// reply writing those replies go through on their way to the client.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/http/response.h"
#include "base/time.h"
#include "types/logger/logger.h"

namespace drive::driveimpl::compositedav {

// A status and body as a child answered them (or as the cache holds them).
struct Reply {
  int Status = 0;
  std::string Raw;
  friend bool operator==(const Reply&, const Reply&) = default;
};

// The depth of a request: "0" 0, "1" 1, "infinity" 32767, anything else (or none) 0.
int DepthValue(std::string_view header);

// The path under which the cache keys p: cleaned, slash-joined, in Unicode form C.
std::string CacheKey(std::string_view p);

// One response of a depth-1 multistatus as a document of its own.
struct SplitResponse {
  std::string Path;  // the response's href, percent-decoded and turned into a cache key
  std::string Doc;   // a one-response multistatus holding the href as sent and its propstats
};

// Splits a multistatus body into one document per response, in order. Fails when the body is
// no multistatus or an href does not percent-decode.
base::Result<std::vector<SplitResponse>> SplitMultistatus(std::string_view body);

// body with every <D:response> and <D:lockroot> href moved below prefix (already escaped for
// XML): one leading slash of the child's href is dropped and prefix + "/" put in front.
std::string RewriteHrefs(std::string_view body, std::string_view prefix);

// RewriteHrefs over a body that arrives in pieces: what Feed and Finish return, joined, is what
// RewriteHrefs gives for the whole body. It holds back only the text from the last element that
// may begin an href (one response, for a well-formed reply).
class HrefRewriter {
 public:
  explicit HrefRewriter(std::string prefix) : prefix_(std::move(prefix)) {}
  // The rewritten text that piece completes.
  std::string Feed(std::string_view piece);
  // The rest, at the end of the body.
  std::string Finish();
  // How many bytes are held back.
  size_t Held() const { return held_.size(); }

 private:
  std::string prefix_;
  std::string held_;
};

// Answers with a rewritten reply: no Content-Length (the body changed length), a multistatus
// marked as XML whether or not the child's headers came along (a cached reply has none).
void WriteRewritten(base::http::ResponseWriter& w, const Reply& r);

// PROPFIND replies of children by depth and path, each kept for a time to live that a hit
// renews. Depth-1 listings also answer depth-0 lookups of their members, and of names they
// lack (404). Entries past their lifetime are never returned; a timer per depth sweeps them.
class StatCache {
 public:
  explicit StatCache(base::Duration ttl, base::Clock& clock = base::RealClock(),
                     types::logger::Logf logf = {});
  ~StatCache();
  StatCache(const StatCache&) = delete;
  StatCache& operator=(const StatCache&) = delete;

  // The cached reply for (path, depth), or fetch's, which is kept when it is a 207 or a 404.
  Reply GetOrFetch(std::string_view path, int depth, const std::function<Reply()>& fetch);
  // Drops every entry.
  void Invalidate();
  // Ends the sweeping timers; lookups still refuse expired entries.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// GetOrFetch on cache, or just fetch when there is no cache.
Reply GetOrFetch(StatCache* cache, std::string_view path, int depth,
                 const std::function<Reply()>& fetch);

}  // namespace drive::driveimpl::compositedav
