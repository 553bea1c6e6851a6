/*
 * Splits a request's path into segments and answers it from virtual folders or proxies it to the
 * child named at segment V - 1, V being the number of virtual levels, 1 or 2. PROPFIND and LOCK
 * replies pass through a writer that moves their hrefs below those levels: buffered, or streamed
 * for listings deeper than 1. forward overwrites the request's URL, host and some headers, so a
 * caller takes what it needs from them first. Requests share the child list and static root under
 * childrenMu_, and SetChildren replaces both in one step.
 */
#include "drive/driveimpl/compositedav/compositedav.h"

#include <algorithm>

#include "base/http/handler.h"
#include "base/http/url.h"
#include "drive/driveimpl/shared/pathutil.h"
#include "xnet/webdav/webdav.h"

namespace drive::driveimpl::compositedav {

namespace http = base::http;

namespace {

// The methods that change a child's files and so empty the stat cache.
bool invalidates(std::string_view m) {
  static constexpr std::string_view kWrites[] = {"PUT",  "POST",      "COPY",  "MKCOL",
                                                 "MOVE", "PROPPATCH", "DELETE"};
  return std::find(std::begin(kWrites), std::end(kWrites), m) != std::end(kWrites);
}

// Records a child's status and body; its header fields go straight to the real response.
class bufferWriter final : public http::ResponseWriter {
 public:
  explicit bufferWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    if (status == 0) status = 200;
    // A body of exactly kMaxRewrittenReply bytes still fits. Past that the piece is refused whole,
    // and the flag lets forwardRewriting tell a cut reply from a complete one.
    if (body.size() + p.size() > kMaxRewrittenReply) {
      tooLarge = true;
      return {0, base::io::ErrShortWrite};
    }
    body.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), nullptr};
  }
  base::Error Flush() override { return nullptr; }

  int status = 0;
  std::string body;
  bool tooLarge = false;

 private:
  http::ResponseWriter& w_;
};

// Passes a child's multistatus reply on as it arrives, its hrefs moved below the virtual
// levels, holding back at most one response (and never more than kMaxRewrittenReply): a deep
// listing is not gathered whole in memory.
class streamingRewriter final : public http::ResponseWriter {
 public:
  streamingRewriter(http::ResponseWriter& w, std::string prefix)
      : w_(w), rewriter_(std::move(prefix)) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    if (status_ == 0) status_ = code;
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    start();
    // The limit covers the held text plus this piece, not the whole reply, so a long listing
    // passes while its single responses stay small.
    if (rewriter_.Held() + p.size() > kMaxRewrittenReply) return {0, base::io::ErrShortWrite};
    const std::string out =
        rewriter_.Feed(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
    if (!out.empty()) {
      if (auto r = w_.WriteString(out); r.err) return {0, r.err};
    }
    return {p.size(), nullptr};
  }
  base::Error Flush() override {
    start();
    return w_.Flush();
  }
  // Writes what is held back; the header too when the child sent no body.
  void Finish() {
    start();
    if (const std::string out = rewriter_.Finish(); !out.empty()) (void)w_.WriteString(out);
  }

 private:
  // Sends the header once, at the first Write, Flush or Finish; until then WriteHeader has only
  // noted the status. Content-Length must go because the added prefixes change the length the
  // child announced.
  void start() {
    if (started_) return;
    started_ = true;
    if (status_ == 0) status_ = 200;
    w_.Header().Del("Content-Length");
    if (status_ == 207) w_.Header().Set("Content-Type", "text/xml; charset=utf-8");
    w_.WriteHeader(status_);
  }

  http::ResponseWriter& w_;
  HrefRewriter rewriter_;
  int status_ = 0;
  bool started_ = false;
};

// The If header with its leading resource tag ("<", an optional scheme and host, a path, ">")
// replaced by tag; the header unchanged when it does not start with one.
std::string replaceIfTag(const std::string& h, const std::string& tag) {
  // A header that opens with a list, like "(<token>)", has no tag to replace. With tag "/x",
  // "</a/x> (<token>)" becomes "</x> (<token>)".
  if (h.empty() || h[0] != '<') return h;
  const size_t end = h.find('>', 1);
  if (end == std::string::npos || end == 1) return h;
  return "<" + tag + ">" + h.substr(end + 1);
}

}  // namespace

http::ReverseProxy& Child::Proxy() {
  std::call_once(initOnce_, [this] {
    rp_ = std::make_unique<http::ReverseProxy>();
    // The handler has prepared the request; hop-by-hop and forwarding fields are dropped by the
    // proxy itself.
    rp_->Rewrite = [](http::ProxyRequest&) {};
    rp_->Transport = Transport;
  });
  return *rp_;
}

void Handler::logf(const std::string& s) const {
  if (Logf) {
    Logf("%s", s);
  } else {
    types::logger::StderrLogf()("%s", s);
  }
}

size_t Handler::levels() const {
  std::shared_lock lk(childrenMu_);
  return staticRoot_.empty() ? 1 : 2;
}

// Whether a child, not the virtual folders, answers. A child's own folder is forwarded only when
// depth reaches its contents: with V = 2, "/dom/a" at depth 0 gives 2 < 2 and stays local, at
// depth 1 it gives 2 < 3 and goes to the child. "/dom" has fewer than V segments and stays local
// at every depth.
bool Handler::delegate(const std::vector<std::string>& parts, const std::string& path,
                       int depth) const {
  if (path.empty() || path == "/") return false;
  const size_t V = levels();
  if (parts.size() < V) return false;
  return V < parts.size() + size_t(depth);
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const std::vector<std::string> parts = shared::CleanAndSplit(r.URL.Path);
  const size_t V = levels();
  // The root splits into one empty segment, so with V = 1 the segment count alone would take it
  // for a child's folder.
  const bool root = parts.size() == 1 && parts[0].empty();
  if (r.Method == "LOCK") {
    if (!delegate(parts, r.URL.Path, DepthValue(r.Header.Get("Depth")))) {
      return http::Error(w, "locking of top level directories is not allowed", 405);
    }
    return WriteRewritten(w, forwardRewriting(w, r, parts, V));
  }
  if (r.Method == "PROPFIND") {
    const int depth = DepthValue(r.Header.Get("Depth"));
    if (!delegate(parts, r.URL.Path, depth)) return serveLocal(w, r);
    // Deeper listings are not cached: they go on to the client as they come.
    if (depth > 1) return forwardStreaming(w, r, parts, V);
    // A copy, because the fetch below replaces r.URL while GetOrFetch still holds a view of the
    // path.
    const std::string path = r.URL.Path;
    // The reply is cached after rewriting, so a hit needs no further work and its hrefs are
    // already in the form clients ask for.
    Reply got =
        GetOrFetch(Cache.get(), path, depth, [&] { return forwardRewriting(w, r, parts, V); });
    return WriteRewritten(w, got);
  }
  if (Cache && invalidates(r.Method)) Cache->Invalidate();
  // The root is always a virtual folder, also when the children sit right below it.
  if (root || parts.size() < V) return serveLocal(w, r);
  forward(w, r, std::vector<std::string>(parts.begin() + long(V - 1), parts.end()), V);
}

// Builds the virtual tree for this one request from a snapshot, so childrenMu_ is not held while
// the reply is written. The lock system is just as short-lived; ServeHTTP answers or forwards LOCK
// before it could get here.
void Handler::serveLocal(http::ResponseWriter& w, http::Request& r) {
  auto fs = std::make_shared<shared::FS>();
  {
    std::shared_lock lk(childrenMu_);
    fs->StaticRoot = staticRoot_;
    fs->Children.reserve(children_.size());
    for (const auto& c : children_) fs->Children.push_back(c->Dir);
  }
  fs->Clock = Clock;
  xnet::webdav::Handler h;
  h.FileSystem = std::move(fs);
  h.LockSystem = xnet::webdav::NewMemLS();
  h.ServeHTTP(w, r);
}

void Handler::forward(http::ResponseWriter& w, http::Request& r, const std::vector<std::string>& L,
                      size_t V) {
  if (std::string ifh = r.Header.Get("If"); !ifh.empty() && L.size() >= V) {
    std::string tag = shared::JoinEscaped(L);
    const std::string head =
        shared::JoinEscaped(std::vector<std::string>(L.begin(), L.begin() + long(V)));
    if (size_t at = tag.find(head); at != std::string::npos) tag.erase(at, head.size());
    r.Header.Set("If", replaceIfTag(ifh, tag));
  }
  if (r.Header.Has("Destination")) {
    auto dest = http::ParseURL(r.Header.Get("Destination"));
    if (!dest) return http::Error(w, dest.error().String(), 400);
    const std::vector<std::string> d = shared::CleanAndSplit(dest->Path);
    // With V = 2 and L[0] = "a", "/dom/a/y" is sent on as "/y", while "/dom/b/y" names another
    // child and gets a 400, since a single child receives the request.
    if (d.size() < V || d[V - 1] != L[0]) {
      return http::Error(w, "Destination across shares is not supported", 400);
    }
    r.Header.Set("Destination",
                 shared::JoinEscaped(std::vector<std::string>(d.begin() + long(V), d.end())));
  }
  // The shared pointer keeps the child and its proxy alive to the end of the request, even if
  // SetChildren or Close drops it meanwhile.
  std::shared_ptr<Child> child = GetChild(L[0]);
  if (!child) {
    w.WriteHeader(404);
    return;
  }
  auto base = child->BaseURL ? child->BaseURL() : base::Result<std::string>(std::string());
  if (!base) return http::Error(w, base.error().String(), 500);
  auto u = http::ParseURL(*base);
  if (!u) {
    logf(base::Sprintf("warning: parse base URL %s failed: %s", *base, u.error()));
    return http::Error(w, u.error().String(), 500);
  }
  const std::string below = shared::Join(std::vector<std::string>(L.begin() + 1, L.end()));
  // With base path "/base/a" and L = {"a", "x"}, the child is asked for "/base/a/x". RawPath is
  // cleared because it could still hold the encoded form of the base path alone.
  u->Path = shared::Normalize(u->Path + below);
  u->RawPath.clear();
  u->RawQuery.clear();
  u->ForceQuery = false;
  r.URL = *u;
  r.Host = u->Host;
  child->Proxy().ServeHTTP(w, r);
}

Reply Handler::forwardRewriting(http::ResponseWriter& w, http::Request& r,
                                const std::vector<std::string>& parts, size_t V) {
  const std::string prefix = shared::EscapeForXML(
      shared::Join(std::vector<std::string>(parts.begin(), parts.begin() + long(V))));
  bufferWriter b(w);
  forward(b, r, std::vector<std::string>(parts.begin() + long(V - 1), parts.end()), V);
  // The partial body gives way to a short 502, and the child's Content-Type goes with it.
  // GetOrFetch does not keep a 502, so the next request asks the child again.
  if (b.tooLarge) {
    w.Header().Del("Content-Type");
    return Reply{.Status = 502, .Raw = "reply too large\n"};
  }
  return Reply{.Status = b.status == 0 ? 200 : b.status, .Raw = RewriteHrefs(b.body, prefix)};
}

void Handler::forwardStreaming(http::ResponseWriter& w, http::Request& r,
                               const std::vector<std::string>& parts, size_t V) {
  const std::string prefix = shared::EscapeForXML(
      shared::Join(std::vector<std::string>(parts.begin(), parts.begin() + long(V))));
  streamingRewriter s(w, prefix);
  forward(s, r, std::vector<std::string>(parts.begin() + long(V - 1), parts.end()), V);
  // Has to follow forward: the last response is held back until here, and a bare status, such as
  // the 404 for an unknown child, is only sent now.
  s.Finish();
}

void Handler::SetChildren(std::string staticRoot, std::vector<std::shared_ptr<Child>> children) {
  for (auto& c : children) (void)c->Proxy();
  // GetChild's binary search relies on this order. Among equal names the stable sort keeps the
  // given order, so the first one given is found.
  std::stable_sort(children.begin(), children.end(),
                   [](const auto& a, const auto& b) { return a->Dir.Name < b->Dir.Name; });
  {
    std::unique_lock lk(childrenMu_);
    children_.swap(children);
    staticRoot_ = std::move(staticRoot);
  }
  // After the swap, children holds the former set, whose connections are closed without keeping
  // requests waiting on the lock.
  for (const auto& c : children) c->CloseIdleConnections();
}

std::shared_ptr<Child> Handler::GetChild(std::string_view name) const {
  std::shared_lock lk(childrenMu_);
  auto it = std::lower_bound(children_.begin(), children_.end(), name,
                             [](const auto& c, std::string_view n) { return c->Dir.Name < n; });
  if (it == children_.end() || (*it)->Dir.Name != name) return nullptr;
  return *it;
}

void Handler::Close() {
  std::vector<std::shared_ptr<Child>> old;
  {
    std::unique_lock lk(childrenMu_);
    old.swap(children_);
  }
  for (const auto& c : old) c->CloseIdleConnections();
  if (Cache) Cache->Stop();
}

}  // namespace drive::driveimpl::compositedav
