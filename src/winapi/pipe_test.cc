#include "winapi/pipe.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/format.h"
#include "base/http/server.h"
#include "base/io/io.h"
#include "winapi/errors.h"
#include "winapi/testutil_test.h"

namespace winapi {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHelperUser = "lkwinapi";
constexpr std::string_view kAllUsers = "D:P(A;;GWGR;;;BU)(A;;GWGR;;;SY)";

uint32_t Code(const base::Error& err) { return ErrnoOf(err).value_or(0); }

std::string Drain(base::io::Reader& r) {
  std::string out;
  uint8_t buf[512];
  for (;;) {
    auto [n, err] = r.Read(buf);
    out.append(reinterpret_cast<char*>(buf), n);
    if (err) return out;
  }
}

void WriteString(base::net::Conn& c, std::string_view s) {
  ASSERT_FALSE(c.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}).err);
}

// Runs cmd through the shell and returns its exit status and output.
using testutil::Shell;

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scoped_.emplace();
    root_ = scoped_->path();
    ASSERT_FALSE(root_.empty());
  }

  std::unique_ptr<PipeListener> Listen(std::string_view name, PipeConfig cfg = {}) {
    auto l = ListenPipe(name, cfg);
    EXPECT_TRUE(l) << l.error().String();
    return l ? std::move(*l) : nullptr;
  }

  // Accepts one connection on another thread.
  static std::future<base::Result<std::unique_ptr<base::net::Conn>>> AcceptAsync(PipeListener& l) {
    return std::async(std::launch::async, [&l] { return l.Accept(); });
  }

  static PipeConn& AsPipe(base::net::Conn& c) { return dynamic_cast<PipeConn&>(c); }

  static std::string Me() { return Token::Process().User().String(); }

  std::optional<testutil::ScopedRoot> scoped_;
  std::string root_;
};

TEST_F(PipeTest, NamesMapBelowTheRoot) {
  struct Case {
    std::string path;
    std::string file;  // relative to the run directory (the moved root), or empty
    uint32_t code;     // the error otherwise
  };
  const Case cases[] = {
      {R"(\\.\pipe\brackwood-S-1-5-21-1-2-3-1000)", "pipe/brackwood-s-1-5-21-1-2-3-1000", 0},
      {R"(\\.\PIPE\Foo)", "pipe/foo", 0},
      {R"(\\.\pipe\ProtectedPrefix\Administrators\Brackwood\brackwoodd)",
       "pipe-protected/brackwood%5Cbrackwoodd", 0},
      {R"(\\.\pipe\protectedprefix\ADMINISTRATORS\x)", "pipe-protected/x", 0},
      {R"(\\.\pipe\ProtectedPrefix\Administrators)", "pipe/protectedprefix%5Cadministrators", 0},
      {R"(\\.\pipe\.hidden)", "pipe/%2Ehidden", 0},
      {R"(\\.\pipe\a%b c)", "pipe/a%25b%20c", 0},
      {"\\\\.\\pipe\\a/b", "pipe/a%5Cb", 0},  // "/" is a separator, as in Win32 paths
      {"\\\\.\\pipe\\caf\xc3\xa9", "pipe/caf%C3%A9", 0},
      {R"(\\.\pipe\)", "", ERROR_INVALID_NAME},
      {R"(\\.\pipe\a\..\b)", "", ERROR_INVALID_NAME},
      {R"(\\.\pipe\..)", "", ERROR_INVALID_NAME},
      {R"(\\.\pipe\.\x)", "", ERROR_INVALID_NAME},
      {R"(\\.\pipe\a\\b)", "", ERROR_INVALID_NAME},
      {"\\\\.\\pipe\\/etc/passwd", "", ERROR_INVALID_NAME},
      {R"(\\.\pipe\ProtectedPrefix\Administrators\)", "", ERROR_INVALID_NAME},
      {R"(C:\Windows\x)", "", ERROR_INVALID_NAME},
      {"/tmp/sock", "", ERROR_INVALID_NAME},
      {std::string("\\\\.\\pipe\\a\0b", 12), "", ERROR_INVALID_NAME},
      {"\\\\.\\pipe\\" + std::string(257, 'x'), "", ERROR_FILENAME_EXCED_RANGE},
      {"\\\\.\\pipe\\" + std::string(90, '~'), "", ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case& c : cases) {
    auto p = PipeSocketPath(c.path);
    if (c.code == 0) {
      ASSERT_TRUE(p) << c.path << ": " << p.error().String();
      EXPECT_EQ(*p, root_ + "/" + c.file) << c.path;
    } else {
      ASSERT_FALSE(p) << c.path << " gave " << *p;
      EXPECT_EQ(Code(p.error()), c.code) << c.path;
      // The listener and dialer refuse it the same way, naming the path.
      auto l = ListenPipe(c.path);
      ASSERT_FALSE(l);
      EXPECT_EQ(Code(l.error()), c.code);
      EXPECT_TRUE(l.error().String().starts_with("open ")) << l.error().String();
      auto d = DialPipe(base::Background(), c.path);
      ASSERT_FALSE(d);
      EXPECT_EQ(Code(d.error()), c.code);
    }
  }
  // Names differing in case are one pipe.
  auto l = Listen(R"(\\.\pipe\Brackwood-Case)");
  auto accepted = AcceptAsync(*l);
  auto d = DialPipe(base::Background(), R"(\\.\pipe\BRACKWOOD-case)");
  ASSERT_TRUE(d) << d.error().String();
  EXPECT_TRUE(accepted.get());
}

TEST_F(PipeTest, ConnectionCarriesBothIdentities) {
  const std::string path = R"(\\.\pipe\Brackwood-Round)";
  const std::string sddl = base::Sprintf("O:%sD:P(A;;GWGR;;;%s)", Me(), Me());
  auto l = Listen(path, {.SecurityDescriptor = sddl});
  EXPECT_EQ(l->LocalAddr().Network, "pipe");
  EXPECT_EQ(l->LocalAddr().Name, path);
  auto accepted = AcceptAsync(*l);
  auto c = DialPipe(base::Background(), path);
  ASSERT_TRUE(c) << c.error().String();
  auto s = accepted.get();
  ASSERT_TRUE(s) << s.error().String();
  PipeConn& server = AsPipe(**s);
  PipeConn& client = **c;

  WriteString(client, "ping");
  uint8_t buf[16];
  auto [n, err] = server.Read(buf);
  ASSERT_FALSE(err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "ping");
  WriteString(server, "pong");
  ASSERT_FALSE(client.CloseWrite());
  EXPECT_EQ(Drain(server), "");  // the client's half-close is the end of the stream
  ASSERT_FALSE(server.Close());
  EXPECT_EQ(Drain(client), "pong");

  for (PipeConn* end : {&server, &client}) {
    EXPECT_EQ(end->ClientToken(), Token::Process());
    EXPECT_EQ(end->ClientProcessId(), getpid());
    EXPECT_EQ(end->ServerToken(), Token::Process());
    EXPECT_EQ(end->ServerProcessId(), getpid());
    EXPECT_EQ(end->Path(), path);
    EXPECT_EQ(end->RemoteAddr().String(), path);
  }
  EXPECT_TRUE(server.IsServerEnd());
  EXPECT_FALSE(client.IsServerEnd());

  // The server end reports the descriptor it enforces; the client end what the kernel enforces,
  // which for an owner-only pipe is the same owner and the same single grant.
  auto want = SecurityDescriptor::FromSDDL(sddl);
  ASSERT_TRUE(want);
  auto ss = server.SecurityInfo();
  ASSERT_TRUE(ss);
  EXPECT_EQ(ss->owner, want->owner);
  EXPECT_EQ(ss->dacl, want->dacl);
  auto cs = client.SecurityInfo();
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->owner, Token::Process().User());
  ASSERT_TRUE(cs->dacl);
  ASSERT_EQ(cs->dacl->size(), 1u);
  EXPECT_EQ((*cs->dacl)[0].sid, Token::Process().User());
}

TEST_F(PipeTest, SocketModeFollowsTheDescriptor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the socket file any group";
  struct Case {
    std::string sddl;
    mode_t mode;
    gid_t gid;
    std::vector<std::string> client_sids;  // the DACL a client reconstructs
  };
  const Case cases[] = {
      {"D:P(A;;GA;;;SY)", 0600, 0, {"S-1-5-18"}},
      {"D:P(A;;GR;;;WD)(A;;GA;;;SY)", 0600, 0, {"S-1-5-18"}},  // read alone admits no one
      {"D:P(A;;GWGR;;;S-1-22-2-4242)(A;;GWGR;;;SY)", 0660, 4242, {"S-1-5-18", "S-1-22-2-4242"}},
      {std::string(kAllUsers), 0666, 0, {"S-1-5-18", "S-1-22-2-0", "S-1-1-0"}},
      // Two groups: named in the ACL, the group bits show its mask.
      {"D:P(A;;GW;;;S-1-22-2-1)(A;;GW;;;S-1-22-2-2)(A;;GA;;;SY)",
       0660,
       0,
       {"S-1-5-18", "S-1-22-2-0"}},
      {"D:NO_ACCESS_CONTROL", 0666, 0, {"S-1-5-18", "S-1-22-2-0", "S-1-1-0"}},
  };
  for (const Case& c : cases) {
    auto l = Listen(R"(\\.\pipe\mode)", {.SecurityDescriptor = c.sddl});
    ASSERT_TRUE(l);
    struct stat st;
    ASSERT_EQ(stat(l->SocketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.sddl;
    EXPECT_EQ(st.st_gid, c.gid) << c.sddl;
    auto accepted = AcceptAsync(*l);
    auto d = DialPipe(base::Background(), R"(\\.\pipe\mode)");
    ASSERT_TRUE(d);
    auto sd = (*d)->SecurityInfo();
    ASSERT_TRUE(sd);
    std::vector<std::string> sids;
    for (const Ace& a : *sd->dacl) sids.push_back(a.sid.String());
    EXPECT_EQ(sids, c.client_sids) << c.sddl;
    EXPECT_TRUE(accepted.get());
    ASSERT_FALSE(l->Close());
    EXPECT_FALSE(fs::exists(l->SocketPath()));
  }
}

TEST_F(PipeTest, ListenErrors) {
  const std::string path = R"(\\.\pipe\Brackwood-Errors)";
  // A served pipe cannot be created again; a stale socket file is taken over.
  {
    auto l = Listen(path);
    auto again = ListenPipe(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(Code(again.error()), ERROR_ACCESS_DENIED);
    EXPECT_EQ(again.error().String(), "open " + path + ": Access is denied.");
  }
  std::string sock = *PipeSocketPath(path);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::strncpy(sun.sun_path, sock.c_str(), sizeof sun.sun_path - 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  close(s);
  auto d = DialPipe(base::Background(), path);
  ASSERT_FALSE(d);
  EXPECT_EQ(Code(d.error()), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(Listen(path));

  // A file that is not a socket is not a pipe, and is not replaced.
  fs::create_directories(root_ + "/pipe");
  std::string file = *PipeSocketPath(R"(\\.\pipe\plain)");
  { std::ofstream(file) << "x"; }
  auto pl = ListenPipe(R"(\\.\pipe\plain)");
  ASSERT_FALSE(pl);
  EXPECT_EQ(Code(pl.error()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Code(DialPipe(base::Background(), R"(\\.\pipe\plain)").error()), ERROR_ACCESS_DENIED);

  // A link in a pipe's place is never followed.
  fs::create_symlink(*PipeSocketPath(path), *PipeSocketPath(R"(\\.\pipe\link)"));
  EXPECT_EQ(Code(DialPipe(base::Background(), R"(\\.\pipe\link)").error()), ERROR_ACCESS_DENIED);

  auto bad = ListenPipe(R"(\\.\pipe\x)", {.SecurityDescriptor = "D:(A;;GA;;;NOPE)"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().String().starts_with("convert D:(A;;GA;;;NOPE): "))
      << bad.error().String();
  auto owner = ListenPipe(
      R"(\\.\pipe\x)", {.SecurityDescriptor = "O:" + UserSID(4242).String() + "D:P(A;;GA;;;SY)"});
  ASSERT_FALSE(owner);
  EXPECT_EQ(Code(owner.error()), ERROR_INVALID_OWNER);
  auto msg = ListenPipe(R"(\\.\pipe\x)", {.MessageMode = true});
  ASSERT_FALSE(msg);
  EXPECT_EQ(Code(msg.error()), ERROR_NOT_SUPPORTED);
}

TEST_F(PipeTest, DialNotFoundAndBusy) {
  const std::string path = R"(\\.\pipe\Brackwood-Busy)";
  auto missing = DialPipe(base::Background(), path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrFileNotFound));
  EXPECT_EQ(missing.error().String(),
            "open " + path + ": The system cannot find the file specified.");

  // With a backlog of 0 one connection waits for Accept; the next finds the pipe busy and
  // retries until its context ends.
  auto l = Listen(path, {.Backlog = 0});
  auto first = DialPipe(base::Background(), path);
  ASSERT_TRUE(first) << first.error().String();
  // The clock starts before the context's deadline is set, so the bound below cannot be
  // missed by the time between the two.
  base::Time start = base::Now();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 150 * base::Millisecond);
  auto busy = DialPipe(ctx, path);
  cancel();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), base::DeadlineExceeded)) << busy.error().String();
  EXPECT_GE(base::Since(start), 150 * base::Millisecond);

  // A retrying dialer gets through once the server accepts.
  auto later = std::async(std::launch::async, [&] { return DialPipe(base::Background(), path); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto a1 = l->Accept();
  ASSERT_TRUE(a1);
  auto c2 = later.get();
  ASSERT_TRUE(c2) << c2.error().String();
  auto a2 = l->Accept();
  ASSERT_TRUE(a2);
  WriteString(**c2, "second");
  uint8_t buf[16];
  auto [n, err] = (*a2)->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "second");

  // A cancelled context stops the retries too.
  auto [cctx, ccancel] = base::WithCancel(base::Background());
  auto third = DialPipe(base::Background(), path);  // fills the one slot again
  ASSERT_TRUE(third);
  auto cancelled = std::async(std::launch::async, [&, c = cctx] { return DialPipe(c, path); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ccancel();
  auto r = cancelled.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Canceled));
}

TEST_F(PipeTest, DeadlinesAndClose) {
  const std::string path = R"(\\.\pipe\Brackwood-Deadlines)";
  auto l = Listen(path);
  // A client gone before Accept is skipped.
  auto gone = DialPipe(base::Background(), path);
  ASSERT_TRUE(gone);
  (*gone)->Close();
  auto c = DialPipe(base::Background(), path);
  ASSERT_TRUE(c);
  WriteString(**c, "hi");
  auto s = l->Accept();
  ASSERT_TRUE(s);
  uint8_t buf[16];
  auto r0 = (*s)->Read(buf);
  ASSERT_FALSE(r0.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r0.n), "hi");

  // A deadline in the past fails at once; one that passes cuts a pending read off; clearing it
  // makes the connection usable again.
  ASSERT_FALSE((*c)->SetReadDeadline(base::Now().Add(-base::Second)));
  auto r1 = (*c)->Read(buf);
  EXPECT_TRUE(base::net::IsTimeout(r1.err)) << r1.err.String();
  ASSERT_FALSE((*c)->SetReadDeadline(base::Now().Add(50 * base::Millisecond)));
  base::Time start = base::Now();
  auto r2 = (*c)->Read(buf);
  EXPECT_TRUE(base::net::IsTimeout(r2.err));
  EXPECT_GE(base::Since(start), 40 * base::Millisecond);
  ASSERT_FALSE((*c)->SetReadDeadline(base::Time()));
  WriteString(**s, "ok");
  auto r3 = (*c)->Read(buf);
  ASSERT_FALSE(r3.err);
  EXPECT_EQ(r3.n, 2u);

  // Close unblocks a blocked read on the same end.
  auto blocked = std::async(std::launch::async, [&] { return (*c)->Read(buf); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_FALSE((*c)->Close());
  auto r4 = blocked.get();
  EXPECT_TRUE(base::Is(r4.err, base::net::ErrClosed)) << r4.err.String();
  // The peer sees the end of the stream, and its writes fail as to a closing pipe.
  EXPECT_TRUE(base::Is((*s)->Read(buf).err, base::io::ErrEOF));
  base::io::IoResult w;
  for (int i = 0; i < 3 && !w.err; i++) w = (*s)->Write({buf, 1});
  EXPECT_EQ(Code(w.err), ERROR_NO_DATA) << w.err.String();

  // Close unblocks Accept, later Accepts fail at once, and the pipe is gone.
  auto pending = AcceptAsync(*l);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_FALSE(l->Close());
  auto a = pending.get();
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), base::net::ErrClosed));
  EXPECT_TRUE(base::Is(l->Accept().error(), base::net::ErrClosed));
  EXPECT_FALSE(l->Close());
  EXPECT_TRUE(base::Is(DialPipe(base::Background(), path).error(), ErrFileNotFound));
}

TEST_F(PipeTest, HTTPOverAPipeWithCurl) {
  auto l = Listen(R"(\\.\pipe\brackwood-http)", {.SecurityDescriptor = std::string(kAllUsers)});
  ASSERT_TRUE(l);
  base::http::Server srv;
  srv.Handler = [](base::http::ResponseWriter& w, base::http::Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteString("hello over a pipe\n");
  };
  auto served = std::async(std::launch::async, [&] { return srv.Serve(*l); });
  auto [rc, out] = Shell(
      base::Sprintf("curl -sS --max-time 10 --unix-socket '%s' http://x/ 2>&1", l->SocketPath()));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "hello over a pipe\n");
  ASSERT_FALSE(srv.Close());
  EXPECT_TRUE(base::Is(served.get(), base::http::ErrServerClosed));
}

// The client side of the two-uid tests: the test binary runs itself under setpriv as another
// user, with LK_WINAPI_TEST_PIPE set to "<what> <pipe path>", and prints what it saw.
TEST(PipeHelper, OtherUser) {
  const char* spec = std::getenv("LK_WINAPI_TEST_PIPE");
  if (spec == nullptr) GTEST_SKIP() << "runs only as the helper of PipeTest.TwoUsers";
  std::string_view s(spec);
  std::string what(s.substr(0, s.find(' ')));
  std::string path(s.substr(s.find(' ') + 1));
  if (what == "serve") {
    // Listens with the descriptor LK_WINAPI_TEST_SDDL until told to stop.
    std::string sig = std::getenv("LK_WINAPI_TEST_SIG");
    auto l = ListenPipe(path, {.SecurityDescriptor = std::getenv("LK_WINAPI_TEST_SDDL")});
    std::printf("listen=%u\n", l ? 0 : Code(l.error()));
    std::ofstream(sig + "/ready").put('1');
    for (int i = 0; i < 1500 && !fs::exists(sig + "/release"); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return;
  }
  if (what == "listen") {
    auto l = ListenPipe(path);
    std::printf("listen=%u\n", l ? 0 : Code(l.error()));
    // Nor can the kernel be asked directly: the protected directory is not ours to write.
    std::string file = *PipeSocketPath(path);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strncpy(sun.sun_path, file.c_str(), sizeof sun.sun_path - 1);
    std::printf("bind=%d\n",
                bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0 ? 0 : errno);
    return;
  }
  auto c = DialPipe(base::Background(), path);
  if (!c) {
    std::printf("dial=%u\n", Code(c.error()));
    return;
  }
  // A server that never answers fails the test instead of hanging it.
  (*c)->SetDeadline(base::Now().Add(10 * base::Second));
  std::string hello = base::Sprintf("pid %d\n", getpid());
  (*c)->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()});
  std::string reply = Drain(**c);
  auto sd = (*c)->SecurityInfo();
  std::printf("dial=ok server=%s serverpid=%d owner=%s reply=[%s]\n",
              (*c)->ServerToken().User().String().c_str(), int((*c)->ServerProcessId()),
              sd ? sd->owner->String().c_str() : "?", reply.c_str());
}

class PipeTwoUsers : public PipeTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a user and switch to it";
    PipeTest::SetUp();
    ASSERT_EQ(std::system(base::Sprintf("id %s >/dev/null 2>&1 || useradd -r -M -s "
                                        "/usr/sbin/nologin %s",
                                        kHelperUser, kHelperUser)
                              .c_str()),
              0);
    passwd* pw = getpwnam(kHelperUser);
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }

  // Runs the helper as the other user, with the further environment env; returns its output.
  std::string Helper(const std::string& what, const std::string& path,
                     const std::string& env = "") {
    auto [rc, out] = testutil::RunSelfAs(
        kHelperUser,
        base::Sprintf("%s LK_WINAPI_ROOT='%s' LK_WINAPI_TEST_PIPE='%s %s'", env, root_, what, path),
        "PipeHelper.OtherUser");
    EXPECT_EQ(rc, 0) << out;
    return out;
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(PipeTwoUsers, AdmittedClientIsIdentified) {
  const std::string path = R"(\\.\pipe\ProtectedPrefix\Administrators\Brackwood\brackwoodd)";
  auto l = Listen(path, {.SecurityDescriptor = std::string(kAllUsers)});
  auto served = std::async(std::launch::async, [&]() -> std::string {
    auto a = l->Accept();
    if (!a) return "accept: " + a.error().String();
    PipeConn& c = AsPipe(**a);
    char buf[64] = {};
    size_t got = 0;
    while (got == 0 || buf[got - 1] != '\n') {
      auto [n, err] = c.Read({reinterpret_cast<uint8_t*>(buf) + got, sizeof buf - 1 - got});
      if (err) return "read: " + err.String();
      got += n;
    }
    // The server acts as the client, and back.
    std::string acting;
    if (base::Error e = ImpersonateNamedPipeClient(c)) return "impersonate: " + e.String();
    acting = Token::Current().User().String();
    RevertToSelf();
    std::string id = base::Sprintf("uid=%d %spid=%d acting=%s self=%s", c.ClientToken().Uid(), buf,
                                   c.ClientProcessId(), acting, Token::Current().User().String());
    c.Write({reinterpret_cast<const uint8_t*>(id.data()), id.size()});
    return id;
  });
  std::string out = Helper("dial", path);
  std::string id = served.get();
  // The helper wrote its pid; the server read the same pid from the peer credentials.
  size_t at = id.find("pid ");
  ASSERT_NE(at, std::string::npos) << id;
  std::string pid = id.substr(at + 4, id.find('\n') - at - 4);
  EXPECT_NE(id.find("uid=" + std::to_string(uid_) + " "), std::string::npos) << id;
  EXPECT_NE(id.find("\npid=" + pid + " "), std::string::npos) << id;
  EXPECT_NE(id.find("acting=" + UserSID(uid_).String() + " self=S-1-5-18"), std::string::npos)
      << id;
  EXPECT_NE(out.find(base::Sprintf("dial=ok server=S-1-5-18 serverpid=%d owner=S-1-5-18 reply=[%s]",
                                   getpid(), id)),
            std::string::npos)
      << out;
  EXPECT_EQ(l->Refused(), 0u);
}

TEST_F(PipeTwoUsers, RefusedClients) {
  // Owner-only: the socket file's mode already refuses the other user.
  {
    auto l = Listen(R"(\\.\pipe\owner-only)", {.SecurityDescriptor = "D:P(A;;GWGR;;;SY)"});
    std::string out = Helper("dial", R"(\\.\pipe\owner-only)");
    EXPECT_NE(out.find("dial=5"), std::string::npos) << out;
    base::http::Server srv;
    srv.Handler = [](base::http::ResponseWriter& w, base::http::Request&) { w.WriteString("x"); };
    auto served = std::async(std::launch::async, [&] { return srv.Serve(*l); });
    auto [rc, curl] =
        Shell(base::Sprintf("setpriv --reuid=%s --regid=%s --clear-groups curl -sS "
                            "--unix-socket '%s' http://x/ 2>&1",
                            kHelperUser, kHelperUser, l->SocketPath()));
    EXPECT_EQ(rc, 7) << curl;  // couldn't connect
    srv.Close();
    served.get();
  }
  // Everyone but this user: the socket file's ACL names the user, so the open fails.
  {
    auto l =
        Listen(R"(\\.\pipe\not-you)",
               {.SecurityDescriptor = base::Sprintf("D:P(D;;GW;;;%s)%s", UserSID(uid_).String(),
                                                    std::string(kAllUsers).substr(3))});
    std::string out = Helper("dial", R"(\\.\pipe\not-you)");
    EXPECT_NE(out.find("dial=5"), std::string::npos) << out;
    EXPECT_EQ(l->Refused(), 0u);
  }
  // A descriptor the permissions cannot say: everyone but this user's group. The kernel lets
  // the connection through, the access check closes it, and the hook hears of it.
  std::vector<PipeRefusal> refusals;
  std::mutex mu;
  PipeConfig cfg{
      .SecurityDescriptor = base::Sprintf("D:P(D;;GW;;;%s)%s", GroupSID(gid_).String(),
                                          std::string(kAllUsers).substr(3)),
      .OnRefused =
          [&](const PipeRefusal& r) {
            std::lock_guard lock(mu);
            refusals.push_back(r);
          },
  };
  auto l = Listen(R"(\\.\pipe\not-your-group)", cfg);
  auto pending = AcceptAsync(*l);
  std::string out = Helper("dial", R"(\\.\pipe\not-your-group)");
  EXPECT_NE(out.find("dial=ok server=S-1-5-18"), std::string::npos) << out;
  EXPECT_NE(out.find("reply=[]"), std::string::npos) << out;
  EXPECT_EQ(l->Refused(), 1u);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].ClientToken.Uid(), uid_);
    EXPECT_GT(refusals[0].ClientProcessId, 0);
    EXPECT_EQ(refusals[0].Path, R"(\\.\pipe\not-your-group)");
    EXPECT_TRUE(base::Is(refusals[0].Err, ErrAccessDenied));
  }
  // Accept never returned the refused connection, and still serves the admitted.
  auto me = DialPipe(base::Background(), R"(\\.\pipe\not-your-group)");
  ASSERT_TRUE(me);
  auto a = pending.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(AsPipe(**a).ClientToken(), Token::Process());
}

TEST_F(PipeTwoUsers, ProtectedPrefixNeedsAnAdministrator) {
  const std::string path = R"(\\.\pipe\ProtectedPrefix\Administrators\Brackwood\brackwoodd)";
  {
    auto l = Listen(path);  // creates the protected directory, as root
  }
  struct stat st;
  ASSERT_EQ(stat((root_ + "/pipe-protected").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
  std::string out = Helper("listen", path);
  EXPECT_NE(out.find("listen=5\n"), std::string::npos) << out;
  EXPECT_NE(out.find(base::Sprintf("bind=%d\n", EACCES)), std::string::npos) << out;
  // An ordinary name is the other user's to create.
  out = Helper("listen", R"(\\.\pipe\brackwood-theirs)");
  EXPECT_NE(out.find("listen=0\n"), std::string::npos) << out;
}

// Another user cannot take the protected names first: whatever it makes in the shared pipe
// directory, the daemon still listens under the protected prefix.
TEST_F(PipeTwoUsers, ProtectedNamesCannotBeTakenFirst) {
  { auto l = Listen(R"(\\.\pipe\first)"); }  // the daemon's first pipe makes the pipe directory
  auto [rc, out] = Shell(
      base::Sprintf("setpriv --reuid=%s --regid=%s --clear-groups sh -c 'mkdir %s/pipe/.protected; "
                    "mkdir %s/pipe-protected' 2>&1",
                    kHelperUser, kHelperUser, root_, root_));
  const std::string path = R"(\\.\pipe\ProtectedPrefix\Administrators\Brackwood\brackwoodd)";
  auto l = ListenPipe(path);
  ASSERT_TRUE(l) << l.error().String() << "\n" << out;
  struct stat st;
  ASSERT_EQ(stat((root_ + "/pipe-protected").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  auto accepted = AcceptAsync(**l);
  auto d = DialPipe(base::Background(), path);
  ASSERT_TRUE(d) << d.error().String();
  EXPECT_TRUE(accepted.get());
}

// Root passes every permission check of the kernel, so DialPipe reads root's entry in the
// socket file's ACL itself: a pipe whose descriptor leaves LocalSystem out fails to open.
TEST_F(PipeTwoUsers, RootIsRefusedWhereThePermissionsSaySo) {
  { auto l = Listen(R"(\\.\pipe\first)"); }  // the daemon made the pipe directory
  std::string sig = root_ + "/sig";
  ASSERT_TRUE(fs::create_directory(sig));
  chmod(sig.c_str(), 01777);
  const std::string path = R"(\\.\pipe\theirs-only)";
  auto served = std::async(std::launch::async, [&] {
    return Helper("serve", path,
                  base::Sprintf("LK_WINAPI_TEST_SIG=%s LK_WINAPI_TEST_SDDL='D:P(A;;GA;;;%s)'", sig,
                                UserSID(uid_).String()));
  });
  for (int i = 0; i < 1000 && !fs::exists(sig + "/ready"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto d = DialPipe(base::Background(), path);
  std::ofstream(sig + "/release").put('1');
  std::string out = served.get();
  EXPECT_NE(out.find("listen=0\n"), std::string::npos) << out;
  ASSERT_FALSE(d) << "root opened a pipe its descriptor refuses";
  EXPECT_EQ(Code(d.error()), ERROR_ACCESS_DENIED) << d.error().String();
}

}  // namespace
}  // namespace winapi
