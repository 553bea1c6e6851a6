/*
 * Checks the path helpers on their own, then the virtual folder tree, both directly and through a
 * WebDAV handler. Do sends one request to a file system and returns the status and body, and
 * TwoChildren supplies the tree that most of the virtual file system tests use.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include "base/http/request.h"
#include "drive/driveimpl/shared/pathutil.h"
#include "drive/driveimpl/shared/vfs.h"
#include "testing/httprecorder.h"

namespace drive::driveimpl::shared {
namespace {

using Elems = std::vector<std::string>;

TEST(PathUtil, CleanAndSplit) {
  const std::vector<std::pair<std::string, Elems>> cases = {
      {"/", {""}},
      {"", {""}},
      {".", {""}},
      {"/a/b/", {"a", "b"}},
      {"//a/./b/../c", {"a", "c"}},
      // Dots belong to names: "a." and "a" are two files.
      {"/.config/x.", {".config", "x."}},
      {"/a.", {"a."}},
      {"a./", {"a."}},
      {"/..", {""}},
      {"/.../x", {"...", "x"}},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(CleanAndSplit(in), want) << in;
}

TEST(PathUtil, JoinAndFriends) {
  EXPECT_EQ(Normalize("a//b/../c/"), "/a/c");
  EXPECT_EQ(Normalize("/a./"), "/a.");
  EXPECT_EQ(Parent("/a/b"), "/a");
  EXPECT_EQ(Parent("/a"), "/");
  EXPECT_EQ(Parent("/a/b."), "/a");
  EXPECT_EQ(Base("/"), "");
  EXPECT_EQ(Base(""), "");
  EXPECT_EQ(Base("//"), "/");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Join({}), "/");
  EXPECT_EQ(Join({"", ""}), "/");
  EXPECT_EQ(JoinEscaped({"a b", "c/d"}), "/a%20b/c%2Fd");
  EXPECT_EQ(EscapeForXML("a<b>&\"c'\t"), "a&lt;b&gt;&amp;&#34;c&#39;&#x9;");
}

struct Reply {
  int code;
  std::string body;
};

Reply Do(std::shared_ptr<FS> fs, const std::string& method, const std::string& path,
         const std::string& depth = "", const std::string& body = "") {
  webdav::Handler h;
  h.FileSystem = fs;
  // Each call gets a new lock system, so no lock carries over from one request to the next.
  h.LockSystem = webdav::NewMemLS();
  auto r = base::http::NewRequest(base::Background(), method, "http://v.test" + path,
                                  base::http::BodyOf(body));
  r->ContentLength = int64_t(body.size());
  if (!depth.empty()) r->Header.Set("Depth", depth);
  if (method == "MOVE") r->Header.Set("Destination", "/moved");
  testing::http::Recorder rec;
  h.ServeHTTP(rec, *r);
  // A recorder code of 0 means the handler never set a status, which HTTP treats as 200.
  return {rec.code == 0 ? 200 : rec.code, rec.body};
}

std::shared_ptr<FS> TwoChildren(std::string staticRoot = "") {
  auto fs = std::make_shared<FS>();
  // "alpha" has no availability check and counts as available; "beta" always reports that it is
  // not.
  fs->Children = {{"alpha", nullptr}, {"beta", [] { return false; }}};
  fs->StaticRoot = std::move(staticRoot);
  return fs;
}

TEST(VirtualFS, ListsAvailableChildren) {
  auto fs = TwoChildren();
  Reply top = Do(fs, "PROPFIND", "/", "1");
  EXPECT_EQ(top.code, 207);
  EXPECT_NE(top.body.find("<D:href>/alpha/</D:href>"), std::string::npos) << top.body;
  EXPECT_EQ(top.body.find("beta"), std::string::npos);
  // An unavailable child is missing from listings but can still be looked up by name; an unknown
  // name, or anything below a child, cannot.
  EXPECT_TRUE(fs->Stat(base::Background(), "/beta").has_value());
  EXPECT_FALSE(fs->Stat(base::Background(), "/gamma").has_value());
  EXPECT_FALSE(fs->Stat(base::Background(), "/alpha/deeper").has_value());
}

TEST(VirtualFS, StaticRoot) {
  auto fs = TwoChildren("s");
  Reply top = Do(fs, "PROPFIND", "/", "1");
  EXPECT_NE(top.body.find("<D:href>/s/</D:href>"), std::string::npos) << top.body;
  EXPECT_EQ(top.body.find("alpha"), std::string::npos);
  Reply s = Do(fs, "PROPFIND", "/s", "1");
  EXPECT_NE(s.body.find("<D:href>/s/alpha/</D:href>"), std::string::npos) << s.body;
  auto ctx = base::Background();
  EXPECT_TRUE((*fs->Stat(ctx, "/s/alpha"))->IsDir());
  // With a static root the children are listed under "/s", yet Stat also finds them without that
  // prefix.
  EXPECT_TRUE((*fs->Stat(ctx, "/alpha"))->IsDir());
}

TEST(VirtualFS, RefusesChanges) {
  auto fs = TwoChildren();
  // MKCOL on a folder that already exists reports 201 and changes nothing, while a new name is
  // refused with 405. DELETE tells a known child (405) from an unknown one (404).
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"GET", "/alpha", 405},   {"DELETE", "/alpha", 405}, {"DELETE", "/gamma", 404},
      {"MKCOL", "/alpha", 201}, {"MKCOL", "/", 201},       {"MKCOL", "/gamma", 405},
      {"MOVE", "/alpha", 403},  {"PUT", "/alpha", 405},
  };
  for (auto& [method, path, want] : cases) {
    EXPECT_EQ(Do(fs, method, path, "", method == "PUT" ? "content" : "").code, want)
        << method << " " << path;
  }
  EXPECT_NE(fs->Mkdir(base::Background(), "/a/b", 0777), nullptr);
}

TEST(VirtualFS, ReaddirCounts) {
  auto fs = std::make_shared<FS>();
  fs->Children = {{"a", nullptr}, {"b", nullptr}};
  auto f = fs->OpenFile(base::Background(), "/", O_RDONLY, 0);
  ASSERT_TRUE(f.has_value());
  auto r1 = (*f)->Readdir(1);
  EXPECT_EQ(r1.Entries.size(), 1u);
  EXPECT_EQ(r1.Err, nullptr);
  // The end of the directory is reported together with the last entry, not only by the empty read
  // that follows.
  auto r2 = (*f)->Readdir(1);
  EXPECT_EQ(r2.Entries.size(), 1u);
  EXPECT_TRUE(base::Is(r2.Err, base::io::ErrEOF));
  auto r3 = (*f)->Readdir(1);
  EXPECT_TRUE(r3.Entries.empty());
  EXPECT_TRUE(base::Is(r3.Err, base::io::ErrEOF));
  // The first load fails and the second succeeds, so a count of 2 shows that the error was not
  // remembered.
  int loads = 0;
  DirFile d(nullptr, [&]() -> base::Result<std::vector<webdav::FileInfoPtr>> {
    if (++loads == 1) return base::Unexpected(base::NewError("busy"));
    return std::vector<webdav::FileInfoPtr>{};
  });
  EXPECT_NE(d.Readdir(0).Err, nullptr);
  EXPECT_EQ(d.Readdir(0).Err, nullptr) << "a failed load is tried again";
  EXPECT_EQ(loads, 2);
}

}  // namespace
}  // namespace drive::driveimpl::shared
