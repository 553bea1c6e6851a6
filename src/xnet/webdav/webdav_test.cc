/*
 * Tests a WebDAV server at three levels: its parsers, lock table and directory mapping called
 * directly, its handler fed requests in process, and a running server reached through litmus,
 * curl, cadaver and raw sockets. Do and Serve build a request, hand it to the handler with a
 * recorder as the response writer and give back what was recorded, so status, headers and body can
 * be checked without a network. A DavServer supplies the handler, the URL and a real directory,
 * and tests look at that directory afterwards to confirm what a reply claims. Locks live as long
 * as their DavServer, so tables that need independent cases create one per case, while the lock
 * tests keep one server and depend on the order of their requests. Tests about escapes place the
 * share inside a larger directory and check that the surroundings stay unchanged.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/defer.h"
#include "base/fs.h"
#include "base/http/request.h"
#include "testing/httprecorder.h"
#include "xnet/webdav/internal.h"

#include "testing/nettest/nettest.h"
#include "xnet/webdav/davserver_testutil.h"

namespace xnet::webdav {
namespace {

using testing::nettest::Shell;

// The litmus checks this server fails by design, with the rule behind each.
const std::map<std::string, std::string> kLitmusExpected = {
    // No file system here stores dead properties: every PROPPATCH is refused per property (403).
    {"props/propset", "dead properties are not stored"},
    {"props/propmanyns", "dead properties are not stored"},
    {"props/propget", "reads back the dead properties propmanyns set"},
    {"locks/owner_modify", "PROPPATCH sets a dead property"},
    // Only exclusive write locks exist.
    {"locks/lock_shared", "shared locks are refused with 501"},
};

// Runs the external litmus program against the live server and judges its text output, not its
// exit code, because some failures are expected. The check goes one way: a failure missing from
// kLitmusExpected fails the test, but an entry there that starts to pass goes unnoticed.
TEST(Litmus, AllSuitesOverDir) {
  DavServer s;
  auto [rc, out] = Shell("cd " + s.Root() + " && timeout 120 litmus -k " + s.URL() + "/ 2>&1");
  std::istringstream in(out);
  std::string line, suite;
  // Counts finished suites, so that a run cut short by the 120 second limit, or one that could not
  // start, does not pass merely for lack of FAIL lines.
  int summaries = 0;
  // A failure line holds the bare check name, so the suite has to be remembered from the latest
  // "running" line. After "-> running `locks':" a failing "lock_shared" becomes
  // "locks/lock_shared", the form of the keys in the map.
  const std::regex running(R"(-> running `(\w+)':)");
  const std::regex fail(R"(^\s*\d+\. (\w+)\.+ .*FAIL)");
  // The match results point into line, so what is needed from m is copied out before the next
  // getline overwrites the text.
  for (std::smatch m; std::getline(in, line);) {
    if (std::regex_search(line, m, running)) suite = m[1];
    if (line.starts_with("<- summary for")) summaries++;
    if (std::regex_search(line, m, fail)) {
      std::string name = suite + "/" + std::string(m[1]);
      EXPECT_TRUE(kLitmusExpected.contains(name)) << "unexpected litmus failure: " << line;
    }
  }
  EXPECT_EQ(summaries, 5) << out;
}

}  // namespace
}  // namespace xnet::webdav

namespace xnet::webdav {
namespace {

// What a handler answered, copied out of the recorder so that it outlives the request.
struct Reply {
  int code = 0;
  std::string body;
  base::http::Header h;
};

// Sends one request to the handler directly; host is "dav.test".
Reply Do(const Handler& h, const std::string& method, const std::string& path,
         std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  // The host matters: a Destination naming dav.test is taken as this server, while one naming
  // another host is answered 502.
  auto r = base::http::NewRequest(base::Background(), method, "http://dav.test" + path,
                                  base::http::BodyOf(body));
  EXPECT_TRUE(r.has_value());
  // The length is declared by hand to match the body, as a client's Content-Length would; Serve
  // further down is the variant that can declare a different or unknown length.
  r->ContentLength = int64_t(body.size());
  for (auto& [k, v] : headers) r->Header.Set(k, v);
  testing::http::Recorder rec;
  h.ServeHTTP(rec, *r);
  // A handler that wrote nothing leaves the server's default: 200.
  return {rec.code == 0 ? 200 : rec.code, rec.body, rec.h};
}

// A missing or unreadable file yields "<missing>" rather than an empty string, so a comparison can
// tell a deleted file from an emptied one and the failure message shows which it was.
std::string ReadFile(const std::string& p) { return base::ReadWholeFile(p).value_or("<missing>"); }

// Replaces earlier content. The stream is a temporary, so the data is flushed and the file closed
// before the function returns, and a request sent right after sees it whole.
void WriteFile(const std::string& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// Asks for an exclusive write lock. LockAndUnlockReplies swaps the single word "exclusive" in this
// text to get a shared request, so that word has to occur here once.
const char* kLockBody =
    "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
    "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>";

// Takes a lock through the handler and returns its bare token. Both codes count as success because
// LOCK on a name that does not exist creates it (201), while an existing one gives 200.
std::string Lock(const Handler& h, const std::string& path, const std::string& depth = "0") {
  Reply r = Do(h, "LOCK", path, {{"Depth", depth}, {"Timeout", "Second-600"}}, kLockBody);
  EXPECT_TRUE(r.code == 200 || r.code == 201) << path << ": " << r.code << " " << r.body;
  std::string t = r.h.Get("Lock-Token");
  // The header carries the token in angle brackets: "<urn:uuid:x>" becomes "urn:uuid:x" by
  // dropping the first and last character. A missing header gives an empty result, and callers add
  // the brackets again when they build If or Lock-Token.
  return t.size() > 2 ? t.substr(1, t.size() - 2) : "";
}

// The status of each method on a fresh tree holding /f (a file) and /d/g.
TEST(Handler, MethodStatuses) {
  // One request and the status it must get; the path is relative to the share and the headers may
  // be empty.
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int want;
  };
  // Some rows differ in ways that are easy to miss. Without an Overwrite header a COPY onto an
  // existing file replaces it (204), but a MOVE is refused (412). PUT answers 201 even when it
  // replaces a file. A missing parent gives 404 for PUT and 409 for MKCOL. COPY takes no Depth 1
  // and MOVE no Depth 0, both being 400. UNLOCK separates a malformed token (400) from a
  // well-formed one that names no lock (409).
  const std::vector<Case> cases = {
      {"PATCH", "/f", {}, "", 400},
      {"OPTIONS", "/missing", {}, "", 200},
      {"GET", "/d", {}, "", 405},
      {"GET", "/missing", {}, "", 404},
      {"PUT", "/f", {}, "new", 201},
      {"PUT", "/nodir/x", {}, "x", 404},
      {"MKCOL", "/m", {}, "x", 415},
      {"MKCOL", "/nodir/m", {}, "", 409},
      {"MKCOL", "/d", {}, "", 405},
      {"DELETE", "/missing", {}, "", 404},
      {"MOVE", "/f", {{"Destination", "http://dav.test/d/g"}}, "", 412},
      {"COPY", "/f", {{"Destination", "http://dav.test/d/g"}}, "", 204},
      {"COPY", "/d", {{"Destination", "/e"}, {"Depth", "1"}}, "", 400},
      {"MOVE", "/d", {{"Destination", "/e"}, {"Depth", "0"}}, "", 400},
      {"COPY", "/f", {{"Destination", "http://elsewhere/x"}}, "", 502},
      {"COPY", "/f", {{"Destination", "/f"}}, "", 403},
      {"COPY", "/f", {}, "", 400},
      {"PROPFIND", "/d", {{"Depth", "2"}}, "", 400},
      {"PROPFIND", "/d", {}, "<D:propfind xmlns:D=\"DAV:\"><D:prop/></D:propfind>", 400},
      {"PROPFIND",
       "/d",
       {},
       "<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:prop><D:getetag/></D:prop></D:propfind>",
       400},
      {"PROPPATCH",
       "/f",
       {},
       "<D:propertyupdate xmlns:D=\"DAV:\"><D:remove><D:prop><x "
       "xmlns=\"u:\">v</x></D:prop></D:remove></D:propertyupdate>",
       400},
      {"UNLOCK", "/f", {{"Lock-Token", "nobrackets"}}, "", 400},
      {"UNLOCK", "/f", {{"Lock-Token", "<urn:uuid:none>"}}, "", 409},
      {"LOCK", "/f", {}, "", 400},
  };
  // The tree is rebuilt for each row, since several rows change it: the COPY onto /d/g, for
  // instance, would alter what later rows find.
  for (const Case& c : cases) {
    DavServer s;
    WriteFile(s.Root() + "/f", "old");
    std::filesystem::create_directory(s.Root() + "/d");
    WriteFile(s.Root() + "/d/g", "g");
    Reply r = Do(s.H(), c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.code, c.want) << c.method << " " << c.path << ": " << r.body;
    // Replies carry a fixed form: 204 has no body, and an error has just the text of its status.
    // Bodies of 200 and 207 hold content and are left to other tests.
    if (r.code == 204) {
      EXPECT_EQ(r.body, "");
    } else if (r.code != 200 && r.code != 207) {
      EXPECT_EQ(r.body, StatusText(r.code)) << c.method << " " << c.path;
    }
  }
}

// Covers what OPTIONS offers for a name that does not exist, how far a folder COPY reaches, and
// how a URL prefix is taken off request paths.
TEST(Handler, OptionsPrefixAndCopyDepth) {
  DavServer s;
  std::filesystem::create_directories(s.Root() + "/d/sub");
  WriteFile(s.Root() + "/d/sub/x", "x");
  Reply o = Do(s.H(), "OPTIONS", "/missing");
  // For a missing name the list holds the methods that can create something there, plus OPTIONS
  // itself.
  EXPECT_EQ(o.h.Get("Allow"), "OPTIONS, LOCK, PUT, MKCOL");
  EXPECT_EQ(o.h.Get("DAV"), "1, 2");
  EXPECT_EQ(o.body, "");

  // A COPY of a folder with Depth 0 makes the empty folder only.
  EXPECT_EQ(Do(s.H(), "COPY", "/d", {{"Destination", "/e"}, {"Depth", "0"}}).code, 201);
  EXPECT_TRUE(std::filesystem::is_directory(s.Root() + "/e"));
  EXPECT_TRUE(std::filesystem::is_empty(s.Root() + "/e"));
  // Without a Depth header the COPY takes the whole tree. It answers 204 instead of 201 because /e
  // exists from the step before, and the nested file shows that the copy went all the way down.
  EXPECT_EQ(Do(s.H(), "COPY", "/d", {{"Destination", "/e"}}).code, 204);
  EXPECT_EQ(ReadFile(s.Root() + "/e/sub/x"), "x");

  // The prefix is set on a copy of the handler. With "/dav", the path "/dav/d/sub/x" reaches
  // /d/sub/x, "/dav" alone names the root, and a path outside the prefix is 404.
  Handler h = s.H();
  h.Prefix = "/dav";
  EXPECT_EQ(Do(h, "GET", "/other/d/sub/x").code, 404);
  EXPECT_EQ(Do(h, "GET", "/dav/d/sub/x").body, "x");
  EXPECT_EQ(Do(h, "PROPFIND", "/dav", {{"Depth", "0"}}).code, 207);
}

// COPY and MOVE refuse a destination at, below or above the source, however it is spelled:
// overwriting an ancestor would delete the source, copying into a descendant nests forever.
TEST(Handler, CopyMoveOntoOwnTree) {
  // A source and destination whose trees overlap once both are cleaned.
  struct Case {
    std::string method, src, dst;
  };
  // Covers the same folder, a descendant and an ancestor, with spellings that match only after
  // cleaning: "/a/" and "/a/./" are both /a, "/a//b" is /a/b, and "/a/b/../b" is /a/b. A plain
  // comparison of the texts would let these through.
  const std::vector<Case> cases = {
      {"COPY", "/a", "/a/b/c"},        {"COPY", "/a/", "/a"}, {"COPY", "/a", "/a/./"},
      {"MOVE", "/a/b", "/a"},          {"COPY", "/a/b", "/"}, {"MOVE", "/a", "/a//b"},
      {"COPY", "/a/b/../b", "/a/b/c"},
  };
  for (const Case& c : cases) {
    DavServer s;
    std::filesystem::create_directories(s.Root() + "/a/b");
    WriteFile(s.Root() + "/a/b/f", "keep");
    // Overwrite is T so that the refusal must come from the overlap check; otherwise an existing
    // destination could be refused for that reason alone.
    Reply r = Do(s.H(), c.method, c.src, {{"Destination", c.dst}, {"Overwrite", "T"}});
    EXPECT_EQ(r.code, 403) << c.method << " " << c.src << " -> " << c.dst;
    // The status alone would not reveal a handler that deleted or nested something first and
    // refused afterwards, so the file and the unwanted copy are looked for on disk.
    EXPECT_EQ(ReadFile(s.Root() + "/a/b/f"), "keep") << c.method << " " << c.src;
    EXPECT_FALSE(std::filesystem::exists(s.Root() + "/a/b/c")) << c.src << " -> " << c.dst;
  }
  // A sibling whose name starts with the source's is no descendant.
  DavServer s;
  // "/ab" starts with the characters of "/a" but is a separate name; the overlap check has to
  // compare up to a slash, or this COPY would be answered 403.
  std::filesystem::create_directories(s.Root() + "/a");
  EXPECT_EQ(Do(s.H(), "COPY", "/a", {{"Destination", "/ab"}}).code, 201);
}

// Lock tokens are random version-4 UUID URNs, not a counter.
TEST(Locks, TokensAreRandomUUIDs) {
  auto ls = NewMemLS();
  const base::Time now = base::Now();
  std::set<std::string> seen;
  // The fixed "4" is the UUID version digit, and the digit from 8, 9, a or b carries the variant
  // bits; the other digits are free.
  const std::regex uuid(
      "urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Each lock gets a root of its own, since a second lock on the same name would conflict. The
  // token sets must not repeat, which insert reports through its second value.
  for (int i = 0; i < 50; i++) {
    auto t = ls->Create(now, LockDetails{.Root = "/f" + std::to_string(i),
                                         .Duration = base::Duration(-1),
                                         .OwnerXML = "",
                                         .ZeroDepth = true});
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(std::regex_match(*t, uuid)) << *t;
    EXPECT_TRUE(seen.insert(*t).second);
  }
}

// Drives the lock table with times passed in by hand, all relative to t0, so expiry is tested
// exactly and without sleeping.
TEST(Locks, CreateRefreshExpire) {
  auto ls = NewMemLS();
  const base::Time t0 = base::Time::Unix(1700000000, 0);
  // Creates a lock at t0; the default duration of -1 means that it does not expire.
  auto mk = [&](const std::string& root, bool zero, base::Duration d = base::Duration(-1)) {
    return ls->Create(t0,
                      LockDetails{.Root = root, .Duration = d, .OwnerXML = "", .ZeroDepth = zero});
  };
  // The three attempts that follow depend on this lock. An infinite lock on /dir would also cover
  // /dir/file and is refused; a zero-depth lock covers /dir alone and is granted; "dir/./file"
  // cleans to /dir/file, which is taken.
  auto file = mk("/dir/file", true);
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(mk("/dir", false).has_value()) << "an infinite lock above a lock";
  EXPECT_TRUE(mk("/dir", true).has_value());
  EXPECT_FALSE(mk("dir/./file", true).has_value()) << "names are cleaned";
  // Created at t0 for 10 seconds, the lock would end at t0+10. The refresh at t0+5 grants another
  // 10 and moves the end to t0+15, so it still holds at t0+14 and is gone at t0+15 exactly.
  auto timed = mk("/timed", true, base::Second * 10);
  ASSERT_TRUE(timed.has_value());
  auto rd = ls->Refresh(t0.Add(base::Second * 5), *timed, base::Second * 10);
  ASSERT_TRUE(rd.has_value());
  EXPECT_EQ(rd->Root, "/timed");
  // Expiry counts from the refresh; a lock whose expiry equals now has expired.
  EXPECT_TRUE(ls->Holds(t0.Add(base::Second * 14), "/timed", *timed));
  EXPECT_TRUE(base::Is(ls->Unlock(t0.Add(base::Second * 15), *timed), ErrNoSuchLock));
  // A held lock neither expires nor unlocks until released.
  auto held = mk("/held", true, base::Second);
  // Confirm pins the lock and returns a callable that releases it. The lock ran out at t0+1, yet
  // while pinned an Unlock at t0+5 reports ErrLocked; after the release the same call reports
  // ErrNoSuchLock, because the expiry now takes effect.
  auto rel = ls->Confirm(t0, "/held", "", {Condition{.Not = false, .Token = *held, .ETag = ""}});
  ASSERT_TRUE(rel.has_value());
  EXPECT_TRUE(base::Is(ls->Unlock(t0.Add(base::Second * 5), *held), ErrLocked));
  (*rel)();
  EXPECT_TRUE(base::Is(ls->Unlock(t0.Add(base::Second * 5), *held), ErrNoSuchLock));
  // An empty error means success. This lock has no expiry, so it is still there to be unlocked
  // after the others have come and gone.
  EXPECT_FALSE(ls->Unlock(t0, *file));
}

TEST(Locks, ParseTimeout) {
  // Expected seconds for each accepted header, with -1 for a lock without end. A missing header
  // means infinite, the first entry of a comma list decides, and surrounding spaces are dropped.
  // The largest value is 4294967295, which is 2^32-1.
  const std::vector<std::pair<std::string, int64_t>> ok = {{"", -1},
                                                           {"Infinite", -1},
                                                           {"Infinite, Second-60", -1},
                                                           {"Second-60", 60},
                                                           {" Second-4294967295 ", 4294967295LL},
                                                           {"Second-0", 0}};
  for (auto& [in, secs] : ok) {
    auto d = detail::ParseTimeout(in);
    ASSERT_TRUE(d.has_value()) << in;
    // The infinite result is the raw Duration(-1), not minus one second, so it cannot be formed by
    // multiplying base::Second.
    EXPECT_EQ(*d, secs < 0 ? base::Duration(-1) : base::Second * secs) << in;
  }
  // One past the 32-bit limit, a number with too many digits for 64 bits, signs, trailing text, an
  // empty number and a wrong letter case are refused outright; none is clamped or read in part.
  for (std::string bad : {"Second-4294967296", "Second-", "second-60", "Second--5", "Second-+5",
                          "Second-5x", "Seconds-5", "Second-99999999999999999999"}) {
    EXPECT_FALSE(detail::ParseTimeout(bad).has_value()) << bad;
  }
}

// Checks the shape the parser gives an If header: a flat run of lists, each with the resource it
// speaks about and its conditions in order.
TEST(Locks, ParseIfHeader) {
  using detail::IfList;
  // Builds an expected condition. A condition holds a token or an entity tag, and the other field
  // stays empty.
  auto c = [](std::string tok, std::string etag = "", bool no = false) {
    return Condition{.Not = no, .Token = std::move(tok), .ETag = std::move(etag)};
  };
  // Lists without a tag get an empty resource name. The entity tag keeps its double quotes, and
  // Not marks the single condition that follows it.
  auto l1 = detail::ParseIfHeader(" (<urn:a> [\"e\"]) (Not <DAV:no-lock>)");
  ASSERT_TRUE(l1.has_value());
  EXPECT_EQ(*l1, (std::vector<IfList>{{"", {c("urn:a"), c("", "\"e\"")}},
                                      {"", {c("DAV:no-lock", "", true)}}}));
  // A tag applies to the lists after it until the next tag, so the first resource appears twice,
  // once per list. The tag text is kept as written, whether a full URL or a path such as "/b".
  auto l2 = detail::ParseIfHeader("<http://h/a> (tok) (<t2>) </b> ([\"x\"])");
  ASSERT_TRUE(l2.has_value());
  EXPECT_EQ(*l2,
            (std::vector<IfList>{
                {"http://h/a", {c("tok")}}, {"http://h/a", {c("t2")}}, {"/b", {c("", "\"x\"")}}}));
  // Besides plain syntax errors this refuses an empty header, an empty list, a tag with no list
  // behind it, a doubled Not, and a header that starts untagged and then uses a tag.
  for (std::string bad : {"", "()", "(<a>", "<http://h/a>", "<a> <b> (<c>)", "(<a>) <b> (<c>)",
                          "tok", "(Not)", "(<a)", "([e)", "(<a>) x", "(Not Not <a>)"}) {
    EXPECT_FALSE(detail::ParseIfHeader(bad).has_value()) << bad;
  }
}

// The If header: every list is evaluated (tokens, entity tags, Not), one list must hold, and the
// locks on the request's own names must be among the tokens it submits, whatever its tags say.
TEST(Locks, IfHeaderConditions) {
  DavServer s;
  WriteFile(s.Root() + "/locked", "l");
  WriteFile(s.Root() + "/other", "o");
  WriteFile(s.Root() + "/free", "f");
  // Both locks are held on the same server for the whole test. The second exists so that a valid
  // token of another resource can be offered where it does not apply.
  const std::string mine = Lock(s.H(), "/locked");
  const std::string theirs = Lock(s.H(), "/other");
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(theirs.empty());
  // Reads the current entity tag with a GET, which needs no lock token even on a locked file.
  auto etagOf = [&](const std::string& p) { return Do(s.H(), "GET", p).h.Get("ETag"); };
  // Placeholders for the entity tags the files have when each case runs.
  const std::string lockedTag = "{locked}";
  const std::string freeTag = "{free}";
  // A PUT to path with the given If header; an empty text means that the header is left out.
  struct Case {
    std::string path, ifHdr;
    int want;
  };
  // The two refusals differ: 412 means no list held, 423 means a list held but the token of the
  // lock on this name was not submitted. So "(<urn:uuid:nosuch>) (Not <DAV:no-lock>)" on /locked
  // is 423, its second list being true. When my token stands in a list that fails and another list
  // holds, the token still counts as submitted and the PUT goes through with 201.
  const std::vector<Case> cases = {
      {"/locked", "", 423},
      {"/locked", "(<" + mine + ">)", 201},
      {"/locked", "<http://dav.test/locked> (<" + mine + ">)", 201},
      // A tagged list about another resource proves nothing about this one.
      {"/locked", "</other> (<" + theirs + ">)", 423},
      {"/locked", "<http://dav.test/other> (<" + theirs + ">)", 423},
      {"/locked", "(<" + theirs + ">)", 412},
      {"/locked", "(<urn:uuid:nosuch>)", 412},
      // Entity tags and Not count.
      {"/locked", "(<" + mine + "> [\"bogus\"])", 412},
      {"/locked", "(<" + mine + "> [" + lockedTag + "])", 201},
      {"/locked", "(Not <" + mine + ">)", 412},
      {"/locked", "(<urn:uuid:nosuch>) (Not <DAV:no-lock>)", 423},
      {"/locked", "(<" + mine + "> [\"bogus\"]) (Not <DAV:no-lock> [" + lockedTag + "])", 201},
      {"/free", "([\"bogus\"])", 412},
      {"/free", "([" + freeTag + "])", 201},
      {"/free", "(<DAV:no-lock>)", 412},
      {"/free", "(Not <DAV:no-lock>)", 201},
      {"/free", "(<urn:uuid:nosuch>) (Not [\"bogus\"])", 201},
      {"/free", "(<" + theirs + ">)", 412},
      {"/free", "</other> (<" + theirs + ">)", 201},
      {"/free", "(<broken", 400},
  };
  for (const Case& c : cases) {
    // The tags are filled in just before the request, because an earlier PUT in the table may have
    // changed the file and with it the tag.
    std::vector<std::pair<std::string, std::string>> hdrs;
    std::string ifHdr = c.ifHdr;
    for (std::string p : {"locked", "free"}) {
      if (size_t i = ifHdr.find("{" + p + "}"); i != std::string::npos) {
        // The length covers the name and its two braces: "{locked}" is 6+2 characters.
        ifHdr.replace(i, p.size() + 2, etagOf("/" + p));
      }
    }
    // An absent header and an empty one are different things: the parser refuses an empty text, so
    // the header is added only when there is something to send.
    if (!ifHdr.empty()) hdrs.push_back({"If", ifHdr});
    Reply r = Do(s.H(), "PUT", c.path, hdrs, "x");
    EXPECT_EQ(r.code, c.want) << c.path << " If: " << ifHdr;
  }
  // DELETE and MOVE confirm their source the same way; COPY only its destination.
  EXPECT_EQ(Do(s.H(), "DELETE", "/locked", {{"If", "</other> (<" + theirs + ">)"}}).code, 423);
  EXPECT_EQ(Do(s.H(), "MOVE", "/locked",
               {{"Destination", "/moved"}, {"If", "</other> (<" + theirs + ">)"}})
                .code,
            423);
  // Copying from a locked file succeeds with no token, since the source is merely read; copying
  // onto it is a write and gives 423.
  EXPECT_EQ(Do(s.H(), "COPY", "/locked", {{"Destination", "/copied"}}).code, 201);
  EXPECT_EQ(Do(s.H(), "COPY", "/free", {{"Destination", "/locked"}}).code, 423);
}

// Follows locks through the handler: what a granted LOCK states, which locks conflict, how a
// refresh must be worded, and what UNLOCK looks at.
TEST(Locks, LockAndUnlockReplies) {
  DavServer s;
  std::filesystem::create_directory(s.Root() + "/d");
  WriteFile(s.Root() + "/d/f", "f");
  // Neither Depth nor Timeout is sent. The name does not exist, so LOCK creates the file, which
  // the next lines confirm both by the 201 and on disk.
  Reply created = Do(s.H(), "LOCK", "/new", {}, kLockBody);
  EXPECT_EQ(created.code, 201);
  EXPECT_TRUE(std::filesystem::exists(s.Root() + "/new"));
  EXPECT_NE(created.body.find("<D:timeout>Second-0</D:timeout>"), std::string::npos)
      << created.body;
  EXPECT_NE(created.body.find("<D:owner>me</D:owner>"), std::string::npos);
  EXPECT_NE(created.body.find("<D:lockroot><D:href>/new</D:href></D:lockroot>"), std::string::npos);
  const std::string tok = Lock(s.H(), "/d/f");
  // Without a Depth header the lock is infinite and would cover the locked /d/f, hence 423. With
  // Depth 0 it covers the folder alone and is granted, with 200 because the folder exists.
  EXPECT_EQ(Do(s.H(), "LOCK", "/d", {}, kLockBody).code, 423);
  EXPECT_EQ(Do(s.H(), "LOCK", "/d", {{"Depth", "0"}}, kLockBody).code, 200);
  // Refresh: one list, one token.
  Reply ref = Do(s.H(), "LOCK", "/d/f", {{"If", "(<" + tok + ">)"}, {"Timeout", "Second-60"}});
  EXPECT_EQ(ref.code, 200);
  EXPECT_NE(ref.body.find("Second-60"), std::string::npos);
  // A LOCK with no body is a refresh, and its If header must name a single lock. Two tokens in the
  // list make the request malformed (400); one token that matches no lock is a failed condition
  // (412).
  EXPECT_EQ(Do(s.H(), "LOCK", "/d/f", {{"If", "(<" + tok + "> <x>)"}}).code, 400);
  EXPECT_EQ(Do(s.H(), "LOCK", "/d/f", {{"If", "(<urn:uuid:nosuch>)"}}).code, 412);
  std::string shared = kLockBody;
  // 9 is the length of "exclusive". The changed body is still well formed, so the 501 is about the
  // kind of lock and not about the XML; the truncated body after it is the malformed case.
  shared.replace(shared.find("exclusive"), 9, "shared");
  EXPECT_EQ(Do(s.H(), "LOCK", "/x", {}, shared).code, 501);
  EXPECT_EQ(Do(s.H(), "LOCK", "/x", {}, "<D:lockinfo xmlns:D=\"DAV:\">").code, 400);
  // The token identifies the lock: the request names "/" though the lock is on /d/f, and it
  // succeeds. The second attempt finds the lock gone and answers 409.
  EXPECT_EQ(Do(s.H(), "UNLOCK", "/", {{"Lock-Token", "<" + tok + ">"}}).code, 204);
  EXPECT_EQ(Do(s.H(), "UNLOCK", "/", {{"Lock-Token", "<" + tok + ">"}}).code, 409);
}

// File details with fixed values, so that an entity tag computed from them can be compared with a
// literal.
struct fixedInfo final : FileInfo {
  std::string Name() const override { return "f"; }
  int64_t Size() const override { return 1234; }
  // An octal mode: a regular file with permission bits 0644.
  uint32_t Mode() const override { return 0100644; }
  base::Time ModTime() const override { return base::Time::Unix(1700000000, 0); }
  bool IsDir() const override { return false; }
};

TEST(Props, ETagAndDates) {
  // The tag is the modification time in nanoseconds followed by the size, both in hex with nothing
  // between them. 1700000000 seconds is 17979cfe362a0000 in nanoseconds, and 1234 bytes is 4d2.
  // Changing this form would make tags that clients have stored stop matching.
  EXPECT_EQ(*detail::FindETag(base::Background(), fixedInfo()), "\"17979cfe362a00004d2\"");
  EXPECT_EQ(detail::HTTPDate(base::Time::Unix(784111777, 0)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// Checks the XML of listings by searching for fragments, which ties the test to the exact prefixes
// and escaping that the server writes.
TEST(Props, PropfindReplies) {
  DavServer s;
  std::filesystem::create_directory(s.Root() + "/d");
  WriteFile(s.Root() + "/d/a b.txt", "hello");
  Reply root = Do(s.H(), "PROPFIND", "/", {{"Depth", "0"}});
  EXPECT_EQ(root.code, 207);
  EXPECT_EQ(root.h.Get("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_NE(root.body.find("<D:href>/</D:href>"), std::string::npos) << root.body;
  // The root has no name of its own, so its display name is present but empty.
  EXPECT_NE(root.body.find("<D:displayname></D:displayname>"), std::string::npos);
  for (const char* p : {"resourcetype", "getlastmodified", "supportedlock"}) {
    EXPECT_NE(root.body.find(std::string("<D:") + p + ">"), std::string::npos) << p;
  }
  for (const char* p : {"getetag", "getcontentlength", "getcontenttype"}) {
    // The search text leaves out the closing ">" so that an element written in another form, such
    // as an empty one, is found too. Folders carry none of these three properties.
    EXPECT_EQ(root.body.find(std::string("<D:") + p), std::string::npos) << p;
  }
  // Asks for named properties, one of them unknown, over a folder and its child. Folder addresses
  // end in a slash, the space in the file name is sent as %20, and "hello" gives a length of 5.
  Reply d1 = Do(s.H(), "PROPFIND", "/d", {{"Depth", "1"}},
                "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontentlength/><D:getcontenttype/>"
                "<x:nope xmlns:x=\"urn:x\"/></D:prop></D:propfind>");
  EXPECT_EQ(d1.code, 207);
  EXPECT_NE(d1.body.find("<D:href>/d/</D:href>"), std::string::npos) << d1.body;
  EXPECT_NE(d1.body.find("<D:href>/d/a%20b.txt</D:href>"), std::string::npos) << d1.body;
  EXPECT_NE(d1.body.find("<D:getcontentlength>5</D:getcontentlength>"), std::string::npos);
  EXPECT_NE(d1.body.find("<D:getcontenttype>text/plain; charset=utf-8</D:getcontenttype>"),
            std::string::npos);
  // An unknown property comes back empty in a group of its own with status 404 while the whole
  // reply stays 207. The prefix x of the request is not kept; the namespace is written on the
  // element itself.
  EXPECT_NE(d1.body.find("<nope xmlns=\"urn:x\"></nope></D:prop><D:status>HTTP/1.1 404 Not Found"),
            std::string::npos)
      << d1.body;
  // With allprop, an included name that the file does not have is reported as 404 in the same way,
  // not silently dropped.
  Reply inc = Do(s.H(), "PROPFIND", "/d/a%20b.txt", {{"Depth", "0"}},
                 "<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:include><y xmlns=\"urn:y\"/>"
                 "</D:include></D:propfind>");
  EXPECT_NE(inc.body.find("<y xmlns=\"urn:y\"></y></D:prop><D:status>HTTP/1.1 404"),
            std::string::npos)
      << inc.body;
}

// A listing leaves out what the caller could not open for reading, however the check is made:
// under another file-system identity than root's (the check must follow it, not the real uid),
// an unreadable file and folder go; a socket, which no open reaches, goes for root too.
TEST(Props, ListingLeavesOutWhatCannotBeOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another file-system identity";
  DavServer s;
  const std::string d = s.Root() + "/d";
  // The empty suffix comes first and creates /d itself, which the two subfolders need as their
  // parent.
  for (const char* sub : {"", "/open", "/closed"}) std::filesystem::create_directory(d + sub);
  WriteFile(d + "/ok.txt", "a");
  WriteFile(d + "/secret.txt", "b");
  // The other identity must be able to enter the share itself; without that the listings below
  // would fail at the root and say nothing about single entries.
  ASSERT_EQ(::chmod(s.Root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((d + "/secret.txt").c_str(), 0600), 0);
  // Mode 0311 lets others pass through the folder but not read it, so it can be reached and still
  // not be opened for a listing.
  ASSERT_EQ(::chmod((d + "/closed").c_str(), 0311), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string sp = d + "/sock";
  // A socket address holds a short fixed array for the path. The strict comparison leaves at least
  // one byte over, which the zeroed structure provides as the terminator.
  ASSERT_LT(sp.size(), sizeof sa.sun_path);
  std::copy(sp.begin(), sp.end(), sa.sun_path);
  // Binding creates the socket's entry in the folder, which is what the listing has to leave out;
  // no connection is made to it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  base::Defer closeSock([&] { ::close(sock); });
  // Depth 1 states the entries from their folder, infinity from the root, depth 0 the one name.
  auto hrefs = [&](const std::string& depth = "1", const std::string& path = "/d") {
    Reply r = Do(s.H(), "PROPFIND", path, {{"Depth", depth}});
    std::set<std::string> out;
    static const std::regex kHref("<D:href>([^<]*)</D:href>");
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), kHref), end; it != end; ++it) {
      out.insert((*it)[1]);
    }
    return out;
  };
  // This is the view as root: the files closed to others are there, while /d/sock is absent
  // already, as opening it fails for root too.
  const std::set<std::string> all = {"/d/", "/d/ok.txt", "/d/secret.txt", "/d/open/", "/d/closed/"};
  EXPECT_EQ(hrefs(), all);
  EXPECT_EQ(hrefs("infinity"), all);
  ::setfsgid(65534);
  ::setfsuid(65534);
  // Puts root's identity back on every way out, including a failed assertion. It is declared after
  // the server object and so runs before that is destroyed, and later tests in the process are not
  // left with the borrowed identity.
  base::Defer back([] {
    ::setfsuid(0);
    ::setfsgid(0);
  });
  // setfsuid reports no errors; it returns the previous value. Passing -1 changes nothing and so
  // reads the current value, which proves that the switch took place. The identity belongs to the
  // calling thread, and Do runs the handler on this same thread.
  ASSERT_EQ(::setfsuid(uid_t(-1)), 65534);
  const std::set<std::string> readable = {"/d/", "/d/ok.txt", "/d/open/"};
  EXPECT_EQ(hrefs(), readable);
  EXPECT_EQ(hrefs("infinity"), readable);
  // Asking for the unreadable file by name must not reveal it either, so the reply contains no
  // address at all; the readable file shows that the empty set is not due to Depth 0.
  EXPECT_EQ(hrefs("0", "/d/secret.txt"), std::set<std::string>{});
  EXPECT_EQ(hrefs("0", "/d/ok.txt"), std::set<std::string>{"/d/ok.txt"});
}

// A named pipe in the tree neither holds a listing nor a GET until someone opens its other end.
TEST(Props, NamedPipeHoldsNoRequest) {
  // Opening a pipe for reading normally blocks until a writer appears, so a handler that opened it
  // plainly would keep its thread for as long as nobody writes.
  DavServer s;
  const std::string fifo = s.Root() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  WriteFile(s.Root() + "/f", "x");
  for (auto [method, depth] :
       {std::pair{"PROPFIND", "1"}, std::pair{"PROPFIND", "infinity"}, std::pair{"GET", ""}}) {
    const std::string path = std::string(method) == "GET" ? "/pipe" : "/";
    // The request runs on another thread so that this one can notice a handler that hangs. The
    // method and depth are copied into the closure.
    auto reply = std::async(std::launch::async, [&, method = method, depth = depth] {
      return Do(s.H(), method, path,
                depth[0] ? std::vector<std::pair<std::string, std::string>>{{"Depth", depth}}
                         : std::vector<std::pair<std::string, std::string>>{});
    });
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let each stuck open go (a writer comes and goes) so the test can end.
      for (int i = 0;
           i < 100 && reply.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
           i++) {
        // A non-blocking open for writing succeeds only while a reader has the pipe open or waits
        // in its own open; otherwise it fails at once. Success therefore releases a stuck handler,
        // and the close gives it end of file.
        int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
      }
      reply.wait();
      ADD_FAILURE() << method << " " << depth << " waited on the pipe";
      continue;
    }
    Reply r = reply.get();
    // The listing must be complete in spite of the pipe: the ordinary file beside it is still
    // there. For GET, returning in time is the whole check.
    if (std::string(method) == "PROPFIND") {
      EXPECT_EQ(r.code, 207) << depth;
      EXPECT_NE(r.body.find("<D:href>/f</D:href>"), std::string::npos) << r.body;
    }
  }
}

TEST(Props, ProppatchRefusesLiveAndUnstoredProperties) {
  DavServer s;
  WriteFile(s.Root() + "/f", "x");
  // One request sets a protected property and an ordinary one. Property changes stand or fall
  // together, so the protected one is refused with 403 and the other is reported as 424, not
  // carried out because of the first.
  Reply r = Do(s.H(), "PROPPATCH", "/f", {},
               "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><D:getetag>x</D:getetag>"
               "<z:dead xmlns:z=\"urn:z\">v</z:dead></D:prop></D:set></D:propertyupdate>");
  EXPECT_EQ(r.code, 207);
  const size_t p403 = r.body.find("HTTP/1.1 403 Forbidden");
  const size_t p424 = r.body.find("HTTP/1.1 424 Failed Dependency");
  EXPECT_NE(p403, std::string::npos) << r.body;
  EXPECT_NE(p424, std::string::npos) << r.body;
  EXPECT_LT(p403, p424);
  EXPECT_NE(r.body.find("<D:error><D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>"),
            std::string::npos);
  // On its own the same ordinary property gets 403 instead of 424: it is now refused itself, as
  // such properties are not stored.
  Reply dead = Do(s.H(), "PROPPATCH", "/f", {},
                  "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><z:dead xmlns:z=\"urn:z\">v"
                  "</z:dead></D:prop></D:set></D:propertyupdate>");
  EXPECT_NE(dead.body.find("HTTP/1.1 403 Forbidden"), std::string::npos) << dead.body;
}

// Resolve works on the text of the name. It treats the name as starting at the share's root, so a
// ".." at the top has nothing to climb to: "/a/../../b" ends as /b below the root.
TEST(Dir, ResolveStaysBelowRoot) {
  Dir d("/srv/share");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/../../b", "/srv/share/b"},
      {"a/b", "/srv/share/a/b"},
      {"", "/srv/share"},
      {"/", "/srv/share"},
      {"/..", "/srv/share"},
      {"/../../etc/passwd", "/srv/share/etc/passwd"},
      {"//a//./b/", "/srv/share/a/b"},
      {"/a.", "/srv/share/a."},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(d.Resolve(in).value_or("<none>"), want) << in;
  // The length is given because a string literal would otherwise end at the NUL. A name that
  // contains one is refused, since a system call would see the shorter "/a".
  EXPECT_FALSE(d.Resolve(std::string("/a\0b", 4)).has_value());
  // The root is cleaned as well. An empty root and "." give relative results without a leading
  // "./", a relative ".." is kept, and "/" does not lead to a doubled slash.
  const std::vector<std::pair<std::string, std::string>> roots = {
      {"", "x/y"},
      {".", "x/y"},
      {"./s/", "s/x/y"},
      {"/", "/x/y"},
      {"//", "/x/y"},
      {"..", "../x/y"},
      {"/srv//a/../share/", "/srv/share/x/y"},
  };
  for (auto& [root, want] : roots) {
    // Resolved once with a name that needs cleaning and once with one that is clean already; both
    // must come out the same.
    EXPECT_EQ(Dir(root).Resolve("/x/./y").value_or(""), want) << root;
    EXPECT_EQ(Dir(root).Resolve("/x/y").value_or(""), want) << root;
  }
  EXPECT_EQ(Dir("./s/").Resolve("/").value_or(""), "s");
}

TEST(Dir, RootIsNeitherRemovedNorRenamed) {
  DavServer s;
  WriteFile(s.Root() + "/f", "x");
  Dir d(s.Root());
  auto ctx = base::Background();
  // Four spellings that all clean to the root. Removing it, renaming it and renaming something
  // onto it are invalid, while Stat still works, so the names themselves are accepted.
  for (std::string n : {"", "/", "/..", "/a/../.."}) {
    EXPECT_TRUE(base::Is(d.RemoveAll(ctx, n), ErrInvalid)) << n;
    EXPECT_TRUE(base::Is(d.Rename(ctx, n, "/x"), ErrInvalid)) << n;
    EXPECT_TRUE(base::Is(d.Rename(ctx, "/f", n), ErrInvalid)) << n;
    EXPECT_TRUE(d.Stat(ctx, n).has_value()) << n;
  }
  // The file /f exists, but a name with a trailing NUL must not reach it: the result is "does not
  // exist" and not the details of /f.
  EXPECT_TRUE(IsNotExist(d.Stat(ctx, std::string("/f\0", 3)).error()));
  EXPECT_EQ(ReadFile(s.Root() + "/f"), "x");
  EXPECT_EQ(Do(s.H(), "DELETE", "/").code, 405);
  // Overwrite T does not help: the root is an ancestor of /f, so the MOVE is refused as in
  // CopyMoveOntoOwnTree.
  EXPECT_EQ(Do(s.H(), "MOVE", "/f", {{"Destination", "/"}, {"Overwrite", "T"}}).code, 403);
}

}  // namespace
}  // namespace xnet::webdav

namespace xnet::webdav {
namespace {

// A directory that holds the served share and a sentinel file beside it.
struct Outside {
  Outside() {
    testing::TmpName tmpl("webdav-out-XXXXXX");
    // mkdtemp writes the final name into the buffer, so it is copied into dir afterwards. A
    // constructor cannot report a test failure, and going on would create files in the wrong
    // place, hence the abort.
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    std::filesystem::create_directory(dir + "/share");
    std::ofstream(dir + "/sentinel") << "secret";
  }
  // Uses the form of remove_all that reports through an error code, because an exception leaving a
  // destructor would end the whole test program.
  ~Outside() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

// Encoded climbs, separators and NUL bytes in request paths stay inside the share.
TEST(Curl, PathsStayInsideTheRoot) {
  // Declared before the server, so that the server is gone before the directory it serves is
  // removed.
  Outside o;
  DavServer s(o.dir + "/share");
  WriteFile(o.dir + "/share/inside", "inside");
  // The paths mix plain and encoded dots (%2e), slashes (%2F), a backslash (%5C) and NUL (%00),
  // because a check made before decoding would miss the encoded ones.
  const std::vector<std::string> paths = {
      "/../sentinel",
      "/%2e%2e/sentinel",
      "/%2E%2E/%2e%2e/sentinel",
      "/..%2Fsentinel",
      "/%2e%2e%2Fsentinel",
      "/a/../../sentinel",
      "/sentinel%00",
      "/..%2F..%2Fsentinel",
      "/%2e%2e%5Csentinel",
      "/inside%00/../../sentinel",
  };
  for (const std::string& p : paths) {
    for (const char* method : {"GET", "PUT", "DELETE", "MKCOL", "PROPFIND", "LOCK"}) {
      // Without --path-as-is curl would fold the ".." parts itself and the server would not see
      // them. The exit code covers the transfer alone: an HTTP error status still gives 0, so the
      // real check is the sentinel's content.
      std::string cmd =
          "curl -s --path-as-is -o /dev/null -w '%{http_code}' -X " + std::string(method) + " ";
      if (std::string(method) == "PUT") cmd += "--data-binary evil ";
      auto [rc, out] = Shell(cmd + "'" + s.URL() + p + "'");
      EXPECT_EQ(rc, 0) << method << " " << p << ": " << out;
      EXPECT_EQ(ReadFile(o.dir + "/sentinel"), "secret") << method << " " << p;
    }
    // The loop above throws bodies away, so one more plain GET captures the body and shows that
    // the sentinel's text is not served.
    auto [rc, body] = Shell("curl -s --path-as-is '" + s.URL() + p + "'");
    EXPECT_EQ(body.find("secret"), std::string::npos) << p;
  }
  // Catches a file or folder created beside the share, which the sentinel's content would not
  // reveal.
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(o.dir)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"sentinel", "share"}));
  EXPECT_EQ(ReadFile(o.dir + "/share/inside"), "inside");
}

// cadaver, scripted: list, upload, download, folders, copy, move, lock and unlock.
TEST(Cadaver, ScriptedSession) {
  DavServer s;
  testing::TmpName tmpl("cadaver-XXXXXX");
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string home = tmpl;
  // Removes the working folder even when an assertion ends the test early.
  base::Defer cleanup([&] {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  });
  WriteFile(home + "/up.txt", "uploaded by cadaver\n");
  // The uploaded text passes through put, copy, move and get before it reaches down.txt, so
  // comparing that file at the end checks the whole chain.
  WriteFile(home + "/script", "ls\nput " + home +
                                  "/up.txt up.txt\nmkcol folder\ncopy up.txt folder/copy.txt\n"
                                  "move folder/copy.txt folder/moved.txt\nget folder/moved.txt " +
                                  home +
                                  "/down.txt\nlock up.txt\nunlock up.txt\nls folder\nquit\n");
  // HOME points to the temporary folder so that settings of the user running the test are not
  // picked up. The commands come from standard input, and the time limit ends a session that waits
  // for an answer.
  auto [rc, out] = Shell("cd " + home + " && HOME=" + home + " timeout 60 cadaver " + s.URL() +
                         "/ < " + home + "/script 2>&1");
  EXPECT_EQ(rc, 0) << out;
  // The client goes on after a command that fails, so its exit code is not enough and the output
  // is searched for failures too.
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  EXPECT_NE(out.find("moved.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("Locking `up.txt': succeeded"), std::string::npos) << out;
  EXPECT_NE(out.find("Unlocking `up.txt': succeeded"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(home + "/down.txt"), "uploaded by cadaver\n") << out;
  EXPECT_EQ(ReadFile(s.Root() + "/up.txt"), "uploaded by cadaver\n");
  EXPECT_FALSE(std::filesystem::exists(s.Root() + "/folder/copy.txt"));
  EXPECT_TRUE(std::filesystem::exists(s.Root() + "/folder/moved.txt"));
}

}  // namespace
}  // namespace xnet::webdav

namespace xnet::webdav {
namespace {

// Reads this process's thread count from the kernel's status text, or -1 if the entry is missing.
// The 8 skips "Threads:", and atoi passes over the blank that follows.
int Threads() {
  std::string st = ReadFile("/proc/self/status");
  size_t i = st.find("Threads:");
  return i == std::string::npos ? -1 : std::atoi(st.c_str() + i + 8);
}

// Opens a TCP connection to a numeric IPv4 "host:port" and returns the descriptor, which the
// caller must close, or -1 on failure.
int Dial(const std::string& addr) {
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // Reads give up after 5 seconds with -1, so a server that does not answer fails a check instead
  // of hanging the test.
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Idle clients, clients that never finish their header and one whose header is too large leave
// other clients served, hold no thread each, and the slow ones are cut off at the header timeout.
TEST(Flood, SlowIdleAndOversizedClientsLeaveOthersServed) {
  // The 2 second limit is the time the server allows for a request header; the timing checks below
  // are built around it.
  DavServer s("", "", base::Second * 2);
  WriteFile(s.Root() + "/f", "served");
  // Taken before the clients connect, so that the later difference shows what the connections
  // cost.
  const int before = Threads();
  std::vector<int> idle, slow;
  base::Defer closeAll([&] {
    for (int fd : idle) ::close(fd);
    for (int fd : slow) ::close(fd);
  });
  // Makes 300 connections: half send nothing, and half send a header without the blank line that
  // would end it. The slow ones are proven open by the write; the idle ones are checked after the
  // loop.
  for (int i = 0; i < 150; i++) {
    idle.push_back(Dial(s.Addr()));
    int fd = Dial(s.Addr());
    const std::string part = "PROPFIND / HTTP/1.1\r\nHost: x\r\nDepth: 1\r\n";
    ASSERT_EQ(::write(fd, part.data(), part.size()), ssize_t(part.size()));
    slow.push_back(fd);
  }
  ASSERT_TRUE(std::ranges::none_of(idle, [](int fd) { return fd < 0; }));

  int big = Dial(s.Addr());
  // 2 MiB of header and still no end. The server may refuse and close before it has taken
  // everything in, so the send must not raise a signal and its result is ignored; what counts is
  // the 431 that comes back.
  std::string huge = "GET /f HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a');
  (void)::send(big, huge.data(), huge.size(), MSG_NOSIGNAL);
  char buf[256] = {};
  ssize_t n = ::read(big, buf, sizeof buf - 1);
  ::close(big);
  EXPECT_GT(n, 0);
  EXPECT_TRUE(std::string_view(buf).starts_with("HTTP/1.1 431")) << buf;

  // The clock starts once the waiting clients are in place. It measures the ordinary request here
  // and then the closing of the slow connections.
  const base::Time t0 = base::Now();
  auto [rc, out] = Shell("curl -s -m 5 " + s.URL() + "/f");
  EXPECT_EQ(out, "served");
  EXPECT_LT(base::Since(t0), base::Second * 3);
  // With one thread per connection the count would rise by about 300; a bound of 32 leaves room
  // for a fixed pool.
  EXPECT_LT(Threads() - before, 32) << "threads while 300 clients wait";

  // The slow clients are closed once their header time is up.
  for (int fd : slow) {
    char c;
    // A closed connection reads 0 and a reset one -1, but running into the 5 second receive limit
    // also gives -1. The bound after the loop separates these: two connections left open would
    // already cost 10 seconds, more than the 8 allowed.
    EXPECT_LE(::read(fd, &c, 1), 0);
  }
  EXPECT_LT(base::Since(t0), base::Second * 8);
}

}  // namespace
}  // namespace xnet::webdav

namespace xnet::webdav {
namespace {

// A share holding links of every kind beside the files and folders outside it:
//   share/real, share/sub/g   plain files inside
//   share/in -> real, share/indir -> sub, share/sub/up -> ..   links inside (followed)
//   share/outf -> ../sentinel, share/outabs -> <abs>/sentinel, share/outd -> ../outdir
// and outside: sentinel ("secret"), outdir/f ("outside").
struct LinkedShare : Outside {
  // The base class has created the directory, the empty share and the sentinel by the time this
  // runs. A relative link target is read from the folder that holds the link, so "../sentinel" in
  // the share leads to the file beside it.
  LinkedShare() {
    const std::string sh = dir + "/share";
    std::filesystem::create_directories(sh + "/sub");
    std::filesystem::create_directories(dir + "/outdir");
    WriteFile(sh + "/real", "inside");
    WriteFile(sh + "/real2", "inside2");
    WriteFile(sh + "/sub/g", "g");
    WriteFile(dir + "/outdir/f", "outside");
    std::filesystem::create_symlink("real", sh + "/in");
    std::filesystem::create_symlink("sub", sh + "/indir");
    std::filesystem::create_symlink("..", sh + "/sub/up");
    std::filesystem::create_symlink("../sentinel", sh + "/outf");
    std::filesystem::create_symlink(dir + "/sentinel", sh + "/outabs");
    std::filesystem::create_symlink("../outdir", sh + "/outd");
  }
  // Everything outside the share is as it was.
  void ExpectOutsideUntouched(const std::string& what) const {
    EXPECT_EQ(ReadFile(dir + "/sentinel"), "secret") << what;
    EXPECT_EQ(ReadFile(dir + "/outdir/f"), "outside") << what;
    // Whole sets of names are compared, so something added outside the share is noticed as well as
    // something removed.
    std::set<std::string> top, out;
    for (auto& e : std::filesystem::directory_iterator(dir)) top.insert(e.path().filename());
    for (auto& e : std::filesystem::directory_iterator(dir + "/outdir")) {
      out.insert(e.path().filename());
    }
    EXPECT_EQ(top, (std::set<std::string>{"outdir", "sentinel", "share"})) << what;
    EXPECT_EQ(out, std::set<std::string>{"f"}) << what;
  }
};

// Collects the addresses in a listing, still escaped as sent. Being a set, it hides order and
// repeats, so it can be compared with the expected names directly.
std::set<std::string> Hrefs(const std::string& body) {
  std::set<std::string> out;
  static const std::regex kHref("<D:href>([^<]*)</D:href>");
  for (std::sregex_iterator it(body.begin(), body.end(), kHref), end; it != end; ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

// Every method follows links inside the share and refuses links out of it: 404 for reading,
// 403 for writing, and nothing outside is read, listed or changed.
TEST(Links, EveryMethodStaysInsideTheShare) {
  // One request against a fresh LinkedShare; wantBody is compared only for a GET that expects 200.
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int want;
    std::string wantBody = "";  // for 200: the content
  };
  const char* kAllprop = "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";
  const char* kPatch =
      "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><z:p xmlns:z=\"urn:z\">v</z:p>"
      "</D:prop></D:set></D:propertyupdate>";
  // The code follows what a method does to the link's target: COPY only reads its source, so a
  // source leading out is 404, while MOVE also changes it and gets 403. A destination leading out
  // is 403 for both, even with Overwrite T. The successful rows use links that stay inside, so a
  // server that refused links altogether would fail as well.
  const std::vector<Case> cases = {
      {"GET", "/in", {}, "", 200, "inside"},
      {"GET", "/indir/g", {}, "", 200, "g"},
      {"GET", "/sub/up/real", {}, "", 200, "inside"},
      {"GET", "/outf", {}, "", 404},
      {"GET", "/outabs", {}, "", 404},
      {"HEAD", "/outf", {}, "", 404},
      {"GET", "/outd/f", {}, "", 404},
      {"PROPFIND", "/in", {{"Depth", "0"}}, kAllprop, 207},
      {"PROPFIND", "/outf", {{"Depth", "0"}}, kAllprop, 404},
      {"PROPFIND", "/outd", {{"Depth", "1"}}, kAllprop, 404},
      {"PUT", "/outf", {}, "evil", 403},
      {"PUT", "/outabs", {}, "evil", 403},
      {"PUT", "/outd/new", {}, "evil", 403},
      {"PUT", "/indir/new", {}, "ok", 201},
      {"DELETE", "/outf", {}, "", 403},
      {"DELETE", "/outd/f", {}, "", 403},
      {"MKCOL", "/outd/m", {}, "", 403},
      {"PROPPATCH", "/outf", {}, kPatch, 403},
      {"COPY", "/outf", {{"Destination", "/c"}}, "", 404},
      {"COPY", "/outd", {{"Destination", "/c"}}, "", 404},
      {"COPY", "/real", {{"Destination", "/outd/c"}}, "", 403},
      {"COPY", "/in", {{"Destination", "/c"}}, "", 201},
      {"MOVE", "/outf", {{"Destination", "/m"}}, "", 403},
      {"MOVE", "/outd", {{"Destination", "/m"}}, "", 403},
      {"MOVE", "/real2", {{"Destination", "/outd/m"}}, "", 403},
      {"MOVE", "/real2", {{"Destination", "/outf"}, {"Overwrite", "T"}}, "", 403},
      {"LOCK", "/outf", {{"Timeout", "Second-60"}}, kLockBody, 403},
      {"LOCK", "/outd/new", {{"Timeout", "Second-60"}}, kLockBody, 403},
  };
  for (const Case& c : cases) {
    const std::string what = c.method + " " + c.path;
    // The links are rebuilt for each row, as rows such as the PUT and the COPY change the share.
    // The LinkedShare is declared first and so outlives the server that uses it.
    LinkedShare o;
    DavServer s(o.dir + "/share");
    Reply r = Do(s.H(), c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.code, c.want) << what << ": " << r.body;
    if (c.want == 200 && c.method == "GET") EXPECT_EQ(r.body, c.wantBody) << what;
    // These two words occur only in the files outside the share, so finding one in a reply of any
    // status would show that outside content was read.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << what;
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << what;
    o.ExpectOutsideUntouched(what);
  }
  // Written through a link to a folder inside, copied from a link to a file inside.
  LinkedShare o;
  // A status of 201 does not say where the data went, so the two successful writes are repeated
  // and followed by a look at the disk.
  DavServer s(o.dir + "/share");
  EXPECT_EQ(Do(s.H(), "PUT", "/indir/new", {}, "ok").code, 201);
  EXPECT_EQ(ReadFile(o.dir + "/share/sub/new"), "ok");
  EXPECT_EQ(Do(s.H(), "COPY", "/in", {{"Destination", "/c"}}).code, 201);
  EXPECT_EQ(ReadFile(o.dir + "/share/c"), "inside");
}

// Listings show links inside the share and leave out links out of it; an infinite walk enters a
// folder that a link leads back to only once, and a copy of the tree takes nothing from outside.
TEST(Links, WalksAndCopiesStayInsideAndEnd) {
  LinkedShare o;
  DavServer s(o.dir + "/share");
  // The three links leading out are missing. The link to a file is listed like a file, and the
  // link to a folder gets a trailing slash like a folder.
  const std::set<std::string> top = {"/", "/real", "/real2", "/sub/", "/in", "/indir/"};
  EXPECT_EQ(Hrefs(Do(s.H(), "PROPFIND", "/", {{"Depth", "1"}}).body), top);
  // Runs on another thread so that a walk going round in circles through sub/up is reported after
  // 20 seconds.
  auto deep = std::async(std::launch::async, [&] {
    return Do(s.H(), "PROPFIND", "/", {{"Depth", "infinity"}});
  });
  ASSERT_EQ(deep.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the walk loops through sub/up";
  Reply r = deep.get();
  EXPECT_EQ(r.code, 207);
  std::set<std::string> all = top;
  // Each way into sub lists it once; the way back up (sub/up, indir/up) is listed, not entered.
  all.insert({"/sub/g", "/sub/up/", "/indir/g", "/indir/up/"});
  EXPECT_EQ(Hrefs(r.body), all) << r.body;

  // The copy follows links and writes real files and folders. The link sub/up leads to the share's
  // root, so copy/up becomes a folder with the root's content: "real" is there, and the links
  // leading out are left behind.
  Reply cp = Do(s.H(), "COPY", "/sub", {{"Destination", "/copy"}});
  EXPECT_EQ(cp.code, 201) << cp.body;
  EXPECT_EQ(ReadFile(o.dir + "/share/copy/g"), "g");
  EXPECT_TRUE(std::filesystem::is_directory(o.dir + "/share/copy/up"));
  EXPECT_EQ(ReadFile(o.dir + "/share/copy/up/real"), "inside");
  EXPECT_FALSE(std::filesystem::exists(o.dir + "/share/copy/up/outf"));
  EXPECT_FALSE(std::filesystem::exists(o.dir + "/share/copy/up/outd"));
  // Folders the copy is inside, and the copy itself, are copied alone when met again.
  EXPECT_TRUE(std::filesystem::is_empty(o.dir + "/share/copy/up/sub"));
  EXPECT_TRUE(std::filesystem::is_empty(o.dir + "/share/copy/up/copy"));
  o.ExpectOutsideUntouched("copy");
}

// A folder that another thread keeps swapping with a link out of the share never leads a request
// outside: resolving and opening are one step, with no check before the open to race.
TEST(Links, SwappedFolderNeverLeadsOut) {
  LinkedShare o;
  const std::string sh = o.dir + "/share";
  // The share holds a real folder "d" and a link "swap" to the outside; exchanging them makes "d"
  // alternate between the two.
  std::filesystem::create_directory(sh + "/d");
  WriteFile(sh + "/d/f", "inside");
  WriteFile(o.dir + "/outdir/f2", "outside");
  std::filesystem::create_symlink("../outdir", sh + "/swap");
  DavServer s(sh);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      // RENAME_EXCHANGE swaps both names in one step, so "d" exists at every moment, as the folder
      // or as the link. With two plain renames there would be gaps in which a 404 proves nothing.
      if (::renameat2(AT_FDCWD, (sh + "/d").c_str(), AT_FDCWD, (sh + "/swap").c_str(),
                      RENAME_EXCHANGE) == 0) {
        swaps++;
      }
    }
  });
  int leaked = 0, served = 0;
  const base::Time t0 = base::Now();
  // Stops after 3000 requests or 4 seconds, whichever comes first. No fatal assertion may stand
  // between starting the thread and joining it, because leaving the function with the thread still
  // running would end the program.
  for (int i = 0; i < 3000 && base::Since(t0) < base::Second * 4; i++) {
    // d/f is only inside, d/f2 only behind the link.
    Reply r = i % 3 == 0   ? Do(s.H(), "GET", "/d/f")
              : i % 3 == 1 ? Do(s.H(), "GET", "/d/f2")
                           : Do(s.H(), "PROPFIND", "/d/f2", {{"Depth", "0"}});
    // The name f2 is absent from the real folder and refused behind the link, so 404 is the one
    // right answer whichever of the two "d" is at that moment.
    if (i % 3 != 0 && r.code != 404) leaked++;
    if (r.code == 200 && r.body == "inside") served++;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  // Guards against an empty success: at least one request must have found the real folder, and at
  // least one swap must have happened, or the race was not tested.
  EXPECT_GT(served, 0);
  EXPECT_GT(swaps.load(), 0);
}

}  // namespace
}  // namespace xnet::webdav

namespace xnet::webdav {
namespace {

// A request to the handler with its client address and declared body length (-1: unknown).
struct Req {
  // Filled in by field name at the call, so a test states just what differs from the defaults.
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote = "192.0.2.1:4000";
  // Two negative values with different meanings: -2 is replaced by the body's real size in Serve,
  // while -1 reaches the handler and says that the length is unknown.
  int64_t length = -2;  // -2: the body's size
};

// Like Do, but with a chosen client address, declared length and recorder type. The recorder
// itself is returned, so a derived one can offer more than the reply; a handler that sets no
// status leaves the code as recorded, without the change to 200 that Do makes.
template <class W = testing::http::Recorder>
W Serve(const Handler& h, const Req& q) {
  auto r = base::http::NewRequest(base::Background(), q.method, "http://dav.test" + q.path,
                                  base::http::BodyOf(q.body));
  EXPECT_TRUE(r.has_value());
  r->ContentLength = q.length == -2 ? int64_t(q.body.size()) : q.length;
  r->RemoteAddr = q.remote;
  for (auto& [k, v] : q.headers) r->Header.Set(k, v);
  W w;
  h.ServeHTTP(w, *r);
  return w;
}

// Lists the names directly inside dir, hidden ones included, so a temporary file left behind by a
// PUT shows up.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// A client that goes away part-way through a PUT leaves the old file whole and nothing beside it.
TEST(Put, AbortedBodyLeavesOldFileWhole) {
  DavServer s;
  WriteFile(s.Root() + "/f", "old content");
  int fd = Dial(s.Addr());
  ASSERT_GE(fd, 0);
  // Declares a million bytes and sends five, so the server is still waiting for the rest when the
  // connection closes.
  const std::string req = "PUT /f HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nhello";
  ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  // Gives the handler time to start on the body before the client disappears.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::close(fd);
  // The handler ends once it sees the body cut short; until then its temporary file may stand.
  const base::Time t0 = base::Now();
  while (Names(s.Root()).size() != 1 && base::Since(t0) < base::Second * 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop may also have ended because the temporary file did not exist yet; this pause gives a
  // late one the chance to appear before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Names(s.Root()), std::set<std::string>{"f"});
  EXPECT_EQ(ReadFile(s.Root() + "/f"), "old content");
  // A whole PUT still replaces it, keeping its permission bits.
  ASSERT_EQ(::chmod((s.Root() + "/f").c_str(), 0640), 0);
  EXPECT_EQ(Do(s.H(), "PUT", "/f", {}, "new").code, 201);
  EXPECT_EQ(ReadFile(s.Root() + "/f"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((s.Root() + "/f").c_str(), &st), 0);
  // The new content must not arrive with default permissions: 0640 was set on the old file and has
  // to be on the new one. The mask drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Names(s.Root()), std::set<std::string>{"f"});
}

// A PUT that would bring the free space under the floor answers 507 and leaves nothing behind:
// a declared length is refused before any byte is written, a body of unknown length once it
// comes near the floor.
TEST(Put, FreeSpaceFloorAnswers507) {
  constexpr uint64_t kFloor = 10 << 20;
  // One PUT against a simulated disk; free is counted above the floor, so it is exactly what the
  // PUT may use.
  struct Case {
    std::string what;
    uint64_t free;  // above the floor before the PUT
    size_t size;
    int64_t length;  // declared; -1 unknown
    int want;
  };
  // In the first row 4096 bytes may be used and 8192 are declared, so the length alone decides. In
  // the second, 1.5 MiB may be used, 3 MiB arrive and no length is given, so the refusal must come
  // while writing. The last two rows stay within their limits in both ways.
  const std::vector<Case> cases = {
      {"declared, too large", 4096, 8192, 8192, 507},
      {"unknown, too large", 3 << 19, 3 << 20, -1, 507},
      {"declared, fits", 1 << 20, 4096, 4096, 201},
      {"unknown, fits", 3 << 20, 1 << 20, -1, 201},
  };
  for (const Case& c : cases) {
    DavServer s;
    WriteFile(s.Root() + "/f", "old");
    // Settings are changed on a copy of the handler made for this row.
    Handler h = s.H();
    h.MinFreeBytes = kFloor;
    // The disk fills as the file grows.
    h.FreeBytes = [&](File& f) -> std::optional<uint64_t> {
      auto st = f.Stat();
      // The reported space shrinks by the size of the file being written. With 1.5 MiB to spare,
      // it meets the floor once 1.5 MiB have been written.
      return kFloor + c.free - uint64_t(st ? (*st)->Size() : 0);
    };
    auto rec = Serve(
        h, {.method = "PUT", .path = "/f", .body = std::string(c.size, 'x'), .length = c.length});
    EXPECT_EQ(rec.code, c.want) << c.what << ": " << rec.body;
    EXPECT_EQ(Names(s.Root()), std::set<std::string>{"f"}) << c.what;
    // After a refusal the old content, 3 bytes long, must still be there; after a 201 the file has
    // the size of the new body.
    EXPECT_EQ(ReadFile(s.Root() + "/f").size(), c.want == 201 ? c.size : 3) << c.what;
  }
  // The real server with the default floor: a declared length beyond the disk is refused before
  // the client is asked for the body.
  DavServer s;
  int fd = Dial(s.Addr());
  ASSERT_GE(fd, 0);
  // Expect: 100-continue asks the server to speak before the body is sent. A refusal must
  // therefore be the first line it returns, with no "100 Continue" before it.
  const std::string req =
      "PUT /big HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000000000\r\n"
      "Expect: 100-continue\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  char buf[256] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  EXPECT_GT(n, 0);
  EXPECT_TRUE(std::string_view(buf).starts_with("HTTP/1.1 507")) << buf;
  EXPECT_TRUE(std::filesystem::is_empty(s.Root()));
}

// A response writer that notes how much of the body had been written at each flush.
struct FlushRecorder : testing::http::Recorder {
  // Records the size reached so far, so the difference between neighbouring entries is the size of
  // one block.
  base::Error Flush() override {
    flushes.push_back(body.size());
    return nullptr;
  }
  std::vector<size_t> flushes;
};

// An infinite-depth listing goes out in blocks as the walk goes, not as one answer at the end.
TEST(Props, DeepListingIsWrittenAsTheWalkGoes) {
  DavServer s;
  for (int d = 0; d < 4; d++) {
    const std::string dir = s.Root() + "/d" + std::to_string(d);
    std::filesystem::create_directory(dir);
    for (int i = 0; i < 150; i++) WriteFile(dir + "/file-" + std::to_string(i) + ".txt", "x");
  }
  auto rec = Serve<FlushRecorder>(
      s.H(), {.method = "PROPFIND", .path = "/", .headers = {{"Depth", "infinity"}}});
  EXPECT_EQ(rec.code, 207);
  // The root, 4 folders and 4 times 150 files make 605 addresses; the listing has to be complete
  // although it is sent in pieces.
  EXPECT_EQ(Hrefs(rec.body).size(), 1u + 4 + 4 * 150);
  ASSERT_GE(rec.flushes.size(), 4u) << rec.body.size() << " bytes";
  // The last flush must cover the whole body, or the end of the listing would be left unsent at
  // that point.
  EXPECT_EQ(rec.flushes.back(), rec.body.size());
  size_t prev = 0;
  for (size_t f : rec.flushes) {
    // A block is sent once it has passed 64 KiB, so it may run over by the response that crossed
    // the line; 4096 bytes are allowed for that, 69632 in total.
    EXPECT_LE(f - prev, size_t(64 << 10) + 4096) << "a block holds one response past 64 KiB";
    prev = f;
  }
}

// A file system whose open of one name waits until the test lets it go.
class GateFS final : public FileSystem {
 public:
  // Wraps another file system and shares its ownership. The gated name is compared exactly, so it
  // must be spelled as the handler passes it.
  GateFS(std::shared_ptr<FileSystem> fs, std::string gated)
      : fs_(std::move(fs)), gated_(std::move(gated)) {}
  base::Error Mkdir(const base::Context& ctx, const std::string& n, uint32_t p) override {
    return fs_->Mkdir(ctx, n, p);
  }
  base::Result<FilePtr> OpenFile(const base::Context& ctx, const std::string& n, int flags,
                                 uint32_t p) override {
    // Announces its arrival under the mutex and then waits for the gate. The wait ends after 20
    // seconds in any case, so a test that does not open the gate is slowed and not blocked for
    // good. The lock is released before the real open below.
    if (n == gated_) {
      std::unique_lock l(mu_);
      waiting_++;
      cv_.notify_all();
      cv_.wait_for(l, std::chrono::seconds(20), [&] { return open_; });
    }
    return fs_->OpenFile(ctx, n, flags, p);
  }
  base::Error RemoveAll(const base::Context& ctx, const std::string& n) override {
    return fs_->RemoveAll(ctx, n);
  }
  base::Error Rename(const base::Context& ctx, const std::string& a,
                     const std::string& b) override {
    return fs_->Rename(ctx, a, b);
  }
  base::Result<FileInfoPtr> Stat(const base::Context& ctx, const std::string& n) override {
    return fs_->Stat(ctx, n);
  }
  // Waits up to 10 seconds until n opens of the gated name have arrived, and returns false if they
  // did not.
  bool WaitFor(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }
  // Opens the gate for good; later opens of the name pass straight through. A second call does no
  // harm, which the test relies on.
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<FileSystem> fs_;
  std::string gated_;
  // Guards waiting_ and open_; cv_ signals a change of either one, which is why both sides notify
  // all waiters.
  std::mutex mu_;
  std::condition_variable cv_;
  // Counts arrivals and is not lowered again, so it is not the number waiting at the moment.
  int waiting_ = 0;
  bool open_ = false;
};

// One client address runs a bounded number of infinite-depth walks at once; one more is answered
// 503 at once, while shallower listings and other clients are served.
TEST(Props, DeepWalksPerClientAreBounded) {
  DavServer s;
  std::filesystem::create_directories(s.Root() + "/slow");
  std::filesystem::create_directories(s.Root() + "/other/x");
  // Requests that walk through /slow stop at the gate, while those below /other do not touch it.
  auto gate = std::make_shared<GateFS>(s.H().FileSystem, "/slow");
  Handler h = s.H();
  h.FileSystem = gate;
  h.MaxDeepWalksPerClient = 2;
  base::Defer open([&] { gate->Open(); });
  const std::vector<std::pair<std::string, std::string>> deep = {{"Depth", "infinity"}};
  // Starts an infinite walk from the root on its own thread. The address is copied into the
  // closure, since the parameter is gone by the time the thread uses it.
  auto walk = [&](std::string remote) {
    return std::async(std::launch::async, [&, remote] {
      return Serve(h, {.method = "PROPFIND", .path = "/", .headers = deep, .remote = remote}).code;
    });
  };
  // The ports differ and the address is the same: the limit of 2 counts the client's address, so a
  // new connection does not earn a new allowance.
  auto a = walk("10.0.0.1:1000"), b = walk("10.0.0.1:1001");
  // The third request must come while both walks are certainly running; without this wait it could
  // arrive early and be accepted.
  ASSERT_TRUE(gate->WaitFor(2));
  auto over =
      Serve(h, {.method = "PROPFIND", .path = "/", .headers = deep, .remote = "10.0.0.1:9"});
  EXPECT_EQ(over.code, 503);
  EXPECT_EQ(over.h.Get("Retry-After"), "1");
  // Sent while both slots are still taken: a Depth 1 listing from the busy client, and deep walks
  // from other addresses, two of them IPv6 in brackets. They stay under /other because a walk that
  // reached /slow would wait at the gate.
  const std::vector<Req> served = {
      {.method = "PROPFIND", .path = "/other", .headers = {{"Depth", "1"}}, .remote = "10.0.0.1:9"},
      {.method = "PROPFIND", .path = "/other", .headers = deep, .remote = "10.0.0.2:9"},
      {.method = "PROPFIND", .path = "/other", .headers = deep, .remote = "[fd00::1]:9"},
      {.method = "PROPFIND", .path = "/other/x", .headers = deep, .remote = "[fd00::2]:9"},
  };
  for (const Req& q : served) EXPECT_EQ(Serve(h, q).code, 207) << q.remote << " " << q.path;
  gate->Open();
  EXPECT_EQ(a.get(), 207);
  EXPECT_EQ(b.get(), 207);
  // The same client may walk again once its earlier walks have ended, which shows that the slots
  // are given back.
  EXPECT_EQ(
      Serve(h, {.method = "PROPFIND", .path = "/", .headers = deep, .remote = "10.0.0.1:9"}).code,
      207);
}

// The match is exact: letter case, spaces and leading zeros make a value invalid. An empty text is
// invalid too, so a default for a missing Depth header has to be chosen before ParseDepth is
// called.
TEST(Handler, DepthValues) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"0", 0},
      {"1", 1},
      {"infinity", kDepthInfinity},
      {"", kDepthInvalid},
      {"2", kDepthInvalid},
      {"Infinity", kDepthInvalid},
      {" 1", kDepthInvalid},
      {"01", kDepthInvalid},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(ParseDepth(in), want) << in;
}

}  // namespace
}  // namespace xnet::webdav
