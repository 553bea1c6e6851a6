// The stat cache: what a listing answers later without asking the child, what empties it, and
// the replies and hrefs it hands on.
#include "drive/driveimpl/compositedav/statcache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tempfork/httprec/httprec.h"

namespace drive::driveimpl::compositedav {
namespace {

// A child's depth-1 listing of /docs: the folder, a file in form C (e + combining acute would be
// form D), and a subfolder.
const std::string kListing =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\">"
    "<D:response><D:href>/docs/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>"
    "</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
    "<D:response><D:href>/docs/caf%C3%A9.txt</D:href><D:propstat><D:prop><D:getcontentlength>"
    "4</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
    "</D:response>"
    "<D:response><D:href>/docs/sub/</D:href><D:propstat><D:prop/><D:status>HTTP/1.1 200 OK"
    "</D:status></D:propstat></D:response></D:multistatus>";

// Stands in for the machine a listing would come from. Each call of Fetch makes a new closure over
// this same object, so fetches counts real requests across all lookups of a test, and the Child
// must outlive the closures it hands out.
struct Child {
  int fetches = 0;
  Reply reply{.Status = 207, .Raw = kListing};
  std::function<Reply()> Fetch() {
    return [this] {
      ++fetches;
      return reply;
    };
  }
};

TEST(StatCache, AListingAnswersAgainWithinItsLifetimeAndWritesEmptyIt) {
  base::FakeClock clock;
  StatCache c(10 * base::Second, clock);
  Child ch;
  // The one fetch that the next six lookups live on: at depth 1 the reply is returned whole, and
  // its responses are also split into one entry per member.
  EXPECT_EQ(c.GetOrFetch("/docs", 1, ch.Fetch()), ch.reply);
  // The members answer depth-0 lookups; a name the listing lacks is known missing.
  Reply file = c.GetOrFetch("/docs/caf\x65\xcc\x81.txt", 0, ch.Fetch());  // asked in form D
  // The name asked here is e followed by U+0301, while the listing has the escaped composed letter
  // %C3%A9. Both must come down to one key, or this lookup would miss and be taken for an absent
  // name.
  EXPECT_EQ(file.Status, 207);
  // A member's answer is a complete document of its own: the listing's prolog and root element
  // around that one response, with the href spelled as the child sent it.
  EXPECT_EQ(file.Raw,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
            "<D:href>/docs/caf%C3%A9.txt</D:href><D:propstat><D:prop><D:getcontentlength>4"
            "</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
            "</D:response></D:multistatus>");
  EXPECT_NE(c.GetOrFetch("/docs", 0, ch.Fetch()).Raw.find("<D:href>/docs/</D:href>"),
            std::string::npos);
  EXPECT_NE(c.GetOrFetch("/docs/sub", 0, ch.Fetch()).Raw.find("/docs/sub/"), std::string::npos);
  // No request is made for this 404: a held listing of /docs that lacks the name is proof enough
  // that it is missing.
  EXPECT_EQ(c.GetOrFetch("/docs/absent", 0, ch.Fetch()), (Reply{.Status = 404, .Raw = ""}));

  clock.Advance(9 * base::Second);
  EXPECT_EQ(c.GetOrFetch("/docs/", 1, ch.Fetch()), ch.reply);
  clock.Advance(9 * base::Second);  // the hit renewed the lifetime
  // This is 18 s after the fetch, past the 10 s lifetime, but only 9 s after the last hit. The
  // path also comes without its leading slash, as it came with a trailing one before: all three
  // spellings share one key.
  EXPECT_EQ(c.GetOrFetch("docs", 1, ch.Fetch()).Status, 207);
  // Seven lookups so far, at both depths, and one request.
  EXPECT_EQ(ch.fetches, 1);

  c.Invalidate();
  c.GetOrFetch("/docs", 1, ch.Fetch());
  EXPECT_EQ(ch.fetches, 2);

  // The boundary counts as expired: an entry exactly 10 s old is fetched again.
  clock.Advance(10 * base::Second);  // expired, whether or not the sweep ran
  c.GetOrFetch("/docs", 1, ch.Fetch());
  EXPECT_EQ(ch.fetches, 3);
  c.Stop();
  clock.Advance(10 * base::Second);
  // The entry from the third fetch is 10 s old again, this time after Stop: lookups still work on
  // a stopped cache and still refuse what is too old.
  c.GetOrFetch("/docs", 1, ch.Fetch());
  EXPECT_EQ(ch.fetches, 4);
}

// Each case asks for the same path twice and reads the fetch count: 1 means the first reply was
// kept, 2 that it was not. In the /a/%zz case a single href with a broken escape discards the
// whole listing, its good first response included.
TEST(StatCache, KeepsOnly207And404AndNothingOfABadListing) {
  base::FakeClock clock;
  std::vector<std::string> logged;
  StatCache c(
      10 * base::Second, clock,
      [&](std::string_view f, std::span<const types::logger::Arg>) { logged.emplace_back(f); });
  struct Case {
    Reply reply;
    int depth;
    bool kept;
  } cases[] = {
      {{.Status = 500, .Raw = "boom"}, 1, false},
      {{.Status = 200, .Raw = "x"}, 0, false},
      {{.Status = 404, .Raw = ""}, 1, true},
      {{.Status = 207, .Raw = "<not-xml"}, 1, false},
      {{.Status = 207, .Raw = "<a/>"}, 1, false},
      {{.Status = 207,
        .Raw = "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/a</D:href></D:response>"
               "<D:response><D:href>/a/%zz</D:href></D:response></D:multistatus>"},
       1,
       false},
      {{.Status = 207, .Raw = "<whatever/>"}, 0, true},  // depth 0 is kept as it came
  };
  int i = 0;
  for (const auto& tc : cases) {
    // The emptied cache and a path of its own (/p0, /p1, ...) keep one case from answering for
    // another.
    c.Invalidate();
    Child ch{.reply = tc.reply};
    const std::string path = "/p" + std::to_string(i++);
    // What is not kept is still handed to the caller unchanged, bad XML as well as a 500.
    EXPECT_EQ(c.GetOrFetch(path, tc.depth, ch.Fetch()), tc.reply);
    c.GetOrFetch(path, tc.depth, ch.Fetch());
    EXPECT_EQ(ch.fetches, tc.kept ? 1 : 2) << tc.reply.Raw;
    if (tc.reply.Status == 404 && tc.depth == 1) {
      c.GetOrFetch(path, 0, ch.Fetch());  // a missing folder is missing at depth 0 too
      EXPECT_EQ(ch.fetches, 1);
    }
  }
  // Three cases are bad listings (<not-xml, <a/> and the %zz href), so 3 x 2 lines. The 500 and
  // the 200 are dropped without one.
  EXPECT_EQ(logged.size(), 6u);  // each bad listing, fetched twice
  // No cache: always fetched.
  Child ch;
  // With a null cache the free function asks the child on each call, so callers need no branch of
  // their own.
  GetOrFetch(nullptr, "/docs", 1, ch.Fetch());
  GetOrFetch(nullptr, "/docs", 1, ch.Fetch());
  EXPECT_EQ(ch.fetches, 2);
}

TEST(StatCache, DepthHeaderValues) {
  EXPECT_EQ(DepthValue("0"), 0);
  EXPECT_EQ(DepthValue("1"), 1);
  EXPECT_EQ(DepthValue("infinity"), 0x7fff);
  // Matching is exact, case and spaces included; whatever is not recognised falls back to 0, the
  // narrowest depth, and not to an error.
  for (const char* v : {"", "2", "Infinity", " 1", "01"}) EXPECT_EQ(DepthValue(v), 0) << v;
}

TEST(RewriteHrefs, MovesResponseAndLockrootHrefsBelowThePrefix) {
  // An href moves only when its tag directly follows <D:response> or <D:lockroot>: a newline
  // between them, or no such parent, leaves it alone. So does an href that holds another tag or
  // never closes. A relative a/ gains the missing slash and becomes /dom/node/a/.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<D:response><D:href>/a/b%20c</D:href>", "<D:response><D:href>/dom/node/a/b%20c</D:href>"},
      {"<D:response><D:href>a/</D:href>", "<D:response><D:href>/dom/node/a/</D:href>"},
      {"<D:lockroot><D:href>/f</D:href></D:lockroot>",
       "<D:lockroot><D:href>/dom/node/f</D:href></D:lockroot>"},
      {"<D:response>\n<D:href>/a</D:href>", "<D:response>\n<D:href>/a</D:href>"},
      {"<D:href>/a</D:href>", "<D:href>/a</D:href>"},
      {"<D:response><D:href>/a<x/></D:href>", "<D:response><D:href>/a<x/></D:href>"},
      {"<D:response><D:href>/a", "<D:response><D:href>/a"},
      {"<D:response><D:response><D:href>/</D:href>",
       "<D:response><D:response><D:href>/dom/node/</D:href>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteHrefs(c.in, "/dom/node"), c.want) << c.in;
  const std::string two = RewriteHrefs(kListing, "/dom/node");
  EXPECT_NE(two.find("<D:href>/dom/node/docs/caf%C3%A9.txt</D:href>"), std::string::npos);
  EXPECT_NE(two.find("<D:href>/dom/node/docs/sub/</D:href>"), std::string::npos);
}

// Fed in pieces cut at every point (and byte by byte), the rewriter gives what RewriteHrefs gives
// for the whole body, and holds back no more than the response being read.
TEST(HrefRewriter, PiecesGiveWhatTheWholeGives) {
  // Reopens the listing by cutting its closing tag, so that 50 more responses fit before the tag
  // is put back.
  std::string deep = kListing.substr(0, kListing.rfind("</D:multistatus>"));
  for (int i = 0; i < 50; ++i) {
    deep += "<D:response><D:href>/docs/f" + std::to_string(i) +
            "</D:href><D:propstat><D:prop/></D:propstat></D:response>";
  }
  deep += "</D:multistatus>";
  // Besides the two full listings: bodies that stop inside a tag or an href, which must come out
  // unchanged at the end, and a stray < right before a real tag, which must not hide the match
  // that follows it.
  const std::vector<std::string> bodies = {kListing,
                                           deep,
                                           "<D:respo",
                                           "<D:response><D:href>/a",
                                           "<D:lockroot><D:href>/f</D:href>x<",
                                           "<<D:response><D:href>/x</D:href>"};
  for (const std::string& body : bodies) {
    const std::string want = RewriteHrefs(body, "/dom/node");
    // Both ends are included, so the first or the second piece is also tried empty.
    for (size_t cut = 0; cut <= body.size(); ++cut) {
      HrefRewriter rw("/dom/node");
      std::string got = rw.Feed(std::string_view(body).substr(0, cut));
      got += rw.Feed(std::string_view(body).substr(cut));
      // Feed returns only what is already settled; without Finish, text still held back at the end
      // of the body would be lost.
      got += rw.Finish();
      ASSERT_EQ(got, want) << body << " cut at " << cut;
    }
    HrefRewriter rw("/dom/node");
    std::string got;
    size_t held = 0;
    for (char c : body) {
      got += rw.Feed(std::string_view(&c, 1));
      // Read after each byte, so held ends up as the most the rewriter kept at any moment.
      held = std::max(held, rw.Held());
    }
    got += rw.Finish();
    EXPECT_EQ(got, want) << body;
    // The longest single response here is a little over 180 bytes, while the 50 added ones come to
    // over 4,000. A rewriter that held back text in proportion to the body would pass 200 early.
    if (body == deep) EXPECT_LT(held, 200u) << "held back more than one response";
  }
}

TEST(WriteRewritten, AMultistatusIsMarkedXMLAndLosesTheChildsLength) {
  auto rec = tempfork::httprec::NewRecorder();
  // A length that no longer fits the body. Left in place, it would make a client stop reading
  // after 3 bytes.
  rec.Header().Set("Content-Length", "3");
  WriteRewritten(rec, Reply{.Status = 207, .Raw = kListing});
  auto& res = rec.Result();
  EXPECT_EQ(res.StatusCode, 207);
  EXPECT_EQ(res.Header.Get("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(res.Header.Get("Content-Length"), "");
  // The hrefs are expected as they stand in Raw: WriteRewritten adds no prefix itself.
  EXPECT_EQ(*rec.Body, kListing);

  auto missing = tempfork::httprec::NewRecorder();
  WriteRewritten(missing, Reply{.Status = 404, .Raw = ""});
  EXPECT_EQ(missing.Result().StatusCode, 404);
  EXPECT_EQ(*missing.Body, "");
}

}  // namespace
}  // namespace drive::driveimpl::compositedav
