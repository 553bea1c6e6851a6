/*
 * Answers folder lookups from names alone, with no file data behind them. Stat, OpenFile and Mkdir
 * first pass the name through trimStaticRoot to learn which level is meant; Stat and Mkdir then
 * match what is left against Children. OpenFile returns a DirFile whose callback builds the
 * entries on the first Readdir. For the root levels that callback holds a pointer to the FS, so
 * the FS must outlive the folders it opened.
 */
#include "drive/driveimpl/shared/vfs.h"

#include <algorithm>

#include "drive/driveimpl/shared/pathutil.h"

namespace drive::driveimpl::shared {

namespace {

// Empty counts as root because cutting "/s" off "/s" leaves nothing, while "/s/" leaves "/".
bool isRoot(std::string_view name) { return name.empty() || name == "/"; }

base::Error pathErr(const char* op, const std::string& name, const base::Error& cause) {
  return webdav::MakePathError(op, name, cause);
}

}  // namespace

base::io::IoResult DirFile::Read(std::span<uint8_t>) {
  return {0, pathErr("read", Info->Name(), base::NewError("is a directory"))};
}

base::io::IoResult DirFile::Write(std::span<const uint8_t>) {
  return {0, pathErr("write", Info->Name(), base::NewError("bad file descriptor"))};
}

base::Result<int64_t> DirFile::Seek(int64_t, int) {
  return base::Unexpected(pathErr("seek", Info->Name(), webdav::ErrInvalid));
}

webdav::ReaddirResult DirFile::Readdir(int count) {
  webdav::ReaddirResult out;
  {
    std::lock_guard l(loadChildrenMu_);
    if (!loadedChildren_) {
      auto c = LoadChildren();
      if (!c) {
        // loadedChildren_ stays false on failure, so the next Readdir tries the load again.
        out.Err = c.error();
        return out;
      }
      children_ = std::move(*c);
      loadedChildren_ = true;
    }
  }
  if (count <= 0) {
    out.Entries = std::move(children_);
    // A moved-from vector has unspecified contents; clearing it makes sure no entry is handed out
    // twice.
    children_.clear();
    return out;
  }
  const size_t n = std::min(size_t(count), children_.size());
  out.Entries.assign(children_.begin(), children_.begin() + long(n));
  children_.erase(children_.begin(), children_.begin() + long(n));
  // ErrEOF comes with the last entries, not after them: 3 children read with count 2 give 2
  // entries, then 1 entry plus ErrEOF.
  if (children_.empty()) out.Err = base::io::ErrEOF;
  return out;
}

base::Time FS::now() const { return Clock ? Clock->Now() : base::Now(); }

std::shared_ptr<StaticFileInfo> FS::folderInfo(std::string_view name) const {
  auto fi = std::make_shared<StaticFileInfo>();
  fi->Named = Base(name);
  fi->Moded = 0555;
  fi->BirthedTime = fi->ModdedTime = now();
  fi->Dir = true;
  return fi;
}

std::pair<std::string, bool> FS::trimStaticRoot(const std::string& name) const {
  // With StaticRoot "s", "/s/a" becomes "/a". An empty StaticRoot makes the needle "/", so "/a"
  // becomes "a" and "/" counts as the root.
  const std::string needle = "/" + StaticRoot;
  size_t i = name.find(needle);
  if (i == std::string::npos) return {name, false};
  std::string rest = name.substr(i + needle.size());
  return {rest, isRoot(rest)};
}

// The binary search relies on the order of Children. Available isn't asked, so a child hidden from
// the listing is still found. The result points into Children and is invalid once that vector
// changes.
const Child* FS::childFor(const std::string& rest) const {
  std::vector<std::string> e = CleanAndSplit(rest);
  if (e.size() != 1) return nullptr;
  auto it = std::lower_bound(Children.begin(), Children.end(), e[0],
                             [](const Child& c, const std::string& n) { return c.Name < n; });
  return it != Children.end() && it->Name == e[0] ? &*it : nullptr;
}

base::Result<webdav::FileInfoPtr> FS::Stat(const base::Context&, const std::string& name) {
  auto [rest, atStatic] = trimStaticRoot(name);
  if (atStatic || isRoot(name) || childFor(rest)) return folderInfo(name);
  return base::Unexpected(pathErr("stat", name, webdav::ErrNotExist));
}

base::Result<webdav::FilePtr> FS::OpenFile(const base::Context& ctx, const std::string& name, int,
                                           uint32_t) {
  auto [rest, atStatic] = trimStaticRoot(name);
  if (atStatic || isRoot(name)) {
    auto fi = Stat(ctx, name);
    if (!fi) return base::Unexpected(fi.error());
    std::function<base::Result<std::vector<webdav::FileInfoPtr>>()> load;
    // The name "" contains no "/" to match, so atStatic is false for it even when StaticRoot is
    // empty; the first test covers that case.
    if (StaticRoot.empty() || atStatic) {
      load = [this]() -> base::Result<std::vector<webdav::FileInfoPtr>> {
        std::vector<webdav::FileInfoPtr> out;
        for (const Child& c : Children) {
          if (!c.Available || c.Available()) out.push_back(folderInfo(c.Name));
        }
        return out;
      };
    } else {
      load = [this]() -> base::Result<std::vector<webdav::FileInfoPtr>> {
        return std::vector<webdav::FileInfoPtr>{folderInfo(StaticRoot)};
      };
    }
    return std::make_unique<DirFile>(*fi, std::move(load));
  }
  return std::make_unique<DirFile>(folderInfo(name), [] {
    return base::Result<std::vector<webdav::FileInfoPtr>>(std::vector<webdav::FileInfoPtr>{});
  });
}

base::Error FS::Mkdir(const base::Context&, const std::string& name, uint32_t) {
  auto [rest, atStatic] = trimStaticRoot(name);
  // Making a folder that already exists succeeds and changes nothing.
  if (atStatic || isRoot(name) || childFor(rest)) return nullptr;
  return pathErr("mkdir", name, webdav::ErrPermission);
}

base::Error FS::RemoveAll(const base::Context&, const std::string& name) {
  return pathErr("rm", name, webdav::ErrPermission);
}

base::Error FS::Rename(const base::Context&, const std::string& oldName, const std::string&) {
  return pathErr("mv", oldName, webdav::ErrPermission);
}

}  // namespace drive::driveimpl::shared
