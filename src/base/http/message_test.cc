/*
 * Checks the HTTP message types and the request router without a network. Status texts and
 * canonical header keys are compared with rows read from a golden file, while headers, URLs,
 * queries and path cleaning are checked against tables or a simple model. The router and redirect
 * tests build a Request with Req, let the code answer into an in-memory Recorder, and then compare
 * the status, header and body kept there. LK_TESTDATA must name the directory that holds the
 * golden file.
 */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "base/http/message.h"
#include "base/http/mux.h"

namespace base::http {
namespace {

// Records a response in memory.
class Recorder : public ResponseWriter {
 public:
  http::Header& Header() override { return h; }
  void WriteHeader(int c) override {
    // The first status wins: WriteHeader(404) followed by WriteHeader(200) leaves 404.
    if (code == 0) code = c;
  }
  io::IoResult Write(std::span<const uint8_t> p) override {
    // A write before any status implies 200, so handlers that only write text are recorded with
    // that code.
    if (code == 0) code = 200;
    body.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), nullptr};
  }
  base::Error Flush() override { return nullptr; }

  http::Header h;
  int code = 0;
  std::string body;
};

// Lines of testdata/go_golden.txt with the given tag, split at tabs.
std::vector<std::vector<std::string>> Golden(std::string_view tag) {
  // A file that can't be opened yields no rows rather than an error, so callers first assert that
  // they got some. Without that their loops would pass with nothing compared.
  std::ifstream f(std::string(LK_TESTDATA) + "/go_golden.txt");
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(f, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string c;
    while (std::getline(ss, c, '\t')) cols.push_back(c);
    // The tag stays in column 0, so a caller's data starts at index 1. An empty line splits into
    // no columns and is skipped.
    if (!cols.empty() && cols[0] == tag) out.push_back(cols);
  }
  return out;
}

// Drops the first and last character and leaves escapes as they are. s must not be empty: substr
// throws when its start lies past the end.
std::string Unquote(std::string s) { return s.substr(1, s.size() - 2); }

TEST(Status, TextsMatchGo) {
  auto rows = Golden("status");
  ASSERT_GT(rows.size(), 50u);
  for (auto& r : rows) EXPECT_EQ(StatusText(std::stoi(r[1])), r[2]) << r[1];
  // A code without a text gives an empty string, whether its class is in use (299) or not (999).
  EXPECT_EQ(StatusText(299), "");
  EXPECT_EQ(StatusText(999), "");
}

TEST(Header, CanonicalKeysMatchGo) {
  auto rows = Golden("key");
  ASSERT_FALSE(rows.empty());
  for (auto& r : rows) EXPECT_EQ(CanonicalHeaderKey(Unquote(r[1])), Unquote(r[2])) << r[1];
}

TEST(Header, MultimapOperations) {
  Header h;
  h.Add("content-type", "a");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  h.Add("Accept", "b");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  // Names that differ only in case share one entry, and Add appends to it, so both values come
  // back in the order they were added.
  EXPECT_EQ(h.Values("X-MULTI"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_FALSE(h.Has("missing"));
  h.Set("x-multi", "3");
  EXPECT_EQ(h.Values("X-Multi"), (std::vector<std::string>{"3"}));
  // The clone has to be independent of h: the deletion below must not reach it.
  Header c = h.Clone();
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_TRUE(c.Has("Content-Type"));
  // Keys keep the order they were first added in.
  std::vector<std::string> keys;
  for (auto& [k, v] : c) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Content-Type", "X-Multi", "Accept"}));
}

// 85,000 distinct names (about 1 MB of header) are added and found in linear time: about a
// second in the sanitizer build, where a scan of the list per Add takes minutes.
TEST(Header, ManyDistinctKeysAreIndexed) {
  constexpr int kN = 85000;
  auto start = std::chrono::steady_clock::now();
  Header h;
  // Names are added in lower case and looked up as "X-Name-", so each lookup has to canonicalise
  // its key to succeed.
  for (int i = 0; i < kN; i++) h.Add("x-name-" + std::to_string(i), "v" + std::to_string(i));
  for (int i = 0; i < kN; i++) {
    ASSERT_EQ(h.Get("X-Name-" + std::to_string(i)), "v" + std::to_string(i));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(h.Len(), size_t(kN));
  h.Add("X-NAME-7", "again");
  EXPECT_EQ(h.Values("x-name-7"), (std::vector<std::string>{"v7", "again"}));
  // Deleting a name near the front moves the later ones up by one. Lookups must still find the
  // last of them, and position 3, after names 0, 1 and 2, must now hold name 4.
  h.Del("x-name-3");
  EXPECT_FALSE(h.Has("X-Name-3"));
  EXPECT_EQ(h.Get("X-Name-84999"), "v84999");
  EXPECT_EQ(std::next(h.begin(), 3)->first, "X-Name-4");
}

// Random Add, Set and Del over 40 names, checked against a plain ordered list after every step.
TEST(Header, IndexMatchesOrderedList) {
  // The fixed seed makes the sequence repeatable, so a step number from a failure message leads to
  // the same state again.
  std::mt19937 rng(7);
  Header h;
  // The model: canonical names with their values, in the order the names were first added. A name
  // that is deleted and added again goes to the end.
  std::vector<std::pair<std::string, std::vector<std::string>>> want;
  int large = 0, small = 0;  // steps that ended above and at or below 16 names
  auto find = [&](const std::string& k) {
    return std::find_if(want.begin(), want.end(), [&](auto& e) { return e.first == k; });
  };
  for (int step = 0; step < 20000; step++) {
    int n = int(rng() % 40);
    std::string canon = "K-" + std::to_string(n);
    // About half the steps use the lower-case spelling, so "k-7" and "K-7" must lead to the same
    // entry.
    std::string key = rng() % 2 ? canon : "k-" + std::to_string(n);
    std::string val = std::to_string(step);
    // Three deletions to two additions keep about 16 of the 40 names present, so the list keeps
    // crossing the size where lookups switch to the index.
    switch (rng() % 5) {
      case 0:
      case 1:
      case 2:
        h.Del(key);
        // Deleting an absent name changes neither the header nor the model.
        if (auto it = find(canon); it != want.end()) want.erase(it);
        break;
      case 3:
        h.Set(key, val);
        if (auto it = find(canon); it != want.end()) {
          // Set on a name already present replaces its values but keeps its position.
          it->second = {val};
        } else {
          want.push_back({canon, {val}});
        }
        break;
      default:
        h.Add(key, val);
        if (auto it = find(canon); it != want.end()) {
          it->second.push_back(val);
        } else {
          want.push_back({canon, {val}});
        }
    }
    ASSERT_TRUE(std::equal(h.begin(), h.end(), want.begin(), want.end())) << "step " << step;
    // The comparison above walks the header in order; these lookups go by name, so an index that
    // points at the wrong entry shows up here.
    for (auto& [k, vs] : want) ASSERT_EQ(h.Values(k), vs) << "step " << step << " key " << k;
    ASSERT_FALSE(h.Has("K-40"));
    (want.size() > 16 ? large : small)++;
  }
  // Both sizes must be well covered, or the run would say little about moving between the plain
  // list and the index.
  EXPECT_GT(large, 1000);
  EXPECT_GT(small, 1000);
}

TEST(URL, Parse) {
  struct Case {
    std::string in;
    std::string scheme, host, path, raw_path, query, fragment, user, opaque;
    std::string str;  // String(), when it differs from in
  };
  // Fields left off the end of a row are empty strings, and the loop expects them empty in the
  // result too. RawPath is set only where Path can't reproduce the input: "/a%2Fb" decodes to
  // "/a/b", which would lose the %2F, while "/p q" encodes back to "/p%20q".
  std::vector<Case> cases = {
      {"http://example.com/a/b?x=1#frag", "http", "example.com", "/a/b", "", "x=1", "frag"},
      {"https://user:pw@[::1]:8443/p%20q", "https", "[::1]:8443", "/p q", "", "", "", "user:pw"},
      {"http://h/a%2Fb", "http", "h", "/a/b", "/a%2Fb"},
      {"/relative/path?q", "", "", "/relative/path", "", "q"},
      {"mailto:someone@example.com", "mailto", "", "", "", "", "", "", "someone@example.com"},
      {"HTTP://H:80", "http", "H:80", "", "", "", "", "", "", "http://H:80"},
      {"http://h/search?q=a|b", "http", "h", "/search", "", "q=a|b"},
      {"http://h/caf%C3%A9", "http", "h", "/caf\xc3\xa9", ""},
  };
  for (auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().String();
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->RawPath, c.raw_path) << c.in;
    EXPECT_EQ(u->RawQuery, c.query) << c.in;
    EXPECT_EQ(u->Fragment, c.fragment) << c.in;
    EXPECT_EQ(u->User ? u->User->String() : "", c.user) << c.in;
    EXPECT_EQ(u->Opaque, c.opaque) << c.in;
    EXPECT_EQ(u->String(), c.str.empty() ? c.in : c.str) << c.in;
  }
  auto u = ParseURL("http://[::1]:8080/");
  ASSERT_TRUE(u);
  // Hostname drops the brackets around an IPv6 address, though Host keeps them.
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8080");
  // In turn: an escape that isn't hexadecimal, a control character, an unclosed bracket and an
  // escape cut short.
  for (std::string bad : {"http://h/%zz", "http://h/\x01", "http://[::1/", "%"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

TEST(URL, RequestURI) {
  auto u = ParseRequestURI("/a/b?c=d");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Path, "/a/b");
  EXPECT_EQ(u->RequestURI(), "/a/b?c=d");
  EXPECT_EQ(ParseRequestURI("*")->Path, "*");
  EXPECT_EQ(ParseRequestURI("http://h/x")->Host, "h");
  // In a request target two leading slashes are part of the path, and no host is read from them.
  EXPECT_EQ(ParseRequestURI("//double")->Path, "//double");
  EXPECT_FALSE(ParseRequestURI("relative"));
  EXPECT_FALSE(ParseRequestURI(""));
  EXPECT_FALSE(ParseRequestURI("/a b"));
}

TEST(URL, Query) {
  Values v;
  // The result is an error, so false means success. "+" and "%20" both decode to a space, "k" gets
  // an empty value, "=v" has an empty key, and the empty pieces between ampersands are skipped.
  EXPECT_FALSE(ParseQuery("a=1&b=2&a=3&x=%20y+z&k&=v&&", &v));
  EXPECT_EQ(v.List("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(v.Get("x"), " y z");
  EXPECT_TRUE(v.Has("k"));
  EXPECT_EQ(v.Get(""), "v");
  // Encode sorts by key, the empty key first, and keeps the values of one key in their order.
  EXPECT_EQ(v.Encode(), "=v&a=1&a=3&b=2&k=&x=+y+z");
  Values bad;
  // A bad escape is reported, yet the pairs after it are still stored.
  EXPECT_TRUE(ParseQuery("%zz=1&ok=1", &bad));
  EXPECT_EQ(bad.Get("ok"), "1");
  // A semicolon does not separate pairs and is reported as an error.
  EXPECT_TRUE(ParseQuery("a=1;b=2", &bad));
  EXPECT_EQ(ParseURL("/p?q=%41%42")->Query().Get("q"), "AB");
}

TEST(CleanPath, Table) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},           {"/", "/"},
      {"a/b/../c", "a/c"}, {"//a//b/", "/a/b"},
      {"/../x", "/x"},     {"../../x", "../../x"},
      {"./a/.", "a"},      {"/a/b/c/../../d", "/a/d"},
      {"a/..", "."},       {"/..", "/"},
  };
  // A rooted path can't climb above "/", so "/../x" becomes "/x", while a relative one keeps its
  // leading "..". The trailing slash is dropped; the router puts it back itself.
  for (auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// Builds a request as parsed from its request line. The target must be one that ParseRequestURI
// accepts, since the result is dereferenced at once.
Request Req(std::string method, std::string target, std::string host = "example.com") {
  Request r;
  r.Method = method;
  r.RequestURI = target;
  r.URL = *ParseRequestURI(target);
  r.Host = host;
  return r;
}

TEST(ServeMux, Routing) {
  ServeMux mux;
  // Each handler writes a text of its own, so the recorded body tells which pattern won.
  auto tag = [](std::string t) { return [t](ResponseWriter& w, Request&) { w.WriteString(t); }; };
  mux.Handle("/", tag("root"));
  mux.Handle("/a", tag("a"));
  mux.Handle("/a/", tag("a/"));
  mux.Handle("/a/b/", tag("a/b/"));
  mux.Handle("/tree/", tag("tree/"));
  mux.Handle("other.com/a/", tag("other a/"));
  struct Case {
    std::string method, target, host;
    int code;
    std::string body_or_location;
  };
  // The last row shows the fallback: "other.com/a" is not registered, but the plain "/a" is, so
  // the request is neither redirected to "/a/" nor sent to the host's own subtree.
  std::vector<Case> cases = {
      {"GET", "/", "example.com", 200, "root"},
      {"GET", "/zzz", "example.com", 200, "root"},
      {"GET", "/a", "example.com", 200, "a"},
      {"GET", "/a/", "example.com", 200, "a/"},
      {"GET", "/a/x", "example.com", 200, "a/"},
      {"GET", "/a/b/c", "example.com", 200, "a/b/"},
      {"GET", "/tree", "example.com", 301, "/tree/"},
      {"GET", "/tree?x=1", "example.com", 301, "/tree/?x=1"},
      {"GET", "/a/../tree/x", "example.com", 301, "/tree/x"},
      {"GET", "//a", "example.com", 301, "/a"},
      {"GET", "/a/x", "other.com:8080", 200, "other a/"},
      {"GET", "/a", "other.com", 200, "a"},
  };
  for (auto& c : cases) {
    Recorder w;
    Request r = Req(c.method, c.target, c.host);
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.code, c.code) << c.target;
    if (c.code == 301) {
      EXPECT_EQ(w.h.Get("Location"), c.body_or_location) << c.target;
    } else {
      EXPECT_EQ(w.body, c.body_or_location) << c.target;
    }
  }
}

TEST(ServeMux, NotFoundAndStar) {
  ServeMux mux;
  mux.Handle("/only", [](ResponseWriter& w, Request&) { w.WriteString("x"); });
  Recorder w;
  Request r = Req("GET", "/other");
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.h.Get("X-Content-Type-Options"), "nosniff");
  Recorder w2;
  // The "*" target is answered before any pattern is tried. The close field depends on the request
  // being HTTP/1.1 or later, which here is the version a fresh Request has.
  Request star = Req("OPTIONS", "*");
  mux.ServeHTTP(w2, star);
  EXPECT_EQ(w2.code, 400);
  EXPECT_EQ(w2.h.Get("Connection"), "close");
}

TEST(Redirect, RelativeAndBody) {
  struct Case {
    std::string path, target, location;
  };
  // A relative target is resolved against the directory of the request path: "../up" from
  // "/dir/page" becomes "/dir/../up" and then "/up", with the query kept. A target with a scheme
  // passes unchanged.
  std::vector<Case> cases = {
      {"/dir/page", "other", "/dir/other"},
      {"/dir/page", "../up?x=1", "/up?x=1"},
      {"/dir/", "sub/", "/dir/sub/"},
      {"/a", "http://elsewhere/x", "http://elsewhere/x"},
  };
  for (auto& c : cases) {
    Recorder w;
    Request r = Req("GET", c.path);
    Redirect(w, r, c.target, StatusFound);
    EXPECT_EQ(w.code, 302);
    EXPECT_EQ(w.h.Get("Location"), c.location);
    EXPECT_EQ(w.body, "<a href=\"" + c.location + "\">Found</a>.\n\n");
  }
}

}  // namespace
}  // namespace base::http
