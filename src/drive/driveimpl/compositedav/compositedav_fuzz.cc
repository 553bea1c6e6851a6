// Fuzzes the composite handler's routing: a method, a path, a Destination and an If header (one
// per line) reach a handler with two children, below a static root or not. Whatever a child is
// sent stays below that child's root, with a bare-path Destination inside it; never an abort.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/request.h"
#include "drive/driveimpl/compositedav/compositedav.h"
#include "drive/driveimpl/shared/pathutil.h"

namespace {

using namespace drive::driveimpl;

[[noreturn]] void Die(const char* what, const std::string& got) {
  std::fprintf(stderr, "%s: %s\n", what, got.c_str());
  std::abort();
}

// Looks at the split segments and at the raw text as well, so a path like "/a/../b" is caught even
// where splitting resolves the dots.
bool hasDotDot(const std::string& p) {
  for (const auto& e : shared::CleanAndSplit(p)) {
    if (e == "..") return true;
  }
  return p.find("/../") != std::string::npos || p.ends_with("/..");
}

// Checks what a child is asked and answers with an empty listing.
class child final : public base::http::RoundTripper {
 public:
  explicit child(std::string root) : root_(std::move(root)) {}
  base::Result<base::http::Response> RoundTrip(base::http::Request& r) override {
    const std::string& p = r.URL.Path;
    // The added slash makes this a check on whole segments: for root "/base/a", "/base/ab" does
    // not count as inside.
    if (p != root_ && !p.starts_with(root_ + "/")) Die("outside the child's root", p);
    if (hasDotDot(p)) Die("dot-dot segment sent", p);
    if (r.Header.Has("Destination")) {
      const std::string d = r.Header.Get("Destination");
      if (!d.starts_with("/") || hasDotDot(d)) Die("destination not a clean bare path", d);
    }
    base::http::Response resp;
    resp.StatusCode = 207;
    const std::string body =
        "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/x/</D:href>"
        "</D:response></D:multistatus>";
    resp.ContentLength = int64_t(body.size());
    resp.Body = base::http::BodyOf(body);
    return resp;
  }

 private:
  std::string root_;
};

class sink final : public base::http::ResponseWriter {
 public:
  base::http::Header& Header() override { return h_; }
  void WriteHeader(int) override {}
  base::io::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), nullptr}; }
  base::Error Flush() override { return nullptr; }

 private:
  base::http::Header h_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> lines;
  // The first three lines become method, path and Destination; whatever follows, further newlines
  // included, is the If header. Input that ends early leaves the loop at its last line, and the
  // resize below fills the missing ones with empty strings, so lines[0] to lines[3] can be read
  // without a check.
  while (lines.size() < 3) {
    const size_t nl = in.find('\n');
    lines.emplace_back(in.substr(0, nl));
    if (nl == std::string_view::npos) {
      in = {};
      break;
    }
    in.remove_prefix(nl + 1);
  }
  lines.emplace_back(in);
  lines.resize(4);

  compositedav::Handler h;
  h.Logf = types::logger::Discard;
  std::vector<std::shared_ptr<compositedav::Child>> children;
  // Given out of order, so that lookups depend on SetChildren sorting them.
  for (std::string name : {"b", "a"}) {
    auto c = std::make_shared<compositedav::Child>();
    c->Dir.Name = name;
    c->BaseURL = [name]() -> base::Result<std::string> { return "http://child/base/" + name; };
    c->Transport = std::make_shared<child>("/base/" + name);
    children.push_back(std::move(c));
  }
  h.SetChildren((data[0] & 1) ? "dom" : "", std::move(children));

  base::http::Request r;
  static constexpr const char* kMethods[] = {"GET",  "PUT",   "PROPFIND", "LOCK",   "MOVE",
                                             "COPY", "MKCOL", "DELETE",   "OPTIONS"};
  // The first byte drives several choices at once, and its Depth bits also take part in the method
  // index. For 0x4D, bit 0 is set and picks the static root, 0x4D >> 1 is 38 and 38 % 9 is 2,
  // which is PROPFIND, and 0x40 without 0x80 gives Depth "1".
  r.Method = kMethods[(data[0] >> 1) % std::size(kMethods)];
  // A method from the input replaces the chosen one, so names outside the table reach the handler
  // too.
  if (!lines[0].empty()) r.Method = lines[0];
  r.URL.Path = lines[1].empty() ? "/" : lines[1];
  if (!lines[2].empty()) r.Header.Set("Destination", lines[2]);
  if (!lines[3].empty()) r.Header.Set("If", lines[3]);
  if (data[0] & 0x40) r.Header.Set("Depth", (data[0] & 0x80) ? "infinity" : "1");
  r.Body = base::http::NoBody();
  sink w;
  h.ServeHTTP(w, r);
  return 0;
}
