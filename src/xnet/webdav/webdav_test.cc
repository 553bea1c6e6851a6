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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>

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

TEST(Litmus, AllSuitesOverDir) {
  DavServer s;
  auto [rc, out] = Shell("cd " + s.Root() + " && timeout 120 litmus -k " + s.URL() + "/ 2>&1");
  std::istringstream in(out);
  std::string line, suite;
  int summaries = 0;
  const std::regex running(R"(-> running `(\w+)':)");
  const std::regex fail(R"(^\s*\d+\. (\w+)\.+ .*FAIL)");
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

struct Reply {
  int code = 0;
  std::string body;
  base::http::Header h;
};

// Sends one request to the handler directly; host is "dav.test".
Reply Do(const Handler& h, const std::string& method, const std::string& path,
         std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  auto r = base::http::NewRequest(base::Background(), method, "http://dav.test" + path,
                                  base::http::BodyOf(body));
  EXPECT_TRUE(r.has_value());
  r->ContentLength = int64_t(body.size());
  for (auto& [k, v] : headers) r->Header.Set(k, v);
  testing::http::Recorder rec;
  h.ServeHTTP(rec, *r);
  // A handler that wrote nothing leaves the server's default: 200.
  return {rec.code == 0 ? 200 : rec.code, rec.body, rec.h};
}

std::string ReadFile(const std::string& p) { return base::ReadWholeFile(p).value_or("<missing>"); }

void WriteFile(const std::string& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

const char* kLockBody =
    "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
    "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>";

std::string Lock(const Handler& h, const std::string& path, const std::string& depth = "0") {
  Reply r = Do(h, "LOCK", path, {{"Depth", depth}, {"Timeout", "Second-600"}}, kLockBody);
  EXPECT_TRUE(r.code == 200 || r.code == 201) << path << ": " << r.code << " " << r.body;
  std::string t = r.h.Get("Lock-Token");
  return t.size() > 2 ? t.substr(1, t.size() - 2) : "";
}

// The status of each method on a fresh tree holding /f (a file) and /d/g.
TEST(Handler, MethodStatuses) {
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int want;
  };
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
  for (const Case& c : cases) {
    DavServer s;
    WriteFile(s.Root() + "/f", "old");
    std::filesystem::create_directory(s.Root() + "/d");
    WriteFile(s.Root() + "/d/g", "g");
    Reply r = Do(s.H(), c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.code, c.want) << c.method << " " << c.path << ": " << r.body;
    if (r.code == 204) {
      EXPECT_EQ(r.body, "");
    } else if (r.code != 200 && r.code != 207) {
      EXPECT_EQ(r.body, StatusText(r.code)) << c.method << " " << c.path;
    }
  }
}

TEST(Handler, OptionsPrefixAndCopyDepth) {
  DavServer s;
  std::filesystem::create_directories(s.Root() + "/d/sub");
  WriteFile(s.Root() + "/d/sub/x", "x");
  Reply o = Do(s.H(), "OPTIONS", "/missing");
  EXPECT_EQ(o.h.Get("Allow"), "OPTIONS, LOCK, PUT, MKCOL");
  EXPECT_EQ(o.h.Get("DAV"), "1, 2");
  EXPECT_EQ(o.body, "");

  // A COPY of a folder with Depth 0 makes the empty folder only.
  EXPECT_EQ(Do(s.H(), "COPY", "/d", {{"Destination", "/e"}, {"Depth", "0"}}).code, 201);
  EXPECT_TRUE(std::filesystem::is_directory(s.Root() + "/e"));
  EXPECT_TRUE(std::filesystem::is_empty(s.Root() + "/e"));
  EXPECT_EQ(Do(s.H(), "COPY", "/d", {{"Destination", "/e"}}).code, 204);
  EXPECT_EQ(ReadFile(s.Root() + "/e/sub/x"), "x");

  Handler h = s.H();
  h.Prefix = "/dav";
  EXPECT_EQ(Do(h, "GET", "/other/d/sub/x").code, 404);
  EXPECT_EQ(Do(h, "GET", "/dav/d/sub/x").body, "x");
  EXPECT_EQ(Do(h, "PROPFIND", "/dav", {{"Depth", "0"}}).code, 207);
}

// COPY and MOVE refuse a destination at, below or above the source, however it is spelled:
// overwriting an ancestor would delete the source, copying into a descendant nests forever.
TEST(Handler, CopyMoveOntoOwnTree) {
  struct Case {
    std::string method, src, dst;
  };
  const std::vector<Case> cases = {
      {"COPY", "/a", "/a/b/c"},        {"COPY", "/a/", "/a"}, {"COPY", "/a", "/a/./"},
      {"MOVE", "/a/b", "/a"},          {"COPY", "/a/b", "/"}, {"MOVE", "/a", "/a//b"},
      {"COPY", "/a/b/../b", "/a/b/c"},
  };
  for (const Case& c : cases) {
    DavServer s;
    std::filesystem::create_directories(s.Root() + "/a/b");
    WriteFile(s.Root() + "/a/b/f", "keep");
    Reply r = Do(s.H(), c.method, c.src, {{"Destination", c.dst}, {"Overwrite", "T"}});
    EXPECT_EQ(r.code, 403) << c.method << " " << c.src << " -> " << c.dst;
    EXPECT_EQ(ReadFile(s.Root() + "/a/b/f"), "keep") << c.method << " " << c.src;
    EXPECT_FALSE(std::filesystem::exists(s.Root() + "/a/b/c")) << c.src << " -> " << c.dst;
  }
  // A sibling whose name starts with the source's is no descendant.
  DavServer s;
  std::filesystem::create_directories(s.Root() + "/a");
  EXPECT_EQ(Do(s.H(), "COPY", "/a", {{"Destination", "/ab"}}).code, 201);
}

// Lock tokens are random version-4 UUID URNs, not a counter.
TEST(Locks, TokensAreRandomUUIDs) {
  auto ls = NewMemLS();
  const base::Time now = base::Now();
  std::set<std::string> seen;
  const std::regex uuid(
      "urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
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

TEST(Locks, CreateRefreshExpire) {
  auto ls = NewMemLS();
  const base::Time t0 = base::Time::Unix(1700000000, 0);
  auto mk = [&](const std::string& root, bool zero, base::Duration d = base::Duration(-1)) {
    return ls->Create(t0,
                      LockDetails{.Root = root, .Duration = d, .OwnerXML = "", .ZeroDepth = zero});
  };
  auto file = mk("/dir/file", true);
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(mk("/dir", false).has_value()) << "an infinite lock above a lock";
  EXPECT_TRUE(mk("/dir", true).has_value());
  EXPECT_FALSE(mk("dir/./file", true).has_value()) << "names are cleaned";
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
  auto rel = ls->Confirm(t0, "/held", "", {Condition{.Not = false, .Token = *held, .ETag = ""}});
  ASSERT_TRUE(rel.has_value());
  EXPECT_TRUE(base::Is(ls->Unlock(t0.Add(base::Second * 5), *held), ErrLocked));
  (*rel)();
  EXPECT_TRUE(base::Is(ls->Unlock(t0.Add(base::Second * 5), *held), ErrNoSuchLock));
  EXPECT_FALSE(ls->Unlock(t0, *file));
}

TEST(Locks, ParseTimeout) {
  const std::vector<std::pair<std::string, int64_t>> ok = {{"", -1},
                                                           {"Infinite", -1},
                                                           {"Infinite, Second-60", -1},
                                                           {"Second-60", 60},
                                                           {" Second-4294967295 ", 4294967295LL},
                                                           {"Second-0", 0}};
  for (auto& [in, secs] : ok) {
    auto d = detail::ParseTimeout(in);
    ASSERT_TRUE(d.has_value()) << in;
    EXPECT_EQ(*d, secs < 0 ? base::Duration(-1) : base::Second * secs) << in;
  }
  for (std::string bad : {"Second-4294967296", "Second-", "second-60", "Second--5", "Second-+5",
                          "Second-5x", "Seconds-5", "Second-99999999999999999999"}) {
    EXPECT_FALSE(detail::ParseTimeout(bad).has_value()) << bad;
  }
}

TEST(Locks, ParseIfHeader) {
  using detail::IfList;
  auto c = [](std::string tok, std::string etag = "", bool no = false) {
    return Condition{.Not = no, .Token = std::move(tok), .ETag = std::move(etag)};
  };
  auto l1 = detail::ParseIfHeader(" (<urn:a> [\"e\"]) (Not <DAV:no-lock>)");
  ASSERT_TRUE(l1.has_value());
  EXPECT_EQ(*l1, (std::vector<IfList>{{"", {c("urn:a"), c("", "\"e\"")}},
                                      {"", {c("DAV:no-lock", "", true)}}}));
  auto l2 = detail::ParseIfHeader("<http://h/a> (tok) (<t2>) </b> ([\"x\"])");
  ASSERT_TRUE(l2.has_value());
  EXPECT_EQ(*l2,
            (std::vector<IfList>{
                {"http://h/a", {c("tok")}}, {"http://h/a", {c("t2")}}, {"/b", {c("", "\"x\"")}}}));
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
  const std::string mine = Lock(s.H(), "/locked");
  const std::string theirs = Lock(s.H(), "/other");
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(theirs.empty());
  auto etagOf = [&](const std::string& p) { return Do(s.H(), "GET", p).h.Get("ETag"); };
  // Placeholders for the entity tags the files have when each case runs.
  const std::string lockedTag = "{locked}";
  const std::string freeTag = "{free}";
  struct Case {
    std::string path, ifHdr;
    int want;
  };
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
    std::vector<std::pair<std::string, std::string>> hdrs;
    std::string ifHdr = c.ifHdr;
    for (std::string p : {"locked", "free"}) {
      if (size_t i = ifHdr.find("{" + p + "}"); i != std::string::npos) {
        ifHdr.replace(i, p.size() + 2, etagOf("/" + p));
      }
    }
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
  EXPECT_EQ(Do(s.H(), "COPY", "/locked", {{"Destination", "/copied"}}).code, 201);
  EXPECT_EQ(Do(s.H(), "COPY", "/free", {{"Destination", "/locked"}}).code, 423);
}

TEST(Locks, LockAndUnlockReplies) {
  DavServer s;
  std::filesystem::create_directory(s.Root() + "/d");
  WriteFile(s.Root() + "/d/f", "f");
  Reply created = Do(s.H(), "LOCK", "/new", {}, kLockBody);
  EXPECT_EQ(created.code, 201);
  EXPECT_TRUE(std::filesystem::exists(s.Root() + "/new"));
  EXPECT_NE(created.body.find("<D:timeout>Second-0</D:timeout>"), std::string::npos)
      << created.body;
  EXPECT_NE(created.body.find("<D:owner>me</D:owner>"), std::string::npos);
  EXPECT_NE(created.body.find("<D:lockroot><D:href>/new</D:href></D:lockroot>"), std::string::npos);
  const std::string tok = Lock(s.H(), "/d/f");
  EXPECT_EQ(Do(s.H(), "LOCK", "/d", {}, kLockBody).code, 423);
  EXPECT_EQ(Do(s.H(), "LOCK", "/d", {{"Depth", "0"}}, kLockBody).code, 200);
  // Refresh: one list, one token.
  Reply ref = Do(s.H(), "LOCK", "/d/f", {{"If", "(<" + tok + ">)"}, {"Timeout", "Second-60"}});
  EXPECT_EQ(ref.code, 200);
  EXPECT_NE(ref.body.find("Second-60"), std::string::npos);
  EXPECT_EQ(Do(s.H(), "LOCK", "/d/f", {{"If", "(<" + tok + "> <x>)"}}).code, 400);
  EXPECT_EQ(Do(s.H(), "LOCK", "/d/f", {{"If", "(<urn:uuid:nosuch>)"}}).code, 412);
  std::string shared = kLockBody;
  shared.replace(shared.find("exclusive"), 9, "shared");
  EXPECT_EQ(Do(s.H(), "LOCK", "/x", {}, shared).code, 501);
  EXPECT_EQ(Do(s.H(), "LOCK", "/x", {}, "<D:lockinfo xmlns:D=\"DAV:\">").code, 400);
  EXPECT_EQ(Do(s.H(), "UNLOCK", "/", {{"Lock-Token", "<" + tok + ">"}}).code, 204);
  EXPECT_EQ(Do(s.H(), "UNLOCK", "/", {{"Lock-Token", "<" + tok + ">"}}).code, 409);
}

struct fixedInfo final : FileInfo {
  std::string Name() const override { return "f"; }
  int64_t Size() const override { return 1234; }
  uint32_t Mode() const override { return 0100644; }
  base::Time ModTime() const override { return base::Time::Unix(1700000000, 0); }
  bool IsDir() const override { return false; }
};

TEST(Props, ETagAndDates) {
  EXPECT_EQ(*detail::FindETag(base::Background(), fixedInfo()), "\"17979cfe362a00004d2\"");
  EXPECT_EQ(detail::HTTPDate(base::Time::Unix(784111777, 0)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(Props, PropfindReplies) {
  DavServer s;
  std::filesystem::create_directory(s.Root() + "/d");
  WriteFile(s.Root() + "/d/a b.txt", "hello");
  Reply root = Do(s.H(), "PROPFIND", "/", {{"Depth", "0"}});
  EXPECT_EQ(root.code, 207);
  EXPECT_EQ(root.h.Get("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_NE(root.body.find("<D:href>/</D:href>"), std::string::npos) << root.body;
  EXPECT_NE(root.body.find("<D:displayname></D:displayname>"), std::string::npos);
  for (const char* p : {"resourcetype", "getlastmodified", "supportedlock"}) {
    EXPECT_NE(root.body.find(std::string("<D:") + p + ">"), std::string::npos) << p;
  }
  for (const char* p : {"getetag", "getcontentlength", "getcontenttype"}) {
    EXPECT_EQ(root.body.find(std::string("<D:") + p), std::string::npos) << p;
  }
  Reply d1 = Do(s.H(), "PROPFIND", "/d", {{"Depth", "1"}},
                "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontentlength/><D:getcontenttype/>"
                "<x:nope xmlns:x=\"urn:x\"/></D:prop></D:propfind>");
  EXPECT_EQ(d1.code, 207);
  EXPECT_NE(d1.body.find("<D:href>/d/</D:href>"), std::string::npos) << d1.body;
  EXPECT_NE(d1.body.find("<D:href>/d/a%20b.txt</D:href>"), std::string::npos) << d1.body;
  EXPECT_NE(d1.body.find("<D:getcontentlength>5</D:getcontentlength>"), std::string::npos);
  EXPECT_NE(d1.body.find("<D:getcontenttype>text/plain; charset=utf-8</D:getcontenttype>"),
            std::string::npos);
  EXPECT_NE(d1.body.find("<nope xmlns=\"urn:x\"></nope></D:prop><D:status>HTTP/1.1 404 Not Found"),
            std::string::npos)
      << d1.body;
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
  for (const char* sub : {"", "/open", "/closed"}) std::filesystem::create_directory(d + sub);
  WriteFile(d + "/ok.txt", "a");
  WriteFile(d + "/secret.txt", "b");
  ASSERT_EQ(::chmod(s.Root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((d + "/secret.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((d + "/closed").c_str(), 0311), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string sp = d + "/sock";
  ASSERT_LT(sp.size(), sizeof sa.sun_path);
  std::copy(sp.begin(), sp.end(), sa.sun_path);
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
  const std::set<std::string> all = {"/d/", "/d/ok.txt", "/d/secret.txt", "/d/open/", "/d/closed/"};
  EXPECT_EQ(hrefs(), all);
  EXPECT_EQ(hrefs("infinity"), all);
  ::setfsgid(65534);
  ::setfsuid(65534);
  base::Defer back([] {
    ::setfsuid(0);
    ::setfsgid(0);
  });
  ASSERT_EQ(::setfsuid(uid_t(-1)), 65534);
  const std::set<std::string> readable = {"/d/", "/d/ok.txt", "/d/open/"};
  EXPECT_EQ(hrefs(), readable);
  EXPECT_EQ(hrefs("infinity"), readable);
  EXPECT_EQ(hrefs("0", "/d/secret.txt"), std::set<std::string>{});
  EXPECT_EQ(hrefs("0", "/d/ok.txt"), std::set<std::string>{"/d/ok.txt"});
}

// A named pipe in the tree neither holds a listing nor a GET until someone opens its other end.
TEST(Props, NamedPipeHoldsNoRequest) {
  DavServer s;
  const std::string fifo = s.Root() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  WriteFile(s.Root() + "/f", "x");
  for (auto [method, depth] :
       {std::pair{"PROPFIND", "1"}, std::pair{"PROPFIND", "infinity"}, std::pair{"GET", ""}}) {
    const std::string path = std::string(method) == "GET" ? "/pipe" : "/";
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
        int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
      }
      reply.wait();
      ADD_FAILURE() << method << " " << depth << " waited on the pipe";
      continue;
    }
    Reply r = reply.get();
    if (std::string(method) == "PROPFIND") {
      EXPECT_EQ(r.code, 207) << depth;
      EXPECT_NE(r.body.find("<D:href>/f</D:href>"), std::string::npos) << r.body;
    }
  }
}

TEST(Props, ProppatchRefusesLiveAndUnstoredProperties) {
  DavServer s;
  WriteFile(s.Root() + "/f", "x");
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
  Reply dead = Do(s.H(), "PROPPATCH", "/f", {},
                  "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><z:dead xmlns:z=\"urn:z\">v"
                  "</z:dead></D:prop></D:set></D:propertyupdate>");
  EXPECT_NE(dead.body.find("HTTP/1.1 403 Forbidden"), std::string::npos) << dead.body;
}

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
  EXPECT_FALSE(d.Resolve(std::string("/a\0b", 4)).has_value());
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
  for (std::string n : {"", "/", "/..", "/a/../.."}) {
    EXPECT_TRUE(base::Is(d.RemoveAll(ctx, n), ErrInvalid)) << n;
    EXPECT_TRUE(base::Is(d.Rename(ctx, n, "/x"), ErrInvalid)) << n;
    EXPECT_TRUE(base::Is(d.Rename(ctx, "/f", n), ErrInvalid)) << n;
    EXPECT_TRUE(d.Stat(ctx, n).has_value()) << n;
  }
  EXPECT_TRUE(IsNotExist(d.Stat(ctx, std::string("/f\0", 3)).error()));
  EXPECT_EQ(ReadFile(s.Root() + "/f"), "x");
  EXPECT_EQ(Do(s.H(), "DELETE", "/").code, 405);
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
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    std::filesystem::create_directory(dir + "/share");
    std::ofstream(dir + "/sentinel") << "secret";
  }
  ~Outside() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

// Encoded climbs, separators and NUL bytes in request paths stay inside the share.
TEST(Curl, PathsStayInsideTheRoot) {
  Outside o;
  DavServer s(o.dir + "/share");
  WriteFile(o.dir + "/share/inside", "inside");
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
      std::string cmd =
          "curl -s --path-as-is -o /dev/null -w '%{http_code}' -X " + std::string(method) + " ";
      if (std::string(method) == "PUT") cmd += "--data-binary evil ";
      auto [rc, out] = Shell(cmd + "'" + s.URL() + p + "'");
      EXPECT_EQ(rc, 0) << method << " " << p << ": " << out;
      EXPECT_EQ(ReadFile(o.dir + "/sentinel"), "secret") << method << " " << p;
    }
    auto [rc, body] = Shell("curl -s --path-as-is '" + s.URL() + p + "'");
    EXPECT_EQ(body.find("secret"), std::string::npos) << p;
  }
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
  base::Defer cleanup([&] {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  });
  WriteFile(home + "/up.txt", "uploaded by cadaver\n");
  WriteFile(home + "/script", "ls\nput " + home +
                                  "/up.txt up.txt\nmkcol folder\ncopy up.txt folder/copy.txt\n"
                                  "move folder/copy.txt folder/moved.txt\nget folder/moved.txt " +
                                  home +
                                  "/down.txt\nlock up.txt\nunlock up.txt\nls folder\nquit\n");
  auto [rc, out] = Shell("cd " + home + " && HOME=" + home + " timeout 60 cadaver " + s.URL() +
                         "/ < " + home + "/script 2>&1");
  EXPECT_EQ(rc, 0) << out;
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

int Threads() {
  std::string st = ReadFile("/proc/self/status");
  size_t i = st.find("Threads:");
  return i == std::string::npos ? -1 : std::atoi(st.c_str() + i + 8);
}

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
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Idle clients, clients that never finish their header and one whose header is too large leave
// other clients served, hold no thread each, and the slow ones are cut off at the header timeout.
TEST(Flood, SlowIdleAndOversizedClientsLeaveOthersServed) {
  DavServer s("", "", base::Second * 2);
  WriteFile(s.Root() + "/f", "served");
  const int before = Threads();
  std::vector<int> idle, slow;
  base::Defer closeAll([&] {
    for (int fd : idle) ::close(fd);
    for (int fd : slow) ::close(fd);
  });
  for (int i = 0; i < 150; i++) {
    idle.push_back(Dial(s.Addr()));
    int fd = Dial(s.Addr());
    const std::string part = "PROPFIND / HTTP/1.1\r\nHost: x\r\nDepth: 1\r\n";
    ASSERT_EQ(::write(fd, part.data(), part.size()), ssize_t(part.size()));
    slow.push_back(fd);
  }
  ASSERT_TRUE(std::ranges::none_of(idle, [](int fd) { return fd < 0; }));

  int big = Dial(s.Addr());
  std::string huge = "GET /f HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a');
  (void)::send(big, huge.data(), huge.size(), MSG_NOSIGNAL);
  char buf[256] = {};
  ssize_t n = ::read(big, buf, sizeof buf - 1);
  ::close(big);
  EXPECT_GT(n, 0);
  EXPECT_TRUE(std::string_view(buf).starts_with("HTTP/1.1 431")) << buf;

  const base::Time t0 = base::Now();
  auto [rc, out] = Shell("curl -s -m 5 " + s.URL() + "/f");
  EXPECT_EQ(out, "served");
  EXPECT_LT(base::Since(t0), base::Second * 3);
  EXPECT_LT(Threads() - before, 32) << "threads while 300 clients wait";

  // The slow clients are closed once their header time is up.
  for (int fd : slow) {
    char c;
    EXPECT_LE(::read(fd, &c, 1), 0);
  }
  EXPECT_LT(base::Since(t0), base::Second * 8);
}

}  // namespace
}  // namespace xnet::webdav
