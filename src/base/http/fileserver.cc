/*
 * Serves files and directory listings from one directory tree over HTTP. The handler from
 * FileServer opens the root for each request and hands the descriptor to ServeFilesBeneath, which
 * cleans the URL path, opens it beneath that root, and then redirects, lists a directory or passes
 * an open regular file to ServeContent. ServeContent settles the conditional headers, the content
 * type and the ranges in that order, and sends a 200 or 206 only once all three are decided.
 * Descriptors live for one request, and the function that opened one closes it, so helpers that
 * receive a descriptor must leave it open.
 */
#include "base/http/fileserver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "base/defer.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/fs_beneath.h"
#include "base/http/url.h"
#include "base/rand.h"
#include "base/strings.h"

namespace base::http {
namespace {

// The result is a view into s and lives no longer than the text behind it. Line breaks come off
// the back only.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// gmtime_r fills the local struct, so handlers on several threads do not share a static buffer.
// The text carries whole seconds, the same precision checkPreconditions compares in.
std::string httpTime(Time t) {
  time_t s = time_t(t.Unix());
  struct tm tm {};
  gmtime_r(&s, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The time of an HTTP date (the preferred form only); none when it does not parse.
std::optional<int64_t> parseHTTPTime(const std::string& v) {
  struct tm tm {};
  const char* end = strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops where its format ends, so the second test rejects a date followed by other
  // text.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return int64_t(timegm(&tm));
}

// length counts bytes and is not an end position: "0-499" becomes start 0, length 500.
struct byteRange {
  int64_t start = 0, length = 0;
};

// The ranges of a "bytes=" Range value against size. none: the value is malformed (the
// header is then ignored); an empty list: nothing satisfiable (416).
std::optional<std::vector<byteRange>> parseRange(std::string_view s, int64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return std::nullopt;
  std::vector<byteRange> out;
  std::string_view rest = s.substr(kPrefix.size());
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view part = trimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Empty list elements are skipped, so "bytes=0-1,,5-6" gives two ranges.
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = trimSpace(part.substr(0, dash));
    std::string_view b = trimSpace(part.substr(dash + 1));
    auto num = [](std::string_view d) -> std::optional<int64_t> {
      // Eighteen digits stay below the int64_t limit of about 9.2e18, so the multiplication below
      // cannot overflow. A longer number counts as malformed.
      if (d.empty() || d.size() > 18) return std::nullopt;
      int64_t v = 0;
      for (char c : d) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
      }
      return v;
    };
    byteRange r;
    if (a.empty()) {
      // The last b bytes.
      auto n = num(b);
      if (!n) return std::nullopt;
      if (*n == 0) continue;
      // With size 1000, "-200" gives start 800, length 200. A suffix longer than the file is cut
      // to the whole file, which keeps start from going negative.
      r.length = std::min(*n, size);
      r.start = size - r.length;
    } else {
      auto i = num(a);
      if (!i) return std::nullopt;
      // Offsets run to size - 1, so a start equal to size is already past the end. Only this range
      // is dropped; the others in the list still count.
      if (*i >= size) continue;  // not satisfiable
      r.start = *i;
      if (b.empty()) {
        r.length = size - r.start;
      } else {
        auto j = num(b);
        if (!j || *i > *j) return std::nullopt;
        // The end is inclusive and may lie past the file: with size 1000, "900-2000" is cut to 999
        // and gives length 999 - 900 + 1 = 100.
        r.length = std::min(*j, size - 1) - r.start + 1;
      }
    }
    out.push_back(r);
  }
  return out;
}

bool readAt(int fd, int64_t off, int64_t n, ResponseWriter& w) {
  // The buffer doubles after each write the client took, up to 256 KiB, so a large file goes out
  // in few system calls while a client that stops reading holds only the first 32 KiB. It lives
  // only for the response.
  constexpr int64_t kFirst = 32 * 1024, kMax = 256 * 1024;
  // The clamp keeps at least one byte when n is 0, and a response under 32 KiB gets a buffer of
  // just its own size.
  std::vector<char> buf(size_t(std::clamp<int64_t>(n, 1, kFirst)));
  while (n > 0) {
    // pread takes its own offset and leaves the descriptor's position alone, so sniffing and
    // several ranges can use one fd in any order.
    ssize_t got = ::pread(fd, buf.data(), size_t(std::min<int64_t>(n, int64_t(buf.size()))), off);
    // Zero means the file ended before n bytes came, for example because it was truncated after
    // its size was taken. The status and Content-Length are already out by then, so the caller can
    // only stop.
    if (got <= 0) return false;
    if (w.Write(std::span(reinterpret_cast<const uint8_t*>(buf.data()), size_t(got))).err) {
      return false;
    }
    off += got;
    n -= got;
    // Growth needs a full read and more than one buffer still to send. For 100 KiB the reads are
    // 32, 64 and 4 KiB: after the second, the 4 KiB left do not justify a larger buffer.
    if (size_t(got) == buf.size() && int64_t(buf.size()) < kMax && n > int64_t(buf.size())) {
      buf.resize(size_t(std::min<int64_t>(int64_t(buf.size()) * 2, kMax)));
    }
  }
  return true;
}

std::string sniffType(int fd) {
  char buf[512];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  // A failed read returns -1, which becomes an empty sample rather than a huge size_t.
  return DetectContentType(std::string_view(buf, size_t(std::max<ssize_t>(n, 0))));
}

}  // namespace

std::string DetectContentType(std::string_view sample) {
  const size_t n = sample.size();
  if (n == 0) return "text/plain; charset=utf-8";
  std::string_view s = sample;
  if (s.find('\0') != std::string_view::npos) return "application/octet-stream";
  std::string_view lead = s;
  while (!lead.empty() && std::isspace(static_cast<unsigned char>(lead.front()))) lead.remove_prefix(1);
  // This test comes before the UTF-8 check, so a page in another encoding still counts as HTML,
  // provided it holds no NUL byte.
  if ((lead.size() >= 5 && base::EqualFoldASCII(lead.substr(0, 5), "<html")) ||
      (lead.size() >= 9 && base::EqualFoldASCII(lead.substr(0, 9), "<!doctype"))) {
    return "text/html; charset=utf-8";
  }
  // A sequence cut at the end of the sample does not count against the text.
  while (!s.empty() && !base::ValidUTF8(s) && s.size() + 4 > n) s.remove_suffix(1);
  // The loop above removes at most four bytes, while a cut sequence leaves at most three, so an
  // invalid byte further in still marks the sample as binary.
  return base::ValidUTF8(s) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

namespace {

// Answers 304 or 412 for the conditional headers; true when it answered.
bool checkPreconditions(ResponseWriter& w, Request& r, Time modtime) {
  // A time at or before the epoch counts as unknown, and neither date condition is applied;
  // ServeContent sends no Last-Modified in that case either.
  const bool known = modtime.Unix() > 0;
  if (std::string v = r.Header.Get("If-Unmodified-Since"); !v.empty() && known) {
    if (auto t = parseHTTPTime(v); t && modtime.Unix() > *t) {
      w.WriteHeader(412);
      return true;
    }
  }
  if (r.Method != "GET" && r.Method != "HEAD") return false;
  // If-None-Match takes precedence over the date, so its mere presence switches this check off.
  if (std::string v = r.Header.Get("If-Modified-Since"); !v.empty() && known &&
      r.Header.Get("If-None-Match").empty()) {
    // Equality counts as unmodified: a client that sends back the Last-Modified value it was given
    // gets 304. A date that does not parse is ignored.
    if (auto t = parseHTTPTime(v); t && modtime.Unix() <= *t) {
      // A 304 has no body, so headers describing one that were set earlier are taken out before
      // the status is sent.
      w.Header().Del("Content-Type");
      w.Header().Del("Content-Length");
      w.WriteHeader(304);
      return true;
    }
  }
  return false;
}

// Lists the open directory dirFD (kept open for the caller).
void serveDir(ResponseWriter& w, Request& r, int dirFD) {
  // closedir closes the descriptor under the stream, so the stream gets a duplicate and dirFD
  // stays valid for its owner.
  const int own = ::fcntl(dirFD, F_DUPFD_CLOEXEC, 0);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  if (d == nullptr) {
    // fdopendir takes over the descriptor only when it succeeds; after a failure it is still ours
    // to close.
    if (own >= 0) ::close(own);
    return Error(w, "Error reading directory", 500);
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // Flag 0 follows links, so a link to a directory also gets the slash. An entry whose stat
    // fails is still listed, without one.
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) n += '/';
    names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    std::string href = PathEscape(n);
    // The slash is left out of the escaping and added afterwards, so it remains a path separator
    // in the link.
    if (n.ends_with('/')) href = PathEscape(n.substr(0, n.size() - 1)) + "/";
    // "./" keeps a name with a colon from reading as a URL scheme.
    body += "<a href=\"./" + base::HTMLEscape(href) + "\">" + base::HTMLEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)w.WriteString(body);
}

void redirectTo(ResponseWriter& w, Request& r, std::string target) {
  // The query is carried over, so a redirect that only corrects the path does not lose parameters.
  if (!r.URL.RawQuery.empty()) target += "?" + r.URL.RawQuery;
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(name.substr(dot));
  // The table is in lower case, so "PHOTO.JPG" matches ".jpg" only after this.
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return std::string(t);
  }
  return "";
}

std::string CleanFilePath(std::string_view urlPath) {
  // A NUL would end the name early in system calls that take C strings. ServeFilesBeneath answers
  // 400 for a path refused here.
  if (urlPath.find('\\') != std::string_view::npos ||
      urlPath.find('\0') != std::string_view::npos) {
    return "";
  }
  std::string p(urlPath);
  // CleanPath is thus handed a rooted path whatever the URL held.
  if (!p.starts_with('/')) p.insert(0, "/");
  return CleanPath(p);
}

// size must be the current size of fd, because it goes into the headers before any byte is read.
// fd stays open for the caller, and a Content-Type already set on w wins over the one derived from
// name.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, Time modtime, int fd,
                  int64_t size) {
  if (modtime.Unix() > 0) w.Header().Set("Last-Modified", httpTime(modtime));
  // Last-Modified is set before this call so that a 304 or 412 carries it too.
  if (checkPreconditions(w, r, modtime)) return;
  std::string ctype = w.Header().Get("Content-Type");
  if (ctype.empty()) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) ctype = sniffType(fd);
    w.Header().Set("Content-Type", ctype);
  }
  std::string rangeHdr = r.Header.Get("Range");
  if (!rangeHdr.empty()) {
    // If-Range: the ranges apply only while the file is unchanged since that date.
    if (std::string ir = r.Header.Get("If-Range"); !ir.empty()) {
      auto t = parseHTTPTime(ir);
      // An entity tag does not parse as a date, so it also drops the ranges and the client
      // receives the whole file.
      if (!t || modtime.Unix() <= 0 || modtime.Unix() > *t) rangeHdr.clear();
    }
  }
  std::optional<std::vector<byteRange>> ranges;
  if (!rangeHdr.empty() && (r.Method == "GET" || r.Method == "HEAD")) {
    ranges = parseRange(rangeHdr, size);
    // A malformed value leaves ranges unset and falls through to the full response; only a
    // well-formed value with nothing inside the file ends here.
    if (ranges && ranges->empty()) {
      w.Header().Set("Content-Range", base::Sprintf("bytes */%d", size));
      return Error(w, "invalid range: failed to overlap", 416);
    }
  }
  w.Header().Set("Accept-Ranges", "bytes");
  // HEAD gets the same status and headers as GET, including 206 for a range, but no body.
  const bool head = r.Method == "HEAD";
  if (!ranges || ranges->empty()) {
    w.Header().Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    if (!head) (void)readAt(fd, 0, size, w);
    return;
  }
  if (ranges->size() == 1) {
    const byteRange& br = (*ranges)[0];
    // The last position is inclusive: start 800, length 200 of 1000 bytes reads "bytes
    // 800-999/1000".
    w.Header().Set("Content-Range",
                   base::Sprintf("bytes %d-%d/%d", br.start, br.start + br.length - 1, size));
    w.Header().Set("Content-Length", std::to_string(br.length));
    w.WriteHeader(206);
    if (!head) (void)readAt(fd, br.start, br.length, w);
    return;
  }
  // Several ranges: a multipart/byteranges body.
  uint8_t rnd[12];
  // The random boundary, 24 hex digits from 12 bytes, makes it very unlikely that the file's own
  // bytes contain the separator.
  base::CryptoRandom(rnd);
  std::string boundary = base::HexEncode(std::span<const uint8_t>(rnd, sizeof rnd));
  std::vector<std::string> heads;
  int64_t total = 0;
  // The part headers are built and kept before anything is sent, because Content-Length must count
  // exactly the bytes written later. With the 24-digit boundary the closing line adds 32.
  for (const byteRange& br : *ranges) {
    heads.push_back(base::Sprintf("\r\n--%s\r\nContent-Range: bytes %d-%d/%d\r\nContent-Type: %s\r\n\r\n",
                                  boundary, br.start, br.start + br.length - 1, size, ctype));
    total += int64_t(heads.back().size()) + br.length;
  }
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  total += int64_t(tail.size());
  w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.Header().Set("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  if (head) return;
  for (size_t i = 0; i < ranges->size(); i++) {
    if (w.WriteString(heads[i]).err) return;
    // After a short part the closing boundary is withheld too, so the body does not look complete.
    if (!readAt(fd, (*ranges)[i].start, (*ranges)[i].length, w)) return;
  }
  (void)w.WriteString(tail);
}

int OpenBeneath(int dirFD, std::string_view path, int flags) {
  return base::OpenBeneath(dirFD, path, flags);
}

void ServeFilesBeneath(ResponseWriter& w, Request& r, int rootFD) {
  const std::string upath = CleanFilePath(r.URL.Path);
  if (upath.empty()) return Error(w, "invalid character in file path", 400);
  // The slash is read from the request's own path, so the answer does not depend on what cleaning
  // does with it.
  const bool wantsDir = r.URL.Path.ends_with('/');
  // A directory's index has one address: "/docs/index.html" is sent to "/docs/".
  if (upath.ends_with("/index.html")) {
    return redirectTo(w, r, upath.substr(0, upath.size() - std::string_view("index.html").size()));
  }
  // Without O_NONBLOCK a FIFO in the tree would hold the request until a writer comes.
  constexpr int kRead = O_RDONLY | O_NONBLOCK;
  // errno is examined right after this call; anything placed between them could overwrite it.
  int fd = OpenBeneath(rootFD, upath, kRead);
  if (fd < 0) {
    // EXDEV and ELOOP: a link out of the root, or one that never ends.
    if (errno == ENOENT || errno == ENOTDIR || errno == EXDEV || errno == ELOOP) {
      return Error(w, "404 page not found", 404);
    }
    if (errno == EACCES) return Error(w, "403 Forbidden", 403);
    return Error(w, "500 Internal Server Error", 500);
  }
  // fd is captured by reference because it may be replaced by the index file below; the descriptor
  // it holds at return is the one closed.
  base::Defer closeFD([&fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(w, "500 Internal Server Error", 500);
  std::string name = upath;
  if (S_ISDIR(st.st_mode)) {
    if (!wantsDir) {
      // The browser resolves the listing's "./" links against the URL, so "/docs" must become
      // "/docs/" first. An upath of "/" would otherwise turn into "//".
      std::string target = upath == "/" ? "/" : upath + "/";
      return redirectTo(w, r, target);
    }
    name = upath + (upath.ends_with('/') ? "" : "/") + "index.html";
    const int index = OpenBeneath(rootFD, name, kRead);
    struct stat ist {};
    // Whatever the reason the index did not open, the directory is listed instead.
    if (index < 0) return serveDir(w, r, fd);
    if (::fstat(index, &ist) != 0 || !S_ISREG(ist.st_mode)) {
      ::close(index);
      return serveDir(w, r, fd);
    }
    ::close(fd);
    // From here fd and st both describe the index file; they must change together, since size and
    // time come from st.
    fd = index;
    st = ist;
  } else if (wantsDir && upath != "/") {
    // A file asked for as a directory.
    return redirectTo(w, r, upath);
  }
  // FIFOs, sockets and devices have no fixed size to announce, so they are answered as not found.
  if (!S_ISREG(st.st_mode)) return Error(w, "404 page not found", 404);
  ServeContent(w, r, name, Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), fd, st.st_size);
}

Handler FileServer(std::string root) {
  // The root is opened anew for each request, so a directory created or replaced later is picked
  // up without a new handler. A relative root follows the process's working directory at that
  // moment.
  return [root = std::move(root)](ResponseWriter& w, Request& r) {
    const int rootFD = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFD < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Error(w, "404 page not found", 404);
      if (errno == EACCES) return Error(w, "403 Forbidden", 403);
      return Error(w, "500 Internal Server Error", 500);
    }
    base::Defer closeRoot([rootFD] { ::close(rootFD); });
    ServeFilesBeneath(w, r, rootFD);
  };
}

}  // namespace base::http
