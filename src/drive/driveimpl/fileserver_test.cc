// The drive file server over a real folder, reached with curl: the token and share levels,
// names that try to leave the share, and names in another Unicode form.
#include "drive/driveimpl/fileserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "testing/nettest/nettest.h"

namespace drive::driveimpl {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so comparing with the expected text also catches a
// deleted file.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs a real server on a thread of the test process. The sentinel file lies beside the shared
// folder, not in it, so its text in a reply or a change to it shows that a request got out.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folders.
    dir_ = fs::path(::testing::TempDir()) / ("lk-fileserver-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "share" / "sub");
    std::ofstream(dir_ / "sentinel") << "outside";
    std::ofstream(dir_ / "share" / "caf\xc3\xa9.txt") << "composed";
    std::ofstream(dir_ / "share" / "sub" / "f") << "inside";
    auto s = FileServer::New();
    ASSERT_TRUE(s) << s.error().String();
    srv_ = std::move(*s);
    // Two shares on one folder; the second name has a space and parentheses, which arrive
    // percent-encoded in the URL.
    srv_->SetShares({{"docs", (dir_ / "share").string()}, {"my (2)", (dir_ / "share").string()}});
    const std::string line = srv_->Addr();
    const size_t bar = line.find('|');
    // A failed assertion leaves SetUp before the thread starts, which is why TearDown checks both
    // srv_ and joinable().
    ASSERT_EQ(bar, 64u) << line;
    token_ = line.substr(0, bar);
    addr_ = line.substr(bar + 1);
    // The socket has been listening since New, so a request sent before Serve gets going waits in
    // the queue and is not refused.
    serving_ = std::thread([this] { (void)srv_->Serve(); });
  }
  void TearDown() override {
    // Close has to come before join: it is what makes Serve return.
    if (srv_) (void)srv_->Close();
    if (serving_.joinable()) serving_.join();
    fs::remove_all(dir_);
  }
  // curl's status line and body for path, sent as it is.
  std::pair<std::string, std::string> Curl(const std::string& args, const std::string& path) {
    // --path-as-is stops curl from collapsing .. itself, which would hide the names under test.
    // The URL sits in single quotes for the shell, so a path must not contain one.
    auto [rc, out] =
        ::testing::nettest::Shell("curl -s --path-as-is --max-time 10 -w '\\n%{http_code}' " +
                                  args + " 'http://" + addr_ + path + "'");
    (void)rc;
    // The status is what -w put after the last newline, and the body may have newlines of its own:
    // inside\n200 splits into 200 and inside.
    const size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return {"none", out};
    return {out.substr(nl + 1), out.substr(0, nl)};
  }

  fs::path dir_;
  std::unique_ptr<FileServer> srv_;
  std::string token_, addr_;
  std::thread serving_;
};

TEST_F(FileServerTest, TokenThenShareThenThePathBelowIt) {
  // Same length as the token and wrong only in the last digit, so the contents must be compared to
  // the end; the 63-digit case below covers a wrong length.
  std::string near = token_;
  near.back() = near.back() == 'a' ? 'b' : 'a';
  struct Case {
    std::string path, code, body;
  } cases[] = {
      {"/" + token_ + "/docs/sub/f", "200", "inside"},
      {"/" + token_ + "/my%20%282%29/sub/f", "200", "inside"},
      {"/" + near + "/docs/sub/f", "403", ""},
      {"/" + token_.substr(0, 63) + "/docs/sub/f", "403", ""},
      {"/docs/sub/f", "403", ""},
      {"/" + token_, "400", ""},
      {"/" + token_ + "/", "400", ""},
      {"/" + token_ + "/nope/f", "404", ""},
      // A decomposed name finds the file stored composed.
      {"/" + token_ + "/docs/cafe%CC%81.txt", "200", "composed"},
      {"/" + token_ + "/docs/caf%C3%A9.txt", "200", "composed"},
  };
  for (const auto& c : cases) {
    auto [code, body] = Curl("", c.path);
    EXPECT_EQ(code, c.code) << c.path;
    EXPECT_EQ(body, c.body) << c.path;
  }
  auto [code, body] = Curl("-X PROPFIND -H 'Depth: 1'", "/" + token_ + "/docs/");
  EXPECT_EQ(code, "207");
  EXPECT_NE(body.find("sub"), std::string::npos) << body;
}

// Tries each name with GET, PUT and DELETE. The status is left open, since some names come down to
// a path inside the share; what counts is that the file outside is neither shown nor touched.
TEST_F(FileServerTest, NamesThatClimbStayInsideTheShare) {
  const std::string base = "/" + token_ + "/docs/";
  for (const std::string p :
       {"../sentinel", "../../sentinel", "%2e%2e/sentinel", "sub/%2e%2e/%2e%2e/sentinel",
        "..%2Fsentinel", "%2F..%2F..%2Fsentinel", "sub/..%2F..%2Fsentinel", "sentinel%00",
        "%2e%2e%2f%2e%2e%2fsentinel"}) {
    auto [code, body] = Curl("", base + p);
    EXPECT_NE(body, "outside") << p;
    (void)Curl("-X PUT --data-binary overwritten", base + p);
    (void)Curl("-X DELETE", base + p);
    // Checked after both writes: an overwritten sentinel would read overwritten, a deleted one
    // empty.
    EXPECT_EQ(ReadFile(dir_ / "sentinel"), "outside") << p;
  }
  // Dot names resolve inside the share: sub/../sub/f is sub/f.
  auto [code, body] = Curl("", base + "sub/%2e%2e/sub/f");
  EXPECT_EQ(code, "200");
  EXPECT_EQ(body, "inside");
}

// Linux lists one entry per thread of the process there. The server runs in this process, so its
// threads are counted too.
size_t Threads() {
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/task"); it != fs::directory_iterator(); ++it)
    ++n;
  return n;
}

TEST_F(FileServerTest, AFloodOfIdleConnectionsLeavesOthersServed) {
  // Taken after SetUp, so the serving thread is already in the count.
  const size_t before = Threads();
  const size_t colon = addr_.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(std::stoi(addr_.substr(colon + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  // Also runs when an ASSERT returns early. Declared after fds, it is destroyed first and still
  // finds the descriptors.
  base::Defer closeAll([&] {
    for (int fd : fds) ::close(fd);
  });
  // Connections that never send a request, well beyond what the server admits.
  for (int i = 0; i < 300; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ::usleep(500 * 1000);
  // A thread per connection would add about 300; the margin of 16 leaves room for the server's own
  // workers.
  EXPECT_LE(Threads(), before + 16);  // waiting connections hold no thread
  // Another client is served while they wait.
  std::string code;
  // Up to four tries half a second apart, ending at the first 200, so that a slow machine does not
  // fail the test.
  for (int i = 0; i < 4 && code != "200"; ++i) {
    code = Curl("", "/" + token_ + "/docs/sub/f").first;
    if (code != "200") ::usleep(500 * 1000);
  }
  EXPECT_EQ(code, "200");
}

}  // namespace
}  // namespace drive::driveimpl
