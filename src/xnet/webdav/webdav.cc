// The handler's request frame and the methods that move content: OPTIONS, GET, PUT, DELETE,
// MKCOL, COPY and MOVE.
#include "xnet/webdav/webdav.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/encoding.h"
#include "base/errno.h"
#include "base/format.h"
#include "base/freespace.h"
#include "base/fs_beneath.h"
#include "base/http/fileserver.h"
#include "base/http/handler.h"
#include "base/http/status.h"
#include "base/http/url.h"
#include "base/rand.h"
#include "xnet/webdav/internal.h"

namespace xnet::webdav {

using base::http::Request;
using base::http::ResponseWriter;
using detail::StatusErr;

std::string PathError::Message() const { return Op + " " + Path + ": " + Err.String(); }

base::Error MakePathError(std::string op, std::string path, base::Error cause) {
  return base::MakeError<PathError>(std::move(op), std::move(path), std::move(cause));
}

bool IsNotExist(const base::Error& err) {
  if (!err) return false;
  int e = base::ErrnoOf(err);
  return base::Is(err, ErrNotExist) || e == ENOENT || e == ENOTDIR;
}

bool IsPermission(const base::Error& err) {
  if (!err) return false;
  int e = base::ErrnoOf(err);
  return base::Is(err, ErrPermission) || e == EACCES || e == EPERM;
}

bool IsExist(const base::Error& err) {
  return err && (base::Is(err, ErrExist) || base::ErrnoOf(err) == EEXIST);
}

int ParseDepth(std::string_view s) {
  if (s == "0") return 0;
  if (s == "1") return 1;
  if (s == "infinity") return kDepthInfinity;
  return kDepthInvalid;
}

std::string StatusText(int code) {
  // The standard table carries WebDAV's own codes (207, 422, 423, 424, 507) already.
  return std::string(base::http::StatusText(code));
}

namespace detail {

bool IsRefusedLink(const base::Error& err) {
  return err && base::IsRefusedLinkErrno(base::ErrnoOf(err));
}

bool Ancestors::Enter(const FileInfo& fi) {
  std::optional<std::pair<uint64_t, uint64_t>> id;
  if (auto* f = dynamic_cast<const FileIDer*>(&fi)) id = f->FileID();
  if (id && std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return false;
  ids_.push_back(id);
  return true;
}

std::string HTTPDate(base::Time t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Written by hand: this runs for every resource of a listing.
  auto two = [](char* p, int v) {
    p[0] = char('0' + v / 10 % 10);
    p[1] = char('0' + v % 10);
  };
  char buf[29];
  std::memcpy(buf, kDays[t.Weekday()], 3);
  buf[3] = ',';
  buf[4] = ' ';
  two(buf + 5, t.Day());
  buf[7] = ' ';
  std::memcpy(buf + 8, kMonths[t.Month() - 1], 3);
  buf[11] = ' ';
  const int y = std::clamp(t.Year(), 0, 9999);
  two(buf + 12, y / 100);
  two(buf + 14, y % 100);
  buf[16] = ' ';
  two(buf + 17, t.Hour());
  buf[19] = ':';
  two(buf + 20, t.Minute());
  buf[22] = ':';
  two(buf + 23, t.Second());
  std::memcpy(buf + 25, " GMT", 4);
  return std::string(buf, sizeof buf);
}

bool IsSlashClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  // Every element between two slashes (or the end) is non-empty and neither "." nor "..".
  for (size_t i = 0; i < p.size();) {
    size_t j = p.find('/', i + 1);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i + 1, j - i - 1);
    if (e.empty() || e == "." || e == "..") return false;
    i = j;
  }
  return true;
}

std::string SlashClean(std::string_view p) {
  // Names reach here clean nearly always (listings, resolved requests): copied as they are.
  if (IsSlashClean(p)) return std::string(p);
  std::string s = p.starts_with('/') ? std::string(p) : "/" + std::string(p);
  return base::http::CleanPath(s);
}

namespace {

// v in lower-case hexadecimal, "-" first when negative, no leading zeros.
void appendHex(std::string& out, int64_t v) {
  uint64_t u = uint64_t(v);
  if (v < 0) {
    out += '-';
    u = ~u + 1;
  }
  char buf[16];
  int n = 0;
  do {
    buf[n++] = "0123456789abcdef"[u & 15];
    u >>= 4;
  } while (u != 0);
  while (n > 0) out += buf[--n];
}

}  // namespace

base::Result<std::string> FindETag(const base::Context& ctx, const FileInfo& fi) {
  if (auto* e = dynamic_cast<const ETager*>(&fi)) {
    auto tag = e->ETag(ctx);
    if (tag || !base::Is(tag.error(), ErrNotImplemented)) return tag;
  }
  std::string tag = "\"";
  appendHex(tag, fi.ModTime().UnixNano());
  appendHex(tag, fi.Size());
  tag += '"';
  return tag;
}

std::optional<std::string> StripPrefix(const Handler& h, std::string_view p) {
  if (h.Prefix.empty()) return std::string(p);
  if (!p.starts_with(h.Prefix)) return std::nullopt;
  return std::string(p.substr(h.Prefix.size()));
}

base::Result<std::string> ReadXMLBody(Request& r) {
  auto body = base::io::ReadAll(*r.Body, kMaxXMLBody + 1);
  if (!body) return body;
  if (body->size() > kMaxXMLBody) return base::Unexpected(base::http::ErrBodyTooLarge);
  return body;
}

}  // namespace detail

namespace {

using detail::IsRefusedLink;
using detail::SlashClean;

StatusErr prefixMismatch() { return {404, ErrPrefixMismatch}; }

// Serves the content of an open file that has no host descriptor: the whole file, 200.
void serveStream(ResponseWriter& w, Request& r, File& f, int64_t size) {
  w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (r.Method == "HEAD") return;
  (void)base::io::Copy(w, f);
}

// Whether the tag list of an If-Match or If-None-Match header names etag ("*" names any).
bool etagListed(std::string_view list, const std::string& etag, bool weak) {
  auto strip = [](std::string_view t) {
    if (t.starts_with("W/")) t.remove_prefix(2);
    return t;
  };
  size_t i = 0;
  while (i < list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view t = list.substr(i, j - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t == "*") return true;
    if (weak ? strip(t) == strip(etag) : (!t.starts_with("W/") && t == etag)) return true;
    i = j + 1;
  }
  return false;
}

StatusErr handleOptions(const Handler& h, ResponseWriter& w, Request& r) {
  auto name = detail::StripPrefix(h, r.URL.Path);
  if (!name) return prefixMismatch();
  const base::Context& ctx = r.Context();
  std::string allow = "OPTIONS, LOCK, PUT, MKCOL";
  if (auto fi = h.FileSystem->Stat(ctx, *name)) {
    allow = (*fi)->IsDir() ? "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"
                           : "OPTIONS, LOCK, GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, "
                             "UNLOCK, PROPFIND, PUT";
  }
  w.Header().Set("Allow", allow);
  w.Header().Set("DAV", "1, 2");
  w.Header().Set("MS-Author-Via", "DAV");
  return {};
}

StatusErr handleGetHeadPost(const Handler& h, ResponseWriter& w, Request& r) {
  auto name = detail::StripPrefix(h, r.URL.Path);
  if (!name) return prefixMismatch();
  const base::Context& ctx = r.Context();
  auto f = h.FileSystem->OpenFile(ctx, *name, O_RDONLY, 0);
  if (!f) return {404, f.error()};
  FilePtr file = std::move(*f);
  base::Defer closer([&] { (void)file->Close(); });
  auto fi = file->Stat();
  if (!fi) return {404, fi.error()};
  if ((*fi)->IsDir()) return {405, nullptr};
  auto etag = detail::FindETag(ctx, **fi);
  if (!etag) return {500, etag.error()};
  w.Header().Set("ETag", *etag);
  // Entity-tag preconditions; the content server answers the date ones and ranges.
  if (std::string im = r.Header.Get("If-Match"); !im.empty() && !etagListed(im, *etag, false)) {
    w.WriteHeader(412);
    return {};
  }
  if (std::string inm = r.Header.Get("If-None-Match");
      !inm.empty() && etagListed(inm, *etag, true)) {
    w.WriteHeader(r.Method == "GET" || r.Method == "HEAD" ? 304 : 412);
    return {};
  }
  if (int fd = file->FD(); fd >= 0) {
    base::http::ServeContent(w, r, (*fi)->Name(), (*fi)->ModTime(), fd, (*fi)->Size());
  } else {
    serveStream(w, r, *file, (*fi)->Size());
  }
  return {};
}

// Runs with the name's WebDAV locks confirmed.
StatusErr deleteConfirmed(const Handler& h, Request& r, const std::string& name) {
  const base::Context& ctx = r.Context();
  if (auto fi = h.FileSystem->Stat(ctx, name); !fi) {
    if (IsRefusedLink(fi.error())) return {403, fi.error()};
    return {IsNotExist(fi.error()) ? 404 : 405, fi.error()};
  }
  if (auto err = h.FileSystem->RemoveAll(ctx, name)) return {405, err};
  return {204, nullptr};
}

// Copies a request body into a file in blocks of 1 MiB, however small the body's reads come,
// so that a large upload costs few writes. Only the body's end (io::ErrEOF) ends the copy
// well; a body cut short fails it. floor is asked before each block is written.
base::Error copyBody(File& f, base::io::Reader& body, base::FreeSpaceFloor& floor) {
  std::vector<uint8_t> buf(1 << 20);
  while (true) {
    size_t n = 0;
    base::Error err;
    for (int empty = 0; n < buf.size();) {
      base::io::IoResult rr = body.Read(std::span<uint8_t>(buf).subspan(n));
      n += rr.n;
      if (rr.err) {
        err = rr.err;
        break;
      }
      if (rr.n == 0 && ++empty >= 100) {
        err = base::io::ErrNoProgress;
        break;
      }
    }
    const bool end = base::Is(err, base::io::ErrEOF);
    if (err && !end) return err;
    if (n > 0) {
      if (auto ferr = floor.BeforeWrite(n)) return ferr;
      if (auto wr = f.Write(std::span<const uint8_t>(buf.data(), n)); wr.err) return wr.err;
    }
    if (end) return nullptr;
  }
}

// Whether err says that the file system is full, or would come under the free-space floor.
bool isNoSpace(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return base::Is(err, base::ErrNotEnoughSpace) || e == ENOSPC || e == EDQUOT;
}

// A fresh name in name's folder for the file a PUT writes before it replaces name.
std::string putTempName(const std::string& name) {
  const std::string clean = SlashClean(name);
  uint8_t rnd[8];
  base::CryptoRandom(rnd);
  return clean.substr(0, clean.rfind('/') + 1) + ".put-" +
         base::HexEncode(std::span<const uint8_t>(rnd, sizeof rnd)) + ".tmp";
}

// Runs with the name's WebDAV locks confirmed. The body goes into a new file beside the target,
// renamed onto it once whole: a PUT that fails (a body cut short, a full disk) leaves the old
// content as it was and nothing beside it.
StatusErr putConfirmed(const Handler& h, ResponseWriter& w, Request& r, const std::string& name) {
  const base::Context& ctx = r.Context();
  uint32_t perm = 0666;
  if (auto fi = h.FileSystem->Stat(ctx, name)) {
    if ((*fi)->IsDir()) return {405, nullptr};
    perm = (*fi)->Mode() & 0777;  // a replaced file keeps its permission bits
  } else if (IsRefusedLink(fi.error())) {
    return {403, fi.error()};
  }
  const std::string tmp = putTempName(name);
  auto f = h.FileSystem->OpenFile(ctx, tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, perm);
  if (!f) return {IsRefusedLink(f.error()) ? 403 : 404, f.error()};
  FilePtr file = std::move(*f);
  bool placed = false;
  base::Defer cleanup([&] {
    (void)file->Close();
    if (!placed) (void)h.FileSystem->RemoveAll(ctx, tmp);
  });
  File& out = *file;
  base::FreeSpaceFloor floor(h.MinFreeBytes, [&]() -> std::optional<uint64_t> {
    return h.FreeBytes ? h.FreeBytes(out) : base::FreeBytesOf(out.FD());
  });
  if (auto err = floor.Admit(r.ContentLength)) return {507, err};
  base::Error copyErr = copyBody(out, *r.Body, floor);
  auto fi = out.Stat();
  base::Error closeErr = out.Close();
  if (copyErr) return {isNoSpace(copyErr) ? 507 : 405, copyErr};
  if (!fi) return {405, fi.error()};
  if (closeErr) return {isNoSpace(closeErr) ? 507 : 405, closeErr};
  if (auto err = h.FileSystem->Rename(ctx, tmp, name)) {
    return {IsRefusedLink(err) ? 403 : 405, err};
  }
  placed = true;
  auto etag = detail::FindETag(ctx, **fi);
  if (!etag) return {500, etag.error()};
  w.Header().Set("ETag", *etag);
  w.Header().Set("Last-Modified", detail::HTTPDate((*fi)->ModTime()));
  return {201, nullptr};
}

// Runs with the name's WebDAV locks confirmed.
StatusErr mkcolConfirmed(const Handler& h, Request& r, const std::string& name) {
  if (r.ContentLength > 0) return {415, nullptr};
  if (auto err = h.FileSystem->Mkdir(r.Context(), name, 0777)) {
    if (IsRefusedLink(err)) return {403, err};
    return {IsNotExist(err) ? 409 : 405, err};
  }
  return {201, nullptr};
}

// Whether one of two cleaned names lies at or below the other.
bool overlaps(const std::string& a, const std::string& b) {
  auto within = [](const std::string& inner, const std::string& outer) {
    return inner == outer || outer == "/" ||
           (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/');
  };
  return within(a, b) || within(b, a);
}

// Makes way for a COPY or MOVE destination: notes whether it is new, else removes it when
// overwriting is allowed (412 when not).
StatusErr clearDestination(const base::Context& ctx, FileSystem& fs, const std::string& dst,
                           bool overwrite, bool* created) {
  auto dfi = fs.Stat(ctx, dst);
  if (!dfi) {
    if (!IsNotExist(dfi.error())) return {403, dfi.error()};
    *created = true;
    return {};
  }
  if (!overwrite) return {412, ErrExist};
  if (auto err = fs.RemoveAll(ctx, dst); err && !IsNotExist(err)) return {403, err};
  return {};
}

using detail::Ancestors;

StatusErr copyFiles(const base::Context& ctx, FileSystem& fs, const std::string& src,
                    const std::string& dst, bool overwrite, bool infinite, int recursion,
                    Ancestors& inside) {
  if (recursion == 1000) return {500, ErrRecursionTooDeep};
  auto sf = fs.OpenFile(ctx, src, O_RDONLY, 0);
  if (!sf) {
    return {IsNotExist(sf.error()) || IsRefusedLink(sf.error()) ? 404 : 500, sf.error()};
  }
  FilePtr srcFile = std::move(*sf);
  base::Defer closer([&] { (void)srcFile->Close(); });
  auto sfi = srcFile->Stat();
  if (!sfi) return {IsNotExist(sfi.error()) ? 404 : 500, sfi.error()};
  const uint32_t perm = (*sfi)->Mode() & 0777;

  bool created = false;
  if (StatusErr se = clearDestination(ctx, fs, dst, overwrite, &created); se.Status) return se;

  if ((*sfi)->IsDir()) {
    if (auto err = fs.Mkdir(ctx, dst, perm)) return {403, err};
    // A folder reached again through a link, the copy's own among them, is copied alone.
    if (infinite && inside.Enter(**sfi)) {
      base::Defer leave([&] { inside.Leave(); });
      FileInfoPtr made;
      if (auto dfi = fs.Stat(ctx, dst); dfi && inside.Enter(**dfi)) made = *dfi;
      base::Defer leaveMade([&] {
        if (made) inside.Leave();
      });
      auto list = srcFile->Readdir(-1);
      if (list.Err) return {403, list.Err};
      for (const FileInfoPtr& e : list.Entries) {
        const std::string n = e->Name();
        StatusErr se = copyFiles(ctx, fs, SlashClean(src + "/" + n), SlashClean(dst + "/" + n),
                                 overwrite, true, recursion + 1, inside);
        // An entry that is a link out of the tree is not part of it: left out.
        if (se.Err && se.Status == 404 && IsRefusedLink(se.Err)) continue;
        if (se.Err) return se;
      }
    }
  } else {
    auto df = fs.OpenFile(ctx, dst, O_RDWR | O_CREAT | O_TRUNC, perm);
    if (!df) return {IsNotExist(df.error()) ? 409 : 403, df.error()};
    FilePtr dstFile = std::move(*df);
    base::Error copyErr = base::io::Copy(*dstFile, *srcFile).err;
    base::Error propErr = detail::CopyProps(*dstFile, *srcFile);
    base::Error closeErr = dstFile->Close();
    if (copyErr) return {500, copyErr};
    if (propErr) return {500, propErr};
    if (closeErr) return {500, closeErr};
  }
  return {created ? 201 : 204, nullptr};
}

StatusErr moveFiles(const base::Context& ctx, FileSystem& fs, const std::string& src,
                    const std::string& dst, bool overwrite) {
  bool created = false;
  if (StatusErr se = clearDestination(ctx, fs, dst, overwrite, &created); se.Status) return se;
  if (auto err = fs.Rename(ctx, src, dst)) return {403, err};
  return {created ? 201 : 204, nullptr};
}

StatusErr handleCopyMove(const Handler& h, Request& r) {
  const std::string hdr = r.Header.Get("Destination");
  if (hdr.empty()) return {400, ErrInvalidDestination};
  auto u = base::http::ParseURL(hdr);
  if (!u) return {400, ErrInvalidDestination};
  if (!u->Host.empty() && u->Host != r.Host) return {502, ErrInvalidDestination};
  auto src = detail::StripPrefix(h, r.URL.Path);
  if (!src) return prefixMismatch();
  auto dst = detail::StripPrefix(h, u->Path);
  if (!dst) return prefixMismatch();
  if (dst->empty()) return {502, ErrInvalidDestination};
  if (*dst == *src) return {403, ErrDestinationEqualsSource};
  // A destination at or below the source (or above it) would copy a tree into itself or delete
  // the source by overwriting its ancestor.
  if (overlaps(SlashClean(*src), SlashClean(*dst))) return {403, ErrDestinationEqualsSource};

  const base::Context& ctx = r.Context();
  const std::string depthHdr = r.Header.Get("Depth");
  if (r.Method == "COPY") {
    // The source may be locked by another client: only the destination is confirmed.
    return detail::UnderLocks(h, r, "", *dst, [&]() -> StatusErr {
      int depth = kDepthInfinity;
      if (!depthHdr.empty()) {
        depth = ParseDepth(depthHdr);
        if (depth != 0 && depth != kDepthInfinity) return {400, ErrInvalidDepth};
      }
      Ancestors inside;
      return copyFiles(ctx, *h.FileSystem, *src, *dst, r.Header.Get("Overwrite") != "F",
                       depth == kDepthInfinity, 0, inside);
    });
  }
  return detail::UnderLocks(h, r, *src, *dst, [&]() -> StatusErr {
    if (!depthHdr.empty() && ParseDepth(depthHdr) != kDepthInfinity) {
      return {400, ErrInvalidDepth};
    }
    return moveFiles(ctx, *h.FileSystem, *src, *dst, r.Header.Get("Overwrite") == "T");
  });
}

StatusErr dispatch(const Handler& h, ResponseWriter& w, Request& r) {
  if (!h.FileSystem) return {500, ErrNoFileSystem};
  if (!h.LockSystem) return {500, ErrNoLockSystem};
  const std::string& m = r.Method;
  if (m == "OPTIONS") return handleOptions(h, w, r);
  if (m == "GET" || m == "HEAD" || m == "POST") return handleGetHeadPost(h, w, r);
  if (m == "DELETE" || m == "PUT" || m == "MKCOL") {
    auto name = detail::StripPrefix(h, r.URL.Path);
    if (!name) return prefixMismatch();
    return detail::UnderLocks(h, r, *name, "", [&] {
      if (m == "DELETE") return deleteConfirmed(h, r, *name);
      if (m == "PUT") return putConfirmed(h, w, r, *name);
      return mkcolConfirmed(h, r, *name);
    });
  }
  if (m == "COPY" || m == "MOVE") return handleCopyMove(h, r);
  if (m == "LOCK") return detail::HandleLock(h, w, r);
  if (m == "UNLOCK") return detail::HandleUnlock(h, w, r);
  if (m == "PROPFIND") return detail::HandlePropfind(h, w, r);
  if (m == "PROPPATCH") return detail::HandleProppatch(h, w, r);
  return {400, ErrUnsupportedMethod};
}

}  // namespace

void Handler::ServeHTTP(ResponseWriter& w, Request& r) const {
  StatusErr se = dispatch(*this, w, r);
  if (se.Status != 0) {
    w.WriteHeader(se.Status);
    if (se.Status != 204) (void)w.WriteString(StatusText(se.Status));
  }
  if (Logger) Logger(r, se.Err);
}

base::http::Handler Handler::AsHTTPHandler() const {
  return [h = *this](ResponseWriter& w, Request& r) { h.ServeHTTP(w, r); };
}

}  // namespace xnet::webdav
