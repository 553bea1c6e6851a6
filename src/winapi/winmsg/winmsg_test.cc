// The logon's named mutexes and window messages between processes: the directory, CreateMutex's
// error 183, FindWindow/PostMessage/SendMessage over a published window's socket, the record
// decoder, another uid refused, and a flood of slow, idle and oversized clients.
#include "winapi/winmsg/winmsg.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/defer.h"
#include "base/endian.h"
#include "base/format.h"
#include "testing/heldconns.h"
#include "testing/testusers.h"
#include "testing/threads.h"
#include "testing/tmpdir.h"
#include "winapi/errors.h"

namespace winapi::winmsg {
namespace {

namespace wu = winapi::winuser;
using namespace std::chrono_literals;

// A fresh XDG_RUNTIME_DIR (0700) for the test, removed afterwards.
class LogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::TmpName t("wm-XXXXXX");
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t.str();
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) old_ = old;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_) {
      setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::optional<std::string> old_;
};

// Records a publication's deliveries; answers 1 for a copy-data record of 1 to 1024 bytes.
struct Recorder {
  std::mutex mu;
  std::vector<Record> got;
  Listener::Handler handler() {
    return [this](const Record& r) -> int64_t {
      std::lock_guard l(mu);
      got.push_back(r);
      if (r.msg == wu::WM_COPYDATA) return r.Data.size() >= 1 && r.Data.size() <= 1024;
      return 1;
    };
  }
  size_t count() {
    std::lock_guard l(mu);
    return got.size();
  }
};

TEST_F(LogonTest, DirectoryIsTheCallersOwnAndClosed) {
  auto d = LogonDir();
  ASSERT_TRUE(d) << d.error().String();
  EXPECT_EQ(*d, dir_ + "/ostrel");
  struct stat st;
  ASSERT_EQ(lstat(d->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());

  // An XDG_RUNTIME_DIR open to others, or a planted link in it, is passed over.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  auto open = LogonDir();
  EXPECT_TRUE(!open || !open->starts_with(dir_)) << *open;
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  std::filesystem::remove_all(*d);
  ASSERT_EQ(symlink("/tmp", d->c_str()), 0);
  auto linked = LogonDir();
  EXPECT_TRUE(!linked || !linked->starts_with(dir_)) << *linked;
}

TEST_F(LogonTest, MutexReportsAlreadyExistsWhileHeld) {
  auto [first, err] = CreateMutex("Local\\BrackwoodTray");
  ASSERT_FALSE(err) << err.String();
  ASSERT_TRUE(first.valid());
  {
    auto [second, err2] = CreateMutex("Local\\BrackwoodTray");
    EXPECT_TRUE(second.valid());
    EXPECT_EQ(ErrnoOf(err2), ERROR_ALREADY_EXISTS);
    // The bare name is the same object of the logon's namespace; another name is free.
    EXPECT_EQ(ErrnoOf(CreateMutex("BrackwoodTray").second), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateMutex("Local\\Other").second);
  }
  first = Mutex();
  auto [again, err3] = CreateMutex("Local\\BrackwoodTray");
  EXPECT_FALSE(err3) << err3.String();

  for (std::string_view bad : {"", "Local\\", "Local\\a\\b", "Global\\x"}) {
    auto [m, e] = CreateMutex(bad);
    EXPECT_FALSE(m.valid()) << bad;
    EXPECT_EQ(ErrnoOf(e), ERROR_INVALID_NAME) << bad;
  }
  // A name with separators or dots stays one file in the directory.
  auto [odd, e] = CreateMutex("../../x/y");
  EXPECT_FALSE(e) << e.String();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/x"));
}

TEST_F(LogonTest, MessagesReachAnotherPublishedWindow) {
  EXPECT_EQ(FindWindow("BrackwoodPanel"), 0u);
  Recorder rec;
  auto pub = Publication::PublishHandler("BrackwoodPanel", rec.handler());
  ASSERT_TRUE(pub) << pub.error().String();
  EXPECT_EQ(FindWindow("BrackwoodSignIn"), 0u);
  HWND h = FindWindow("BrackwoodPanel");
  ASSERT_NE(h, 0u);
  EXPECT_TRUE(IsWindow(h));
  EXPECT_EQ(FindWindow("BrackwoodPanel"), h);  // the same handle each time

  EXPECT_FALSE(winmsg::PostMessage(h, 0x8002, 0, 0));
  EXPECT_FALSE(winmsg::PostMessage(h, 0x8003, 7, 9));

  const uintptr_t tag = 0x6F737472;
  struct Case {
    uint32_t size;
    uintptr_t tag;
    LRESULT want;
  } cases[] = {{1, tag, 1}, {1024, tag, 1}, {1025, tag, 0}, {kMaxData, tag, 0}};
  for (const auto& c : cases) {
    std::string link(c.size, 'a');
    link[0] = 'o';
    wu::COPYDATASTRUCT cd{c.tag, c.size, link.data()};
    EXPECT_EQ(winmsg::SendMessage(h, wu::WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd)), c.want)
        << c.size;
  }
  // A record too large to carry, one without data pointer, and a null record do not go.
  std::string big(kMaxData + 1, 'x');
  wu::COPYDATASTRUCT tooBig{tag, kMaxData + 1, big.data()};
  EXPECT_EQ(winmsg::SendMessage(h, wu::WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&tooBig)), 0);
  wu::COPYDATASTRUCT noPtr{tag, 5, nullptr};
  EXPECT_EQ(winmsg::SendMessage(h, wu::WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&noPtr)), 0);
  EXPECT_EQ(winmsg::SendMessage(h, wu::WM_COPYDATA, 0, 0), 0);
  // Messages whose parameters are pointers do not cross; WM_COPYDATA is only sent.
  EXPECT_EQ(ErrnoOf(winmsg::PostMessage(h, wu::WM_COPYDATA, 0, 0)), 1159u);
  EXPECT_EQ(ErrnoOf(winmsg::PostMessage(h, wu::WM_NCCALCSIZE, 1, 0x1234)), ERROR_NOT_SUPPORTED);

  {
    std::lock_guard l(rec.mu);
    ASSERT_EQ(rec.got.size(), 6u);
    EXPECT_EQ(rec.got[0].kind, Kind::kPost);
    EXPECT_EQ(rec.got[0].msg, 0x8002u);
    EXPECT_EQ(rec.got[1].wParam, 7u);
    EXPECT_EQ(rec.got[1].Param, 9u);
    EXPECT_EQ(rec.got[2].kind, Kind::kSend);
    EXPECT_EQ(rec.got[2].Param, tag);
    EXPECT_EQ(rec.got[3].Data.size(), 1024u);
    EXPECT_EQ(rec.got[3].Data[0], 'o');
    EXPECT_EQ(rec.got[4].Data.size(), 1025u);
    EXPECT_EQ(rec.got[5].Data.size(), kMaxData);
  }

  // The window goes: its handle and name go with it.
  std::string path = (*pub)->listener().Path();
  pub->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(ErrnoOf(winmsg::PostMessage(h, 0x8002, 0, 0)), wu::ERROR_INVALID_WINDOW_HANDLE);
  std::string one = "x";
  wu::COPYDATASTRUCT cd{tag, 1, one.data()};
  EXPECT_EQ(winmsg::SendMessage(h, wu::WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd)), 0);
  EXPECT_EQ(FindWindow("BrackwoodPanel"), 0u);
}

TEST_F(LogonTest, StaleSocketOfAnEndedProcessIsRemoved) {
  auto d = LogonDir();
  ASSERT_TRUE(d);
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  // A socket file nobody listens on, named for a process that has ended.
  std::string stale = base::Sprintf("%s/wnd.BrackwoodPanel.%d.0", *d, int(child));
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, stale.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(fd);
  EXPECT_EQ(FindWindow("BrackwoodPanel"), 0u);
  EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST_F(LogonTest, SocketPathsLongerThanAnAddressStillWork) {
  std::string deep = dir_ + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  std::filesystem::create_directories(deep);
  std::string path = deep + "/s";
  ASSERT_GT(path.size(), sizeof(sockaddr_un::sun_path));
  Recorder rec;
  auto l = Listener::Listen(path, rec.handler());
  ASSERT_TRUE(l) << l.error().String();
  EXPECT_TRUE(std::filesystem::is_socket(path));
  auto answer = Exchange(path, {Kind::kPost, 0x8002, 0, 0, {}});
  ASSERT_TRUE(answer) << answer.error().String();
  EXPECT_EQ(*answer, 1);
  EXPECT_EQ(rec.count(), 1u);
}

TEST(WindowRecord, DecoderRefusesMalformedHeaders) {
  Record ok{Kind::kSend, wu::WM_COPYDATA, 0, 0x6F737472, {'a', 'b'}};
  auto round = DecodeRecord(EncodeRecord(ok));
  ASSERT_TRUE(round) << round.error().String();
  EXPECT_EQ(round->Data, ok.Data);
  EXPECT_EQ(round->Param, ok.Param);

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
  } cases[] = {
      {"short", [](auto& b) { b.resize(kHeaderSize - 1); }},
      {"magic", [](auto& b) { b[0] = 'X'; }},
      {"kind", [](auto& b) { b[4] = 3; }},
      {"padding", [](auto& b) { b[6] = 1; }},
      {"posted copy-data", [](auto& b) { b[4] = uint8_t(Kind::kPost); }},
      {"pointer message", [](auto& b) { b[8] = wu::WM_NCCALCSIZE; }},
      {"data on a plain message",
       [](auto& b) {
         b[8] = 0x02;
         b[9] = 0x80;
       }},
      {"over the bound", [](auto& b) { base::PutLe32(&b[28], kMaxData + 1); }},
      {"size mismatch", [](auto& b) { b.push_back(0); }},
  };
  for (const auto& c : cases) {
    auto b = EncodeRecord(ok);
    c.edit(b);
    EXPECT_FALSE(DecodeRecord(b)) << c.name;
  }
}

// A client socket connected to path, or -1.
// Sends raw bytes to path and returns the answer's length (8 when answered, 0 when dropped).
size_t rawExchange(const std::string& path, const std::vector<uint8_t>& bytes) {
  int fd = testing::DialUnix(path);
  if (fd < 0) return 0;
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  uint8_t b[16];
  size_t got = 0;
  for (ssize_t n; (n = read(fd, b + got, sizeof b - got)) > 0;) got += size_t(n);
  close(fd);
  return got;
}

TEST_F(LogonTest, AnotherUidIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: connects as a second user";
  testing::SweepTestUsers("lkwm");
  std::string user = base::Sprintf("lkwm%d", int(getpid()));
  ASSERT_EQ(std::system(("useradd -r -M -s /usr/sbin/nologin " + user + " 2>&1").c_str()), 0);
  auto drop = base::Defer([&] { (void)!std::system(("userdel " + user + " 2>&1").c_str()); });
  passwd* pw = getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;

  // A listener where the other user may reach the socket file, so only the peer check stands.
  std::string open = dir_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  Recorder rec;
  auto l = Listener::Listen(open + "/s", rec.handler());
  ASSERT_TRUE(l) << l.error().String();
  ASSERT_EQ(chmod((open + "/s").c_str(), 0666), 0);

  auto bytes = EncodeRecord({Kind::kPost, 0x8003, 0, 0, {}});
  std::string path = open + "/s";
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(3);
    }
    _exit(rawExchange(path, bytes) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ((*l)->Refused(), 1u);
  EXPECT_EQ(rec.count(), 0u);
  // The owner's own connection is served.
  EXPECT_EQ(rawExchange(path, bytes), 8u);
  EXPECT_EQ(rec.count(), 1u);
}

// One client's slow, idle or oversized records leave others served; the listener holds at most
// its bound of connections and no thread per connection.
TEST_F(LogonTest, FloodLeavesOthersServed) {
  Recorder rec;
  Limits lim;
  lim.MaxConns = 8;
  lim.RecordTime = base::Millisecond * 300;
  auto pub = Publication::PublishHandler("BrackwoodPanel", rec.handler(), lim);
  ASSERT_TRUE(pub) << pub.error().String();
  const Listener& l = (*pub)->listener();
  const std::string path = l.Path();
  HWND h = FindWindow("BrackwoodPanel");
  ASSERT_NE(h, 0u);
  ASSERT_FALSE(winmsg::PostMessage(h, 0x8002, 0, 0));  // the pool's threads exist from here on
  const int threadsBefore = testing::ThreadCount();

  // The flood's own ends, at most 100 open at once so the listener never runs short of
  // descriptors in this shared process.
  testing::HeldConns held(100);
  std::atomic<bool> stop{false};
  // Idle clients that never send, slow ones that send a byte at a time, and oversized ones that
  // announce more than a record may hold; each kind keeps coming for the whole run.
  std::thread flood([&] {
    auto header = EncodeRecord({Kind::kSend, wu::WM_COPYDATA, 0, 0x6F737472, {'x'}});
    base::PutLe32(&header[28], 1 << 20);
    for (int round = 0; round < 200 && !stop; round++) {
      testing::FloodRound(path, held, 4, header);
      std::this_thread::sleep_for(10ms);
    }
  });

  int served = 0;
  int maxHeld = 0;
  const auto start = std::chrono::steady_clock::now();
  std::string link(1024, 'l');
  for (int i = 0; i < 40; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    wu::COPYDATASTRUCT cd{0x6F737472, 1024, link.data()};
    if (winmsg::SendMessage(h, wu::WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd)) == 1) served++;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "exchange " << i;
    maxHeld = std::max(maxHeld, l.Held());
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  flood.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(served, 40);
  EXPECT_LE(maxHeld, lim.MaxConns);
  EXPECT_GT(l.Dropped(), 0u);
  EXPECT_LE(testing::ThreadCount(), threadsBefore + 4);
  // Nothing of the flood reached the window.
  EXPECT_EQ(rec.count(), 41u);
}

}  // namespace
}  // namespace winapi::winmsg
