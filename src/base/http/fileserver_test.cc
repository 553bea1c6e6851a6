// The static-file server through curl: files, ranges, conditional requests, listings, index
// files and redirects, and paths that try to leave the root.
#include "base/http/fileserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "base/http/server.h"
#include "base/http/server_test_util.h"
#include "base/net/net.h"

namespace base::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

void Write(const std::filesystem::path& p, std::string_view s) {
  std::ofstream(p) << s;
}

// A root with a file, a sub-directory with an index, a name needing escapes, and a secret
// file beside the root that no request may reach.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("sh -c 'command -v curl'").first != 0) GTEST_FAIL() << "curl is not installed (Debian: curl)";
    base_ = std::filesystem::temp_directory_path() / ("lk-fs-" + std::to_string(getpid()));
    std::filesystem::remove_all(base_);
    root_ = base_ / "root";
    std::filesystem::create_directories(root_ / "sub");
    std::filesystem::create_directories(root_ / "plain");
    Write(root_ / "a.txt", "0123456789");
    Write(root_ / "sub" / "index.html", "<p>index</p>");
    Write(root_ / "<b>&c.md", "escaped");
    Write(root_ / "plain" / "data", std::string("\x01\x02\x00\x03", 4));
    Write(base_ / "secret", "SECRET");
    srv_.Handler = FileServer(root_.string());
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    addr_ = (*l)->LocalAddr().String();
    l_ = std::move(*l);
    serving_ = std::thread([this] { srv_.Serve(*l_); });
  }
  void TearDown() override {
    srv_.Close();
    if (serving_.joinable()) serving_.join();
    std::filesystem::remove_all(base_);
  }
  std::pair<int, std::string> Curl(const std::string& args) {
    return Shell("curl -sS -i --path-as-is " + args);
  }
  std::string URL(const std::string& path) { return "'http://" + addr_ + path + "'"; }

  std::filesystem::path base_, root_;
  Server srv_;
  std::unique_ptr<net::Listener> l_;
  std::thread serving_;
  std::string addr_;
};

TEST_F(FileServerTest, FilesRangesAndTypes) {
  struct Case {
    std::string args;
    std::vector<std::string> want;
  } cases[] = {
      {URL("/a.txt"),
       {"HTTP/1.1 200", "Content-Type: text/plain; charset=utf-8", "Accept-Ranges: bytes",
        "Last-Modified: ", "\r\n\r\n0123456789"}},
      {"-r 2-4 " + URL("/a.txt"), {"HTTP/1.1 206", "Content-Range: bytes 2-4/10", "\r\n\r\n234"}},
      {"-r -3 " + URL("/a.txt"), {"HTTP/1.1 206", "Content-Range: bytes 7-9/10", "\r\n\r\n789"}},
      {"-r 8- " + URL("/a.txt"), {"HTTP/1.1 206", "Content-Range: bytes 8-9/10"}},
      {"-r 0-1,5-6 " + URL("/a.txt"),
       {"HTTP/1.1 206", "multipart/byteranges; boundary=", "Content-Range: bytes 0-1/10\r\n",
        "Content-Range: bytes 5-6/10\r\n"}},
      {"-r 50-60 " + URL("/a.txt"), {"HTTP/1.1 416", "Content-Range: bytes */10"}},
      {"-r x-y " + URL("/a.txt"), {"HTTP/1.1 200", "0123456789"}},
      {URL("/%3Cb%3E%26c.md"), {"HTTP/1.1 200", "text/markdown", "escaped"}},
      {URL("/plain/data"), {"HTTP/1.1 200", "Content-Type: application/octet-stream"}},
      {URL("/missing"), {"HTTP/1.1 404"}},
      {"-I " + URL("/a.txt"), {"HTTP/1.1 200", "Content-Length: 10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto [rc, out] = Curl(c.args);
    ASSERT_EQ(rc, 0) << out;
    for (const auto& w : c.want) EXPECT_THAT(out, HasSubstr(w)) << out;
  }
}

// A file larger than the copy buffer grows to, whole and in ranges that start and end inside a
// read, comes out byte for byte.
TEST_F(FileServerTest, LargeFilesWholeAndInRanges) {
  std::string data(1300007, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char((i * 2654435761u) >> 13);
  Write(root_ / "big.bin", data);
  const std::string got = (base_ / "got").string();
  struct Case {
    std::string range;
    size_t from, to;  // the bytes expected, [from, to)
  } cases[] = {{"", 0, data.size()},
               {"-r 40000-1000000 ", 40000, 1000001},
               {"-r 262143-262145 ", 262143, 262146},
               {"-r 1299000- ", 1299000, data.size()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto [rc, out] = Shell("curl -sSf -o " + got + " " + c.range + URL("/big.bin"));
    ASSERT_EQ(rc, 0) << out;
    std::ifstream in(got, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(body == data.substr(c.from, c.to - c.from)) << body.size();
  }
}

TEST_F(FileServerTest, ConditionalRequests) {
  // curl -z sends If-Modified-Since with the file's own time: unchanged since then.
  auto [rc, out] = Curl("-z " + (root_ / "a.txt").string() + " " + URL("/a.txt"));
  ASSERT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 304"));
  EXPECT_THAT(out, Not(HasSubstr("0123456789")));
  // A date before the change gets the file.
  std::tie(rc, out) = Curl("-H 'If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT' " + URL("/a.txt"));
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 200"));
  std::tie(rc, out) =
      Curl("-H 'If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT' " + URL("/a.txt"));
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 412"));
  // A range behind an out-of-date If-Range gets the whole file.
  std::tie(rc, out) =
      Curl("-r 0-1 -H 'If-Range: Mon, 01 Jan 2001 00:00:00 GMT' " + URL("/a.txt"));
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(out, HasSubstr("0123456789"));
}

TEST_F(FileServerTest, DirectoriesListingsAndRedirects) {
  struct Case {
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"/",
       {"HTTP/1.1 200", "text/html", "<a href=\"./a.txt\">a.txt</a>",
        "<a href=\"./sub/\">sub/</a>", "<a href=\"./%3Cb%3E&amp;c.md\">&lt;b&gt;&amp;c.md</a>"}},
      {"/sub", {"HTTP/1.1 301", "Location: /sub/\r\n"}},
      {"/sub?x=1", {"HTTP/1.1 301", "Location: /sub/?x=1\r\n"}},
      {"/sub/", {"HTTP/1.1 200", "<p>index</p>"}},
      {"/sub/index.html", {"HTTP/1.1 301", "Location: /sub/\r\n"}},
      {"/a.txt/", {"HTTP/1.1 301", "Location: /a.txt\r\n"}},
      {"/plain/", {"HTTP/1.1 200", "<a href=\"./data\">data</a>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [rc, out] = Curl(URL(c.path));
    ASSERT_EQ(rc, 0) << out;
    for (const auto& w : c.want) EXPECT_THAT(out, HasSubstr(w)) << out;
  }
}

TEST_F(FileServerTest, NoEscapeFromTheRoot) {
  for (std::string path : {"/../secret", "/sub/../../secret", "/%2e%2e/secret", "/%2E%2E/secret",
                           "/sub/..%2f..%2fsecret", "/..%5csecret", "/sub%5c..%5c..%5csecret",
                           "/%2e%2e%2f%2e%2e%2fsecret", "//../secret", "/a.txt%00"}) {
    SCOPED_TRACE(path);
    auto [rc, out] = Curl(URL(path));
    ASSERT_EQ(rc, 0) << out;
    EXPECT_THAT(out, Not(HasSubstr("SECRET")));
    EXPECT_THAT(out, ::testing::AnyOf(HasSubstr("HTTP/1.1 404"), HasSubstr("HTTP/1.1 400")));
  }
}

// Symbolic links resolve beneath the root: a link whose walk stays inside serves its target, one
// that leaves the tree by "..", by an absolute target or through a linked directory answers 404.
TEST_F(FileServerTest, LinksResolveBeneathTheRoot) {
  namespace fs = std::filesystem;
  fs::create_symlink("a.txt", root_ / "in");
  fs::create_symlink("../a.txt", root_ / "sub" / "up");
  fs::create_symlink("sub", root_ / "indir");
  fs::create_symlink("../secret", root_ / "out");
  fs::create_symlink("../../secret", root_ / "sub" / "deep");
  fs::create_symlink(base_ / "secret", root_ / "abs");
  fs::create_symlink(root_ / "a.txt", root_ / "absin");  // absolute, though it names a file inside
  fs::create_symlink(base_, root_ / "outdir");
  fs::create_symlink("/etc", root_ / "etc");
  fs::create_symlink("loop", root_ / "loop");
  fs::create_symlink("../secret", root_ / "sub" / "index.htm");
  fs::create_directories(root_ / "leak");
  fs::create_symlink("../../secret", root_ / "leak" / "index.html");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/in", "HTTP/1.1 200"},
      {"/sub/up", "HTTP/1.1 200"},
      {"/indir/", "HTTP/1.1 200"},
      {"/indir/up", "HTTP/1.1 200"},
      {"/out", "HTTP/1.1 404"},
      {"/sub/deep", "HTTP/1.1 404"},
      {"/abs", "HTTP/1.1 404"},
      {"/absin", "HTTP/1.1 404"},
      {"/outdir/secret", "HTTP/1.1 404"},
      {"/outdir/", "HTTP/1.1 404"},
      {"/etc/passwd", "HTTP/1.1 404"},
      {"/loop", "HTTP/1.1 404"},
      {"/sub/index.htm", "HTTP/1.1 404"},
      {"/leak/", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [rc, out] = Curl(URL(c.path));
    ASSERT_EQ(rc, 0) << out;
    EXPECT_THAT(out, HasSubstr(c.want)) << out;
    EXPECT_THAT(out, Not(HasSubstr("SECRET")));
    EXPECT_THAT(out, Not(HasSubstr("root:")));
  }
  EXPECT_THAT(Curl(URL("/in")).second, HasSubstr("\r\n\r\n0123456789"));
  EXPECT_THAT(Curl(URL("/indir/")).second, HasSubstr("<p>index</p>"));
}

TEST(CleanFilePath, StaysUnderTheRoot) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},
      {"a/b", "/a/b"},
      {"/../../x", "/x"},
      {"/a/./b/../../..", "/"},
      {"//a//b/", "/a/b"},
      {"/a\\..\\b", ""},
      {std::string("/a\0b", 4), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanFilePath(c.in), c.want) << c.in;
}

TEST(TypeByExtension, KnownAndUnknown) {
  EXPECT_EQ(TypeByExtension("x/y.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension("a.json"), "application/json");
  EXPECT_EQ(TypeByExtension("a.d/noext"), "");
  EXPECT_EQ(TypeByExtension("a.unknownext"), "");
}

}  // namespace
}  // namespace base::http
