// Exclusive write locks: the in-memory lock system, the If and Timeout headers, lock
// confirmation for writing requests, and LOCK and UNLOCK.
#include <fcntl.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/encoding.h"
#include "base/format.h"
#include "base/http/url.h"
#include "base/rand.h"
#include "base/sync.h"
#include "xnet/webdav/internal.h"
#include "xnet/webdav/webdav.h"
#include "xnet/webdav/xml.h"

namespace xnet::webdav {

namespace {

using detail::IsRefusedLink;
using detail::SlashClean;
using detail::StatusErr;

// A random version-4 UUID as a URN (RFC 4918 section 6.5: tokens unique across all time).
std::string newToken() {
  uint8_t b[16];
  base::CryptoRandom(b);
  // These two lines overwrite the version and variant bits and leave the rest random: 0xff becomes
  // 0x4f in byte 6 and 0xbf in byte 8. The 32 hex digits are then cut 8-4-4-4-12.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string h = base::HexEncode(std::span<const uint8_t>(b, 16));
  return "urn:uuid:" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
         h.substr(16, 4) + "-" + h.substr(20);
}

// The name's ancestors up to "/", the name first; stops when visit returns false.
template <class F>
bool walkToRoot(const std::string& name, F visit) {
  // For /a/b the visits are /a/b, /a and /. The name must start with a slash, or the loop never
  // arrives at "/". Working on a copy lets visit destroy the string that was passed in, which
  // removeLocked relies on.
  std::string n = name;
  bool first = true;
  while (true) {
    if (!visit(n, first)) return false;
    if (n == "/") return true;
    first = false;
    size_t i = n.rfind('/');
    n = i == 0 ? "/" : n.substr(0, i);
  }
}

// A node exists for each lock root and for each of its ancestors. An empty token marks a node that
// is only an ancestor. refCount is the number of locks rooted at or below the name, and the node
// is erased when it falls to 0. inHeap tells whether byExpiry_ has the node. held means a
// confirmed request is using the lock, which keeps it from expiring or being unlocked.
struct memLSNode {
  LockDetails details;
  std::string token;
  int refCount = 0;
  base::Time expiry;
  bool inHeap = false;
  bool held = false;
};

class memLS final : public LockSystem {
 public:
  base::Result<std::function<void()>> Confirm(base::Time now, const std::string& name0,
                                              const std::string& name1,
                                              const std::vector<Condition>& conditions) override {
    std::lock_guard l(mu_);
    // Public operations first drop expired locks under the same mutex, so the lookups that follow
    // see only locks still in force at now.
    collectExpiredLocked(now);
    memLSNode* n0 = nullptr;
    memLSNode* n1 = nullptr;
    if (!name0.empty()) {
      auto [n, ok] = lookupLocked(SlashClean(name0), conditions);
      if (!ok) return base::Unexpected(ErrConfirmationFailed);
      n0 = n;
    }
    if (!name1.empty()) {
      auto [n, ok] = lookupLocked(SlashClean(name1), conditions);
      if (!ok) return base::Unexpected(ErrConfirmationFailed);
      n1 = n;
    }
    // Both names may be covered by one lock, such as a lock of infinite depth on /a for /a/x and
    // /a/y. Holding it twice would be fatal. Both lookups come before the first hold, so a failed
    // confirmation leaves nothing held.
    if (n1 == n0) n1 = nullptr;
    if (n0) holdLocked(n0);
    if (n1) holdLocked(n1);
    // The release step must run once for each successful Confirm and while this object lives, as
    // it captures raw pointers. Held nodes cannot be removed in the meantime, so the pointers stay
    // valid.
    return [this, n0, n1] {
      std::lock_guard l(mu_);
      if (n1) unholdLocked(n1);
      if (n0) unholdLocked(n0);
    };
  }

  base::Result<std::string> Create(base::Time now, const LockDetails& d) override {
    std::lock_guard l(mu_);
    collectExpiredLocked(now);
    LockDetails details = d;
    details.Root = SlashClean(details.Root);
    if (!canCreateLocked(details.Root, details.ZeroDepth)) return base::Unexpected(ErrLocked);
    memLSNode* root = nullptr;
    walkToRoot(details.Root, [&](const std::string& name, bool first) {
      // The slot may exist already, as an ancestor of other locks or from an earlier lock whose
      // node they keep alive. Nodes sit behind unique_ptr, so the raw pointers in the other maps
      // survive a rehash of this one.
      auto& slot = byName_[name];
      if (!slot) {
        slot = std::make_unique<memLSNode>();
        slot->details.Root = name;
      }
      slot->refCount++;
      if (first) root = slot.get();
      return true;
    });
    std::string token = newToken();
    byToken_[token] = root;
    root->token = token;
    root->details = details;
    // A negative duration means no expiry: such a lock never enters byExpiry_ and ends only
    // through Unlock.
    if (details.Duration >= base::Duration()) {
      root->expiry = now.Add(details.Duration);
      pushLocked(root);
    }
    return token;
  }

  base::Result<LockDetails> Refresh(base::Time now, const std::string& token,
                                    base::Duration duration) override {
    std::lock_guard l(mu_);
    collectExpiredLocked(now);
    auto it = byToken_.find(token);
    if (it == byToken_.end()) return base::Unexpected(ErrNoSuchLock);
    memLSNode* n = it->second;
    if (n->held) return base::Unexpected(ErrLocked);
    // The node leaves the set before its expiry changes, because the expiry is part of the key
    // that popLocked erases by.
    popLocked(n);
    n->details.Duration = duration;
    if (duration >= base::Duration()) {
      n->expiry = now.Add(duration);
      pushLocked(n);
    }
    return n->details;
  }

  base::Error Unlock(base::Time now, const std::string& token) override {
    std::lock_guard l(mu_);
    collectExpiredLocked(now);
    auto it = byToken_.find(token);
    if (it == byToken_.end()) return ErrNoSuchLock;
    if (it->second->held) return ErrLocked;
    removeLocked(it->second);
    return nullptr;
  }

  bool Holds(base::Time now, const std::string& name, const std::string& token) override {
    std::lock_guard l(mu_);
    collectExpiredLocked(now);
    auto it = byToken_.find(token);
    // An unknown token holds nothing. A lock held by a running request still counts here, unlike
    // in lookupLocked.
    return it != byToken_.end() && covers(*it->second, SlashClean(name));
  }

 private:
  static bool covers(const memLSNode& n, const std::string& name) {
    const std::string& root = n.details.Root;
    if (name == root) return true;
    if (n.details.ZeroDepth) return false;
    // The root "/" needs its own case, as the character after it is not a slash. For a lock on /a,
    // /a/b is covered and /ab is not.
    return root == "/" ||
           (name.starts_with(root) && name.size() > root.size() && name[root.size()] == '/');
  }

  bool canCreateLocked(const std::string& name, bool zeroDepth) {
    mu_.AssertHeld();
    return walkToRoot(name, [&](const std::string& n, bool first) {
      auto it = byName_.find(n);
      if (it == byName_.end()) return true;
      const memLSNode& node = *it->second;
      if (first) {
        // A token here means the name itself is locked. A node without one means locks exist
        // further down, which only a lock of infinite depth would overlap: with /a/b locked, /a
        // can be locked at depth zero but not at infinite depth.
        if (!node.token.empty()) return false;
        if (!zeroDepth) return false;
      } else if (!node.token.empty() && !node.details.ZeroDepth) {
        return false;
      }
      return true;
    });
  }

  std::pair<memLSNode*, bool> lookupLocked(const std::string& name,
                                           const std::vector<Condition>& conditions) {
    mu_.AssertHeld();
    bool heldSeen = false;
    for (const Condition& c : conditions) {
      auto it = byToken_.find(c.Token);
      // Unknown and expired tokens are passed over, as are entity tag conditions, whose token is
      // empty.
      if (it == byToken_.end()) continue;
      memLSNode* n = it->second;
      if (n->held) {
        // A lock in use by another confirmation cannot be shared. The search goes on, as a later
        // token may name a free lock that covers the name.
        heldSeen = true;
        continue;
      }
      if (covers(*n, name)) return {n, true};
    }
    if (heldSeen) return {nullptr, false};
    // With no submitted lock covering the name, it passes only if no lock applies to it. The null
    // node then tells Confirm that there is nothing to hold.
    return {nullptr, canCreateLocked(name, true)};
  }

  void collectExpiredLocked(base::Time now) {
    mu_.AssertHeld();
    // A lock expires at the exact instant of its expiry, not after it. The set is ordered by time,
    // so the loop ends at the first lock still in force. Held locks are not in the set and are
    // never collected here.
    while (!byExpiry_.empty() && !now.Before(byExpiry_.begin()->first)) {
      removeLocked(byExpiry_.begin()->second);
    }
  }

  void pushLocked(memLSNode* n) {
    mu_.AssertHeld();
    byExpiry_.insert({n->expiry, n});
    n->inHeap = true;
  }
  void popLocked(memLSNode* n) {
    mu_.AssertHeld();
    if (!n->inHeap) return;
    byExpiry_.erase({n->expiry, n});
    n->inHeap = false;
  }

  void holdLocked(memLSNode* n) {
    mu_.AssertHeld();
    if (n->held) base::Fatal("webdav: memLS inconsistent held state");
    n->held = true;
    popLocked(n);
  }
  void unholdLocked(memLSNode* n) {
    mu_.AssertHeld();
    if (!n->held) base::Fatal("webdav: memLS inconsistent held state");
    n->held = false;
    // The expiry is put back unchanged. If it passed while the lock was held, the next operation
    // collects the lock.
    if (n->details.Duration >= base::Duration()) pushLocked(n);
  }

  void removeLocked(memLSNode* n) {
    mu_.AssertHeld();
    byToken_.erase(n->token);
    // The node may live on as an ancestor of other locks, and the empty token is what marks it as
    // unlocked. The token has to be erased from byToken_ first, while it is still known.
    n->token.clear();
    popLocked(n);
    walkToRoot(n->details.Root, [&](const std::string& name, bool) {
      auto it = byName_.find(name);
      // The first step of the walk is n itself and may free it, so n must not be used after this
      // walk. It undoes exactly the counts that Create added.
      if (it != byName_.end() && --it->second->refCount == 0) byName_.erase(it);
      return true;
    });
  }

  struct expiryLess {
    bool operator()(const std::pair<base::Time, memLSNode*>& a,
                    const std::pair<base::Time, memLSNode*>& b) const {
      if (a.first.Before(b.first)) return true;
      if (b.first.Before(a.first)) return false;
      // Ties are broken by the node's address, so locks that expire at the same instant remain
      // separate entries.
      return a.second < b.second;
    }
  };

  base::Mutex mu_;
  // Guarded by mu_: nodes by cleaned name, lock roots by token, expiring locks by time.
  std::unordered_map<std::string, std::unique_ptr<memLSNode>> byName_;
  // These pointers are borrowed from byName_, so a node must leave both containers before its
  // count reaches 0.
  std::unordered_map<std::string, memLSNode*> byToken_;
  std::set<std::pair<base::Time, memLSNode*>, expiryLess> byExpiry_;
};

// Tokens of the If grammar.
enum class tokKind { End, Error, Not, Word, Angle, Square, Open, Close, Other };
// The text is a view into the header being read and is valid only as long as that string.
struct tok {
  tokKind kind;
  std::string_view text;
};

tok lex(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  if (s.empty()) return {tokKind::End, {}};
  char c = s[0];
  if (c == '<' || c == '[') {
    // Everything up to the first closing bracket is one token, spaces and quotes included. The
    // quotes of an entity tag therefore stay in the text, as listHolds needs for its comparison.
    size_t j = s.find(c == '<' ? '>' : ']');
    if (j == std::string_view::npos) return {tokKind::Error, {}};
    tok t{c == '<' ? tokKind::Angle : tokKind::Square, s.substr(1, j - 1)};
    s.remove_prefix(j + 1);
    return t;
  }
  if (c == '(' || c == ')' || c == '>' || c == ']') {
    s.remove_prefix(1);
    return {c == '(' ? tokKind::Open : c == ')' ? tokKind::Close : tokKind::Other, {}};
  }
  // A word also ends at a bracket, so "Not" directly followed by a bracketed token still reads as
  // two tokens. The match on "Not" is case-sensitive.
  size_t j = s.find_first_of(" \t()<>[]");
  if (j == std::string_view::npos) j = s.size();
  std::string_view w = s.substr(0, j);
  s.remove_prefix(j);
  return {w == "Not" ? tokKind::Not : tokKind::Word, w};
}

// A list "(" conditions ")" after its opening parenthesis was read.
bool parseList(std::string_view& s, std::vector<Condition>* out) {
  while (true) {
    tok t = lex(s);
    // An empty list is refused. A closing parenthesis straight after "Not" is refused too, as the
    // token read there must be a condition.
    if (t.kind == tokKind::Close) return !out->empty();
    Condition c;
    if (t.kind == tokKind::Not) {
      c.Not = true;
      t = lex(s);
    }
    if (t.kind == tokKind::Word || t.kind == tokKind::Angle) {
      c.Token = std::string(t.text);
    } else if (t.kind == tokKind::Square) {
      c.ETag = std::string(t.text);
    } else {
      return false;
    }
    out->push_back(std::move(c));
  }
}

base::Time nowTime() { return base::Now(); }

}  // namespace

// The default for a lock system that does not override it: a plain token condition fails, and a
// negated one holds.
bool LockSystem::Holds(base::Time, const std::string&, const std::string&) { return false; }

std::shared_ptr<LockSystem> NewMemLS() { return std::make_shared<memLS>(); }

namespace detail {

std::optional<std::vector<IfList>> ParseIfHeader(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::vector<IfList> out;
  std::string_view rest = s;
  tok t = lex(rest);
  // Without a leading tag, all lists must be untagged: a tag that turns up later makes the whole
  // header invalid.
  if (t.kind == tokKind::Open) {
    while (true) {
      IfList l;
      if (!parseList(rest, &l.Conditions)) return std::nullopt;
      out.push_back(std::move(l));
      t = lex(rest);
      if (t.kind == tokKind::End) return out;
      if (t.kind != tokKind::Open) return std::nullopt;
    }
  }
  if (t.kind != tokKind::Angle) return std::nullopt;
  while (t.kind == tokKind::Angle) {
    std::string tag(t.text);
    t = lex(rest);
    if (t.kind != tokKind::Open) return std::nullopt;
    // One tag applies to all the lists up to the next tag. The tag /a followed by (t1) (t2) gives
    // two entries, both about /a.
    while (t.kind == tokKind::Open) {
      IfList l;
      l.ResourceTag = tag;
      if (!parseList(rest, &l.Conditions)) return std::nullopt;
      out.push_back(std::move(l));
      t = lex(rest);
    }
  }
  if (t.kind != tokKind::End) return std::nullopt;
  return out;
}

base::Result<base::Duration> ParseTimeout(std::string_view s) {
  if (s.empty()) return base::Duration(-1);
  // Only the first of several alternatives counts: "Infinite, Second-60" is infinite.
  if (size_t i = s.find(','); i != std::string_view::npos) s = s.substr(0, i);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s == "Infinite") return base::Duration(-1);
  constexpr std::string_view kPre = "Second-";
  if (!s.starts_with(kPre)) return base::Unexpected(ErrInvalidTimeout);
  s.remove_prefix(kPre.size());
  // from_chars would accept a minus sign, so the first character must be a digit. The check after
  // it refuses trailing text such as "Second-10s" and numbers that overflow.
  if (s.empty() || s[0] < '0' || s[0] > '9') return base::Unexpected(ErrInvalidTimeout);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n > 4294967295LL) {
    return base::Unexpected(ErrInvalidTimeout);
  }
  return base::Second * n;
}

namespace {

// The name an If list is about: the request's own name when untagged, else its tag's path; none
// to skip the list. A tag outside the prefix fails the request.
std::optional<std::string> listName(const Handler& h, const base::http::Request& r, const IfList& l,
                                    const std::string& own, StatusErr* fail) {
  if (l.ResourceTag.empty()) return own;
  auto u = base::http::ParseURL(l.ResourceTag);
  if (!u) return std::nullopt;
  // A tag naming another host is about a resource elsewhere. Its list is skipped, so it neither
  // satisfies the header nor submits tokens.
  if (!u->Host.empty() && u->Host != r.Host) return std::nullopt;
  auto name = StripPrefix(h, u->Path);
  if (!name) *fail = {404, ErrPrefixMismatch};
  return name;
}

// Whether every condition of a list holds for name (RFC 4918 section 10.4): a token names a
// lock covering name, an entity tag equals name's, each negated by Not.
bool listHolds(const Handler& h, const base::http::Request& r, base::Time now,
               const std::string& name, const IfList& l) {
  std::optional<std::string> etag;
  bool etagRead = false;
  for (const Condition& c : l.Conditions) {
    bool ok;
    if (!c.ETag.empty()) {
      // The tag is looked up at most once per list, and only if a condition needs it. When Stat or
      // FindETag fails, no tag matches, so a plain tag condition fails and a negated one holds.
      if (!etagRead) {
        etagRead = true;
        if (auto fi = h.FileSystem->Stat(r.Context(), name)) {
          if (auto t = FindETag(r.Context(), **fi)) etag = *t;
        }
      }
      ok = etag && *etag == c.ETag;
    } else {
      ok = h.LockSystem->Holds(now, name, c.Token);
    }
    // A plain condition fails the list when it is false, a negated one when it is true.
    if (ok == c.Not) return false;
  }
  return true;
}

base::Result<std::string> tempLock(const Handler& h, base::Time now, const std::string& name,
                                   StatusErr* fail) {
  // The lock has no expiry, so it lasts however long the request takes, and the caller must unlock
  // it.
  auto tok = h.LockSystem->Create(
      now,
      LockDetails{.Root = name, .Duration = base::Duration(-1), .OwnerXML = "", .ZeroDepth = true});
  if (!tok) *fail = {base::Is(tok.error(), ErrLocked) ? 423 : 500, tok.error()};
  return tok;
}

}  // namespace

Confirmed ConfirmLocks(const Handler& h, base::http::Request& r, const std::string& src,
                       const std::string& dst) {
  const std::string hdr = r.Header.Get("If");
  // Without an If header the request submits no tokens, so taking temporary locks both proves that
  // the names are free and keeps others from locking them until the release.
  if (hdr.empty()) {
    const base::Time now = nowTime();
    Confirmed c;
    std::string srcTok, dstTok;
    if (!src.empty()) {
      auto t = tempLock(h, now, src, &c.Fail);
      // An empty Release is how UnderLocks recognises failure; tempLock has filled in Fail.
      if (!t) return c;
      srcTok = *t;
    }
    if (!dst.empty()) {
      auto t = tempLock(h, now, dst, &c.Fail);
      if (!t) {
        // The source lock has no expiry and would stay for good if it were not undone here.
        if (!srcTok.empty()) (void)h.LockSystem->Unlock(now, srcTok);
        return c;
      }
      dstTok = *t;
    }
    c.Release = [ls = h.LockSystem, now, srcTok, dstTok] {
      if (!dstTok.empty()) (void)ls->Unlock(now, dstTok);
      if (!srcTok.empty()) (void)ls->Unlock(now, srcTok);
    };
    return c;
  }
  auto lists = ParseIfHeader(hdr);
  if (!lists) return {.Release = nullptr, .Fail = {400, ErrInvalidIfHeader}};
  // The request's own name, which untagged lists are about (COPY passes no source to confirm).
  std::string own = src;
  if (own.empty()) own = StripPrefix(h, r.URL.Path).value_or("");
  const base::Time now = nowTime();
  bool holds = false;
  std::vector<Condition> submitted;
  // The header is satisfied when one list holds, while within a list all conditions must. The loop
  // still goes on after a match to collect tokens: with tagged lists for /a and /b, the first may
  // satisfy the header while the second supplies the lock on the destination.
  for (const IfList& l : *lists) {
    StatusErr fail;
    auto name = listName(h, r, l, own, &fail);
    if (fail.Status) return {.Release = nullptr, .Fail = fail};
    if (!name) continue;
    if (!holds && listHolds(h, r, now, *name, l)) holds = true;
    for (const Condition& c : l.Conditions) {
      // A negated token says that the lock is not there, so it does not count as submitted.
      if (!c.Not && !c.Token.empty()) submitted.push_back(c);
    }
  }
  if (!holds) return {.Release = nullptr, .Fail = {412, ErrConfirmationFailed}};
  // Every lock on the request's own names must be among the submitted tokens, whichever list
  // named them.
  auto rel = h.LockSystem->Confirm(now, src, dst, submitted);
  if (!rel) {
    if (base::Is(rel.error(), ErrConfirmationFailed)) {
      return {.Release = nullptr, .Fail = {423, ErrLocked}};
    }
    return {.Release = nullptr, .Fail = {500, rel.error()}};
  }
  return {.Release = std::move(*rel), .Fail = {}};
}

StatusErr HandleLock(const Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  auto duration = ParseTimeout(r.Header.Get("Timeout"));
  if (!duration) return {400, duration.error()};
  auto body = ReadXMLBody(r);
  if (!body) return {400, body.error()};
  LockInfo li;
  if (StatusErr se = ReadLockInfo(*body, &li); se.Status) return se;
  const base::Time now = nowTime();
  const base::Context& ctx = r.Context();
  LockDetails ld;
  std::string token;
  bool created = false;
  // A refresh names its lock through the If header, which must have exactly one list with one
  // token. It creates nothing and sends no Lock-Token header.
  if (li.Empty) {
    auto lists = ParseIfHeader(r.Header.Get("If"));
    if (r.Header.Get("If").empty() || !lists) return {400, ErrInvalidIfHeader};
    if (lists->size() != 1 || (*lists)[0].Conditions.size() != 1 ||
        (*lists)[0].Conditions[0].Token.empty()) {
      return {400, ErrInvalidLockToken};
    }
    auto d = h.LockSystem->Refresh(now, (*lists)[0].Conditions[0].Token, *duration);
    if (!d) return {base::Is(d.error(), ErrNoSuchLock) ? 412 : 500, d.error()};
    ld = *d;
    token = (*lists)[0].Conditions[0].Token;
  } else {
    bool zeroDepth = false;
    if (std::string dh = r.Header.Get("Depth"); !dh.empty()) {
      const int depth = ParseDepth(dh);
      // Without a Depth header the lock has infinite depth. Depth 1 is not allowed for LOCK.
      if (depth != 0 && depth != kDepthInfinity) return {400, ErrInvalidDepth};
      zeroDepth = depth == 0;
    }
    auto name = StripPrefix(h, r.URL.Path);
    if (!name) return {404, ErrPrefixMismatch};
    ld = LockDetails{
        .Root = *name, .Duration = *duration, .OwnerXML = li.OwnerXML, .ZeroDepth = zeroDepth};
    // The lock is taken before the file is looked up or created, so no other request can lock the
    // name in between. Failures from here on must unlock it, since the client never learns the
    // token.
    auto tok = h.LockSystem->Create(now, ld);
    if (!tok) return {base::Is(tok.error(), ErrLocked) ? 423 : 500, tok.error()};
    token = *tok;
    // Create cleans its own copy of the root, so the reply's lockroot needs the same cleaning
    // here.
    ld.Root = SlashClean(ld.Root);
    if (auto fi = h.FileSystem->Stat(ctx, *name); !fi) {
      if (IsRefusedLink(fi.error())) {
        (void)h.LockSystem->Unlock(now, token);
        return {403, fi.error()};
      }
      auto f = h.FileSystem->OpenFile(ctx, *name, O_RDWR | O_CREAT | O_TRUNC, 0666);
      if (!f) {
        (void)h.LockSystem->Unlock(now, token);
        return {IsRefusedLink(f.error()) ? 403 : 500, f.error()};
      }
      (void)(*f)->Close();
      created = true;
    }
    w.Header().Set("Lock-Token", "<" + token + ">");
  }
  w.Header().Set("Content-Type", "application/xml; charset=utf-8");
  // The headers must be set by now, as the status line goes out before the body.
  if (created) w.WriteHeader(201);
  auto esc = [](const std::string& s) {
    return s.find_first_of("\"&'<>") == std::string::npos ? s : EscapeText(s);
  };
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>\n";
  out += "\t<D:locktype><D:write/></D:locktype>\n";
  out += "\t<D:lockscope><D:exclusive/></D:lockscope>\n";
  out += base::Sprintf("\t<D:depth>%s</D:depth>\n", ld.ZeroDepth ? "0" : "infinity");
  // The owner is kept as raw XML from the request and goes in as markup; escaping it would change
  // what the client sent.
  out += "\t<D:owner>" + ld.OwnerXML + "</D:owner>\n";
  out +=
      base::Sprintf("\t<D:timeout>Second-%d</D:timeout>\n", ld.Duration.Nanoseconds() / 1000000000);
  out += "\t<D:locktoken><D:href>" + esc(token) + "</D:href></D:locktoken>\n";
  out += "\t<D:lockroot><D:href>" + esc(ld.Root) + "</D:href></D:lockroot>\n";
  out += "</D:activelock></D:lockdiscovery></D:prop>";
  (void)w.WriteString(out);
  return {};
}

StatusErr HandleUnlock(const Handler& h, base::http::ResponseWriter&, base::http::Request& r) {
  std::string t = r.Header.Get("Lock-Token");
  // The length is checked first because front and back need a non-empty string, and a single
  // character could not be both brackets.
  if (t.size() < 2 || t.front() != '<' || t.back() != '>') return {400, ErrInvalidLockToken};
  t = t.substr(1, t.size() - 2);
  base::Error err = h.LockSystem->Unlock(nowTime(), t);
  if (!err) return {204, nullptr};
  if (base::Is(err, ErrForbidden)) return {403, err};
  if (base::Is(err, ErrLocked)) return {423, err};
  if (base::Is(err, ErrNoSuchLock)) return {409, err};
  return {500, err};
}

}  // namespace detail

}  // namespace xnet::webdav
