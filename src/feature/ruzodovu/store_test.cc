// The directory layer, the received-file store and its deletion queue over real directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/strings.h"
#include "feature/ruzodovu/fileops.h"
#include "feature/ruzodovu/manager.h"
#include "feature/ruzodovu/redact.h"
#include "feature/ruzodovu/testutil_test.h"

namespace feature::ruzodovu {
namespace {

using rtest::exists;
using rtest::readFile;
using rtest::TempDir;
using rtest::writeFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::shared_ptr<FileOps> mustOps(const std::string& dir) {
  auto fs = NewFileOps(dir);
  EXPECT_TRUE(fs.has_value());
  return *fs;
}

TEST(FileNames, Rules) {
  const std::string long255(255, 'a'), long256(256, 'a');
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"report.pdf", true}, {long255, true},    {"日本語.txt", true},
      {"a b", true},        {"", false},        {".", false},
      {"..", false},        {" a", false},      {"a ", false},
      {"a/b", false},       {"a\\b", false},    {"a:b", false},
      {"a*b", false},       {"a?b", true},      {"a\"b", false},
      {"a<b", false},       {"a>b", false},     {"a|b", false},
      {long256, false},     {"CON", false},     {"con.txt", false},
      {"NUL", false},       {"COM1", false},    {"lpt9.log", false},
      {"COM0", true},       {"CONSOLE", true},  {std::string("a\0b", 3), false},
      {"a\tb", false},      {"a\x7f", false},   {"a\u200bb", false},  // format char
      {"\xff", false},      {"a\u00a0b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidFileName(c.name), c.ok) << base::Quote(c.name);
  EXPECT_TRUE(validateBaseName("x.partial"));
  EXPECT_TRUE(validateBaseName("x.deleted"));
  EXPECT_EQ(validateBaseName("CON"), ErrInvalidFileName);
  EXPECT_FALSE(validateBaseName("x.partial.txt"));
}

TEST(FileNames, CollisionVariants) {
  const std::pair<const char*, const char*> cases[] = {
      {"foo.txt", "foo (1).txt"},
      {"foo (1).txt", "foo (2).txt"},
      {"foo (9).tar.gz", "foo (10).tar.gz"},
      {"archive.tar.gz", "archive (1).tar.gz"},
      {"a.b.c", "a (1).b.c"},
      {".profile", ".profile (1)"},
      {"report", "report (1)"},
      {"ver.2.3", "ver.2.3 (1)"},
      {"x.1234567", "x.1234567 (1)"},
      {"notes (0).txt", "notes (0) (1).txt"},
      {"data.7z", "data (1).7z"},
      {"a (x).txt", "a (x) (1).txt"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(nextFilename(in), want) << in;
}

TEST(FileOpsTest, WriterOffsetsAndListing) {
  TempDir d;
  auto fs = mustOps(d.path() + "/root");
  writeFile(d.path() + "/root/f", "0123456789");
  {
    auto w = fs->OpenWriter("f", 5, 0666);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(readFile(w->path), "01234");
    (void)w->w->WriteString("ab");
    (void)w->w->Close();
    EXPECT_EQ(readFile(w->path), "01234ab");
  }
  {
    auto w = fs->OpenWriter("f", 7, 0666);  // at the end: nothing cut, the write appends
    ASSERT_TRUE(w.has_value());
    (void)w->w->WriteString("c");
    (void)w->w->Close();
    EXPECT_EQ(readFile(w->path), "01234abc");
  }
  auto bad = fs->OpenWriter("f", 11, 0666);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().String(), "offset 11 out of range");
  ASSERT_TRUE(fs->OpenWriter("f", 0, 0666).has_value());
  EXPECT_EQ(readFile(d.path() + "/root/f"), "");

  std::filesystem::create_directory(d.path() + "/root/sub");
  std::filesystem::create_symlink(d.path() + "/root/f", d.path() + "/root/link");
  writeFile(d.path() + "/root/b", "x");
  EXPECT_THAT(*fs->ListFiles(), ElementsAre("b", "f"));

  // Refused names touch nothing.
  for (std::string n : std::vector<std::string>{"a\\b", "a:b", std::string(256, 'x'), ".."}) {
    auto w = fs->OpenWriter(n, 0, 0666);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), ErrInvalidFileName);
  }
  EXPECT_THAT(*fs->ListFiles(), ElementsAre("b", "f"));
}

TEST(FileOpsTest, RenamePicksFreeVariantOrTakesIdentical) {
  TempDir d;
  auto fs = mustOps(d.path());
  auto put = [&](const std::string& partial, const std::string& data) {
    writeFile(d.file(partial), data);
    return fs->Rename(d.file(partial), "foo.txt");
  };
  EXPECT_EQ(*put("p1", "one"), d.file("foo.txt"));
  EXPECT_EQ(*put("p2", "two"), d.file("foo (1).txt"));
  // The same content again: nothing new, the partial file is gone.
  EXPECT_EQ(*put("p3", "one"), d.file("foo.txt"));
  EXPECT_FALSE(exists(d.file("p3")));
  for (int i = 2; i <= 9; i++) ASSERT_TRUE(put("p", "v" + std::to_string(i)).has_value());
  auto full = put("p", "eleventh");
  ASSERT_FALSE(full.has_value());
  EXPECT_THAT(full.error().String(), ::testing::HasSubstr("too many retries trying to rename"));
  auto sep = fs->Rename(d.file("p"), "a\\b");
  ASSERT_FALSE(sep.has_value());
  EXPECT_THAT(sep.error().String(), ::testing::HasSubstr("must not be an absolute path"));
}

// A link planted in the receive directory (by whoever else can write it) redirects no write
// and stands for no received file: the victim outside keeps its bytes, the link stays a link.
TEST(FileOpsTest, PlantedLinksRedirectNothing) {
  struct Case {
    const char* what;
    const char* planted;  // the name planted, for a receive of "x.bin" from nodeA
    bool hard;
    const char* published;  // where the received file must be; "" for refused
  } cases[] = {
      {"symlink as the partial file", "x.bin.nodeA.partial", false, ""},
      {"hard link as the partial file", "x.bin.nodeA.partial", true, ""},
      {"symlink as the final file", "x.bin", false, "x (1).bin"},
  };
  for (const Case& c : cases) {
    TempDir d;
    const std::string recv = d.path() + "/recv", victim = d.path() + "/vic";
    auto fs = mustOps(recv);
    writeFile(victim, "victim");
    const std::string planted = recv + "/" + c.planted;
    if (c.hard) {
      std::filesystem::create_hard_link(victim, planted);
    } else {
      // A symlink's own size is its target's length: "../vic" is as long as what is sent.
      std::filesystem::create_symlink("../vic", planted);
    }
    base::FakeClock clock;
    managerOptions o;
    o.Clock = &clock;
    o.fileOps = fs;
    manager m(std::move(o));
    // Sent: what the victim holds, so that a check of the final name that reads through the
    // link takes the victim for the file received (same size, same bytes).
    base::io::StringReader body("victim");
    auto got = m.PutFile("nodeA", "x.bin", body, 0, 6);
    EXPECT_EQ(readFile(victim), "victim") << c.what;
    EXPECT_EQ(std::filesystem::is_symlink(planted), !c.hard) << c.what;
    if (*c.published == 0) {
      EXPECT_FALSE(got.has_value()) << c.what;
    } else {
      EXPECT_TRUE(got.has_value()) << c.what;
      const std::string pub = recv + "/" + c.published;
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(pub))) << c.what;
      EXPECT_EQ(readFile(pub), "victim") << c.what;
    }
    m.Shutdown();
  }
  // A hard link planted as the partial file and written through truncates the victim first:
  // seen with a victim longer than what is sent.
  TempDir d;
  auto fs = mustOps(d.path() + "/recv");
  writeFile(d.file("victim"), "a longer victim");
  std::filesystem::create_hard_link(d.file("victim"), d.path() + "/recv/y.nodeA.partial");
  auto w = fs->OpenWriter("y.nodeA.partial", 0, 0666);
  EXPECT_FALSE(w.has_value());
  EXPECT_EQ(readFile(d.file("victim")), "a longer victim");
}

TEST(Redact, HidesPaths) {
  EXPECT_EQ(redactString("abc"), "redacted.24d0127");
  TempDir d;
  auto fs = mustOps(d.path());
  auto r = fs->OpenReader("missing.txt");
  ASSERT_FALSE(r.has_value());
  base::Error red = redactError(r.error());
  EXPECT_EQ(red.String().find(d.path()), std::string::npos) << red.String();
  EXPECT_THAT(red.String(), ::testing::HasSubstr("redacted."));
  EXPECT_TRUE(IsNotExist(red));
  base::Error plain = base::NewError("plain");
  EXPECT_EQ(redactError(plain), plain);
}

// A file layer over a real one, whose free space a test sets and which counts the directory
// entries it reads.
class spyOps final : public FileOps {
 public:
  explicit spyOps(std::shared_ptr<FileOps> real) : real_(std::move(real)) {}
  base::Result<std::vector<std::string>> ListFiles() override {
    auto names = real_->ListFiles();
    if (names) entriesRead += static_cast<int64_t>(names->size());
    return names;
  }
  base::Result<bool> AnyFile(const std::function<bool(std::string_view)>& match) override {
    return real_->AnyFile([&](std::string_view n) {
      entriesRead++;
      return match(n);
    });
  }
  base::Result<std::unique_ptr<base::io::ReadCloser>> OpenReader(std::string_view n) override {
    return real_->OpenReader(n);
  }
  base::Result<OpenedWriter> OpenWriter(std::string_view n, int64_t off, mode_t p) override {
    return real_->OpenWriter(n, off, p);
  }
  base::Error Remove(std::string_view n) override { return real_->Remove(n); }
  base::Result<std::string> Rename(const std::string& o, std::string_view n) override {
    return real_->Rename(o, n);
  }
  base::Result<FileInfo> Stat(std::string_view n) override { return real_->Stat(n); }
  std::optional<uint64_t> FreeBytes() override { return free; }
  std::atomic<uint64_t> free{0};
  std::atomic<int64_t> entriesRead{0};

 private:
  std::shared_ptr<FileOps> real_;
};

class ManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<manager> make(std::shared_ptr<FileOps> fs = nullptr, uint64_t minFree = 0) {
    managerOptions o;
    o.Clock = &clock;
    o.fileOps = fs ? fs : mustOps(dir.path());
    o.SendFileNotify = [this] { notifies++; };
    o.MinFreeBytes = minFree;
    return std::make_unique<manager>(std::move(o));
  }
  base::Result<int64_t> put(manager& m, const std::string& id, const std::string& name,
                            const std::string& body, int64_t off = 0, int64_t len = -2) {
    base::io::StringReader r(body);
    return m.PutFile(id, name, r, off, len == -2 ? static_cast<int64_t>(body.size()) : len);
  }

  TempDir dir;
  base::FakeClock clock;
  int notifies = 0;
};

TEST_F(ManagerTest, ReceiveListOpenDelete) {
  auto m = make();
  EXPECT_FALSE(m->HasFilesWaiting());
  ASSERT_EQ(*put(*m, "nodeA", "a.txt", "hello"), 5);
  EXPECT_GE(notifies, 2);  // first write, then completion
  EXPECT_TRUE(m->HasFilesWaiting());
  auto list = m->WaitingFiles();
  ASSERT_TRUE(list.has_value() && list->has_value());
  ASSERT_EQ((*list)->size(), 1u);
  EXPECT_EQ((**list)[0].Name, "a.txt");
  EXPECT_EQ((**list)[0].Size, 5);
  auto f = m->OpenFile("a.txt");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->size, 5);
  EXPECT_EQ(*base::io::ReadAll(*f->r), "hello");
  ASSERT_FALSE(m->DeleteFile("a.txt"));
  EXPECT_FALSE(m->DeleteFile("never-there.txt"));
  EXPECT_FALSE(m->HasFilesWaiting());
  EXPECT_FALSE(m->WaitingFiles()->has_value());
}

TEST_F(ManagerTest, LengthMismatchAndOffsets) {
  auto m = make();
  auto short9 = put(*m, "n", "x.bin", "123456789", 0, 10);
  ASSERT_FALSE(short9.has_value());
  EXPECT_EQ(short9.error().String(), "copied 9 bytes; expected 10");
  // The partial file stays for a resume, queued for deletion.
  EXPECT_EQ(readFile(dir.file("x.bin.n.partial")), "123456789");
  EXPECT_THAT(m->deleter().queued(), ElementsAre("x.bin.n.partial"));
  // A resume at 4 keeps the first four bytes, takes the file off the queue, and publishes.
  ASSERT_EQ(*put(*m, "n", "x.bin", "56789!", 4), 10);
  EXPECT_EQ(readFile(dir.file("x.bin")), "123456789!");
  EXPECT_THAT(m->deleter().queued(), IsEmpty());
  EXPECT_FALSE(exists(dir.file("x.bin.n.partial")));
  // Unknown length takes any body; offset 0 over a longer partial gives exactly the body.
  writeFile(dir.file("y.n.partial"), "long old content");
  ASSERT_EQ(*put(*m, "n", "y", "new", 0, -1), 3);
  EXPECT_EQ(readFile(dir.file("y")), "new");
  auto beyond = put(*m, "n", "z", "q", 5);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().String(), "offset 5 out of range");
}

TEST_F(ManagerTest, RefusedNames) {
  auto m = make();
  for (std::string n :
       std::vector<std::string>{"", ".", "..", " a", "a ", "a/b", "a:b", "x.partial", "x.deleted",
                                "CON", std::string(256, 'n')}) {
    auto r = put(*m, "n", n, "x");
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error(), ErrInvalidFileName) << n;
  }
  EXPECT_THAT(*mustOps(dir.path())->ListFiles(), IsEmpty());
  EXPECT_FALSE(validateBaseName(std::string(255, 'l')));
}

// A body that blocks until released, so that a transfer stays in progress.
class gateReader final : public base::io::Reader {
 public:
  base::io::IoResult Read(std::span<uint8_t> p) override {
    if (!sent_) {
      sent_ = true;
      p[0] = 'x';
      return {1, nullptr};
    }
    (void)open.Recv();
    return {0, base::io::ErrEOF};
  }
  base::Chan<bool> open{1};

 private:
  bool sent_ = false;
};

TEST_F(ManagerTest, SecondSendOfSameNameWhileFirstRuns) {
  auto m = make();
  gateReader gate;
  std::jthread first([&] { (void)m->PutFile("n", "f", gate, 0, -1); });
  ASSERT_TRUE(rtest::eventually([&] { return m->IncomingFiles().size() == 1; }));
  auto second = put(*m, "n", "f", "other");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), ErrFileExists);
  EXPECT_EQ(readFile(dir.file("f.n.partial")), "x");
  EXPECT_THAT(m->deleter().queued(), IsEmpty());
  // Another sender may send the same name meanwhile.
  EXPECT_TRUE(put(*m, "other", "f", "o").has_value());
  auto inc = m->IncomingFiles();
  ASSERT_EQ(inc.size(), 1u);
  EXPECT_EQ(inc[0].Name, "f");
  EXPECT_EQ(inc[0].Received, 1);
  gate.open.Send(true);
}

// Every notification asks whether files wait: receiving file after file must not read the
// whole directory each time, or the work grows with the square of the files received.
TEST_F(ManagerTest, FilesWaitingCostsNoDirectoryScanPerFile) {
  auto ops = std::make_shared<spyOps>(mustOps(dir.path()));
  managerOptions o;
  o.Clock = &clock;
  o.fileOps = ops;
  manager* mp = nullptr;
  int answeredTrue = 0;
  o.SendFileNotify = [&] { answeredTrue += mp->HasFilesWaiting() ? 1 : 0; };
  manager m(std::move(o));
  mp = &m;
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; i++) {
    ASSERT_TRUE(put(m, "nodeA", "f" + std::to_string(i), "x").has_value());
    writeFile(dir.file("g" + std::to_string(i) + ".nodeB.partial"), "p");
  }
  EXPECT_GT(answeredTrue, kFiles - 1);
  EXPECT_LE(ops->entriesRead, 16 * kFiles) << "directory entries read for " << kFiles << " files";
  // The answer still follows the directory: markers hide files, and none left is none.
  std::filesystem::remove_all(dir.path());
  std::filesystem::create_directory(dir.path());
  writeFile(dir.file("a"), "x");
  writeFile(dir.file("a.deleted"), "");
  writeFile(dir.file("b.n.partial"), "x");
  EXPECT_FALSE(m.HasFilesWaiting());
  ASSERT_TRUE(put(m, "nodeA", "c", "x").has_value());
  EXPECT_TRUE(m.HasFilesWaiting());
}

TEST_F(ManagerTest, PartialFilesAndHashes) {
  auto m = make();
  writeFile(dir.file("a.txt.nodeA.partial"), std::string(150000, 'z'));
  EXPECT_THAT(**m->PartialFiles("nodeA"), ElementsAre("a.txt.nodeA.partial"));
  EXPECT_FALSE(m->PartialFiles("nodeB")->has_value());
  EXPECT_THAT(**m->PartialFiles(""), ElementsAre("a.txt.nodeA.partial"));
  auto h = m->HashPartialFile("nodeA", "a.txt");
  ASSERT_TRUE(h.has_value());
  std::vector<int64_t> sizes;
  while (auto b = (*h)->next()) {
    if (!b->has_value()) break;
    EXPECT_EQ((*b)->Algorithm, "sha256");
    sizes.push_back((*b)->Size);
  }
  EXPECT_THAT(sizes, ElementsAre(65536, 65536, 18928));
  auto none = m->HashPartialFile("nodeB", "a.txt");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE((*none)->next()->has_value());
}

TEST_F(ManagerTest, DeletedMarkerHidesFile) {
  auto m = make();
  ASSERT_TRUE(put(*m, "n", "a.txt", "data").has_value());
  writeFile(dir.file("a.txt.deleted"), "");
  EXPECT_FALSE(m->WaitingFiles()->has_value());
  EXPECT_FALSE(m->HasFilesWaiting());
  auto f = m->OpenFile("a.txt");
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(IsNotExist(f.error()));
}

TEST_F(ManagerTest, NoStoreAndDirectMode) {
  managerOptions o;
  manager none(o);
  base::io::StringReader r("x");
  EXPECT_EQ(none.PutFile("n", "a", r, 0, 1).error(), ErrNoStorage);
  EXPECT_EQ(none.WaitingFiles().error(), ErrNoStorage);
  EXPECT_EQ(none.DeleteFile("a"), ErrNoStorage);
  EXPECT_FALSE(none.HasFilesWaiting());

  managerOptions d;
  d.Clock = &clock;
  d.fileOps = mustOps(dir.path());
  d.DirectFileMode = true;
  manager direct(std::move(d));
  ASSERT_TRUE(direct.PutFile("n", "a", r, 0, 1).has_value());
  EXPECT_FALSE(direct.WaitingFiles()->has_value());
  EXPECT_EQ(direct.OpenFile("a").error().String(), "opens not allowed in direct mode");
  EXPECT_EQ(direct.DeleteFile("a").String(), "deletes not allowed in direct mode");
}

// A peer cannot fill the disk: a receive that would leave less than the floor free fails, and
// what arrived so far stays as a partial file for a resume.
TEST_F(ManagerTest, FreeSpaceFloor) {
  auto ops = std::make_shared<spyOps>(mustOps(dir.path()));
  const uint64_t floor = 10 << 20;
  auto m = make(ops, floor);
  ops->free = floor + (4 << 20);
  // Declared larger than what may be written: refused before anything is stored.
  auto big = put(*m, "n", "big", std::string(5 << 20, 'b'));
  ASSERT_FALSE(big.has_value());
  EXPECT_THAT(big.error().String(), ::testing::HasSubstr("not enough free space"));
  // Unknown length: the body is cut off once the floor comes near.
  class draining final : public base::io::Reader {
   public:
    explicit draining(spyOps& o) : o_(o) {}
    base::io::IoResult Read(std::span<uint8_t> p) override {
      if (sent_ >= (64 << 20)) return {0, base::io::ErrEOF};
      size_t n = std::min<size_t>(p.size(), 1 << 16);
      std::fill_n(p.data(), n, 'u');
      sent_ += n;
      o_.free -= std::min<uint64_t>(o_.free, n);  // the disk fills as the body arrives
      return {n, nullptr};
    }

   private:
    spyOps& o_;
    size_t sent_ = 0;
  } body(*ops);
  auto unknown = m->PutFile("n", "stream", body, 0, -1);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().String(), ::testing::HasSubstr("not enough free space"));
  ASSERT_TRUE(exists(dir.file("stream.n.partial")));
  EXPECT_LE(std::filesystem::file_size(dir.file("stream.n.partial")), 4u << 20);
  EXPECT_FALSE(exists(dir.file("stream")));
  // With room again, a small file goes through.
  ops->free = floor * 4;
  EXPECT_TRUE(put(*m, "n", "small", "ok").has_value());
}

TEST(Deleter, HourlySweepOnFakeClock) {
  TempDir dir;
  base::FakeClock clock;
  auto fs = mustOps(dir.path());
  fileDeleter d;
  d.Init({}, clock, fs, false, {});
  writeFile(dir.file("a.partial"), "");
  writeFile(dir.file("b.partial"), "");
  d.Insert("a.partial");
  d.Insert("a.partial");  // one entry, first time kept
  clock.Advance(30 * base::Minute);
  d.Insert("b.partial");
  clock.Advance(30 * base::Minute);  // 11:00
  EXPECT_FALSE(exists(dir.file("a.partial")));
  EXPECT_TRUE(exists(dir.file("b.partial")));
  clock.Advance(30 * base::Minute);  // 11:30
  EXPECT_FALSE(exists(dir.file("b.partial")));
  EXPECT_THAT(d.queued(), IsEmpty());
  EXPECT_EQ(clock.Armed(), 0u);

  // Removing the only name before the hour stops the sweep and deletes nothing.
  writeFile(dir.file("c.partial"), "");
  d.Insert("c.partial");
  d.Remove("c.partial");
  EXPECT_EQ(clock.Armed(), 0u);
  clock.Advance(2 * base::Hour);
  EXPECT_TRUE(exists(dir.file("c.partial")));

  // A failing removal (a directory in place of the file) is retried an hour later, at the back.
  std::filesystem::create_directory(dir.file("stuck.partial"));
  writeFile(dir.file("stuck.partial/x"), "");
  d.Insert("stuck.partial");
  clock.Advance(30 * base::Minute);
  d.Insert("e.partial");
  clock.Advance(30 * base::Minute);
  EXPECT_THAT(d.queued(), ElementsAre("e.partial", "stuck.partial"));
  std::filesystem::remove(dir.file("stuck.partial/x"));
  clock.Advance(30 * base::Minute);  // e goes
  EXPECT_THAT(d.queued(), ElementsAre("stuck.partial"));
  clock.Advance(30 * base::Minute);  // the retry, an hour after the failure
  EXPECT_THAT(d.queued(), IsEmpty());
  EXPECT_FALSE(exists(dir.file("stuck.partial")));
  d.Shutdown();
  d.Insert("after.partial");
  EXPECT_THAT(d.queued(), IsEmpty());
}

TEST(Deleter, StartupScan) {
  TempDir dir;
  base::FakeClock clock;
  auto fs = mustOps(dir.path());
  for (auto n : {"a.txt", "a.txt.deleted", "x.partial", "f.nodeA.partial", "g.nodeB.partial",
                 ".nodeC.partial", "keep.txt"})
    writeFile(dir.file(n), "");
  fileDeleter d;
  d.Init({}, clock, fs, true,
         [](std::string_view id, std::string_view name) { return id == "nodeA" && name == "f"; });
  ASSERT_TRUE(rtest::eventually([&] { return !exists(dir.file("a.txt.deleted")); }));
  EXPECT_FALSE(exists(dir.file("a.txt")));
  EXPECT_FALSE(exists(dir.file("a.txt.deleted")));
  EXPECT_TRUE(exists(dir.file("keep.txt")));
}

TEST(Deleter, ScanQueuesLeftovers) {
  TempDir dir;
  base::FakeClock clock;
  auto fs = mustOps(dir.path());
  for (auto n : {"x.partial", "f.nodeA.partial", "g.nodeB.partial", ".nodeC.partial"})
    writeFile(dir.file(n), "");
  std::atomic<bool> scanned{false};
  fileDeleter d;
  d.Init({}, clock, fs, true, [&](std::string_view id, std::string_view name) {
    scanned = true;
    return id == "nodeA" && name == "f";
  });
  ASSERT_TRUE(rtest::eventually([&] { return d.queued().size() == 3; }));
  EXPECT_THAT(d.queued(), ElementsAre(".nodeC.partial", "g.nodeB.partial", "x.partial"));
  clock.Advance(base::Hour);
  EXPECT_TRUE(exists(dir.file("f.nodeA.partial")));
  EXPECT_FALSE(exists(dir.file("x.partial")));
}

TEST_F(ManagerTest, ScanOnlyAfterFirstReceive) {
  // Without the state flag the directory is never listed: a leftover stays unqueued.
  writeFile(dir.file("old.partial"), "");
  auto m = make();
  m->Shutdown();
  EXPECT_THAT(m->deleter().queued(), IsEmpty());
}

}  // namespace
}  // namespace feature::ruzodovu
