// Properties: the live property table, dead-property stores, PROPFIND, PROPPATCH and the
// multi-status reply.
#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "base/defer.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/http/fileserver.h"
#include "base/http/url.h"
#include "base/sync.h"
#include "xnet/webdav/internal.h"
#include "xnet/webdav/webdav.h"
#include "xnet/webdav/xml.h"

namespace xnet::webdav {

namespace detail {

namespace {

using ValueFn = base::Result<std::string> (*)(const base::Context&, FileSystem&,
                                              const std::string& name, const FileInfo&);

// An empty string still counts as a value: propsOf lists the property under status 200 with no
// content, which is how a plain file is told apart from a folder.
base::Result<std::string> resourceType(const base::Context&, FileSystem&, const std::string&,
                                       const FileInfo& fi) {
  return fi.IsDir() ? std::string("<D:collection xmlns:D=\"DAV:\"/>") : std::string();
}

base::Result<std::string> displayName(const base::Context&, FileSystem&, const std::string& name,
                                      const FileInfo& fi) {
  // The root has no element of its own to show, so its display name is empty. SlashClean is called
  // only when the name is not already clean.
  if (IsSlashClean(name) ? name == "/" : SlashClean(name) == "/") return std::string();
  // InnerXML goes into the reply as it stands, so text taken from a file name has to be escaped
  // here.
  return EscapeText(fi.Name());
}

base::Result<std::string> contentLength(const base::Context&, FileSystem&, const std::string&,
                                        const FileInfo& fi) {
  return std::to_string(fi.Size());
}

base::Result<std::string> lastModified(const base::Context&, FileSystem&, const std::string&,
                                       const FileInfo& fi) {
  return HTTPDate(fi.ModTime());
}

base::Result<std::string> creationDate(const base::Context& ctx, FileSystem&, const std::string&,
                                       const FileInfo& fi) {
  auto* b = dynamic_cast<const BirthTimer*>(&fi);
  // propsOf turns ErrNotImplemented into a 404 for this one property; another error from a value
  // function fails the whole resource.
  if (!b) return base::Unexpected(ErrNotImplemented);
  auto t = b->BirthTime(ctx);
  if (!t) return base::Unexpected(t.error());
  return HTTPDate(*t);
}

// The extension of the last element of name ("" when it has no dot).
std::string_view extension(std::string_view name) {
  // Scanning from the end makes the last dot win and stops at a separator: "/x/a.tar.gz" gives
  // ".gz", while "/a.b/c" reaches the slash first and gives nothing.
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') break;
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

base::Result<std::string> contentType(const base::Context& ctx, FileSystem& fs,
                                      const std::string& name, const FileInfo& fi) {
  // Sources are tried from cheapest to dearest: the file information itself, then the extension,
  // then the first bytes of the content. An error other than ErrNotImplemented from the first
  // source is returned at once and does not fall through to the others.
  if (auto* c = dynamic_cast<const ContentTyper*>(&fi)) {
    auto t = c->ContentType(ctx);
    if (t || !base::Is(t.error(), ErrNotImplemented)) return t;
  }
  if (std::string_view ext = extension(name); !ext.empty()) {
    if (std::string t = base::http::TypeByExtension(ext); !t.empty()) return t;
  }
  auto f = fs.OpenFile(ctx, name, O_RDONLY, 0);
  if (!f) return base::Unexpected(f.error());
  uint8_t buf[512];
  auto rr = base::io::ReadFull(**f, buf);
  // A file shorter than the buffer ends the read early, which is no failure: only the rr.n bytes
  // that were read are passed on. A 100-byte file is judged by its 100 bytes.
  if (rr.err && !base::Is(rr.err, base::io::ErrEOF) &&
      !base::Is(rr.err, base::io::ErrUnexpectedEOF)) {
    (void)(*f)->Close();
    return base::Unexpected(rr.err);
  }
  std::string t =
      base::http::DetectContentType(std::string_view(reinterpret_cast<const char*>(buf), rr.n));
  auto seek = (*f)->Seek(0, SEEK_SET);
  (void)(*f)->Close();
  if (!seek) return base::Unexpected(seek.error());
  return t;
}

base::Result<std::string> etag(const base::Context& ctx, FileSystem&, const std::string&,
                               const FileInfo& fi) {
  return FindETag(ctx, fi);
}

base::Result<std::string> supportedLock(const base::Context&, FileSystem&, const std::string&,
                                        const FileInfo&) {
  return std::string(
      "<D:lockentry xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype></D:lockentry>");
}

struct liveProp {
  std::string_view local;
  ValueFn fn;  // null: hidden (protected, never listed)
  bool dir;    // applies to folders
};

// The order here is the order of names in propname and allprop replies. An entry with a null fn is
// still found by findLive, so Patch refuses to change it and propsOf answers 404 for it. An entry
// with dir false, such as getcontentlength, is answered for files and gives 404 on a folder.
constexpr liveProp kLiveProps[] = {
    {"resourcetype", resourceType, true},
    {"displayname", displayName, true},
    {"getcontentlength", contentLength, false},
    {"getlastmodified", lastModified, true},
    {"creationdate", creationDate, true},
    {"getcontenttype", contentType, false},
    {"getetag", etag, false},
    {"supportedlock", supportedLock, true},
    {"getcontentlanguage", nullptr, false},
    {"lockdiscovery", nullptr, false},
};

// Both parts of the name must match exactly, so a property called "displayname" in another
// namespace is not live and may be stored as a dead one.
const liveProp* findLive(const XMLName& n) {
  if (n.Space != "DAV:") return nullptr;
  for (const liveProp& p : kLiveProps) {
    if (p.local == n.Local) return &p;
  }
  return nullptr;
}

// The open resource of a property request, closed when done.
struct openRes {
  FilePtr f;
  FileInfoPtr fi;
  std::map<XMLName, Property> dead;
  // The handle may be null: openForProps leaves it unset when CheckOpen answers in place of an
  // open, or when the open fails.
  ~openRes() {
    if (f) (void)f->Close();
  }
};

// known: the information Stat of name just gave, when the caller has it; a file system that
// can tell whether the open would succeed then spares the open.
base::Error openForProps(const base::Context& ctx, FileSystem& fs, const std::string& name,
                         int flags, openRes* out, const FileInfoPtr& known = nullptr) {
  // This shortcut serves reads only, since Patch needs a real handle to write through. On success
  // out->f stays null and out->dead stays empty, so the request is answered from live properties
  // alone. ErrNotImplemented falls through to the ordinary open; other errors are final.
  if (known && flags == O_RDONLY) {
    if (auto* oc = dynamic_cast<OpenChecker*>(&fs)) {
      base::Error err = oc->CheckOpen(ctx, name, *known);
      if (!err) {
        out->fi = known;
        return nullptr;
      }
      if (!base::Is(err, ErrNotImplemented)) return err;
    }
  }
  auto f = fs.OpenFile(ctx, name, flags, 0);
  if (!f) return f.error();
  // The handle is handed over before Stat and DeadProps can fail, so on those error returns the
  // caller's openRes still closes it.
  out->f = std::move(*f);
  auto fi = out->f->Stat();
  if (!fi) return fi.error();
  out->fi = *fi;
  // Dead properties are loaded for reads only; Patch opens with O_RDWR and works on the holder
  // directly.
  if (auto* d = dynamic_cast<DeadPropsHolder*>(out->f.get()); d && flags == O_RDONLY) {
    auto m = d->DeadProps();
    if (!m) return m.error();
    out->dead = std::move(*m);
  }
  return nullptr;
}

}  // namespace

namespace {

// The property values of an open resource.
base::Result<std::vector<Propstat>> propsOf(const base::Context& ctx, FileSystem& fs,
                                            const std::string& name, const openRes& res,
                                            const std::vector<XMLName>& names) {
  const bool isDir = res.fi->IsDir();
  // Results are sorted into two groups by status, so a reply holds at most one 200 and one 404
  // block however many names were asked for.
  Propstat found{.Props = {}, .Status = 200, .XMLError = {}, .ResponseDescription = {}};
  Propstat missing{.Props = {}, .Status = 404, .XMLError = {}, .ResponseDescription = {}};
  found.Props.reserve(names.size());
  for (const XMLName& n : names) {
    // Stored properties are looked up first, so a dead property hides a live one of the same name.
    if (auto it = res.dead.find(n); it != res.dead.end()) {
      found.Props.push_back(it->second);
      continue;
    }
    const liveProp* lp = findLive(n);
    // A name ends up as 404 when it is unknown, hidden (null fn), or meant for files while the
    // resource is a folder.
    if (lp && lp->fn && (lp->dir || !isDir)) {
      auto v = lp->fn(ctx, fs, name, *res.fi);
      if (!v) {
        if (!base::Is(v.error(), ErrNotImplemented)) return base::Unexpected(v.error());
        missing.Props.push_back(Property{.Name = n, .Lang = {}, .InnerXML = {}});
        continue;
      }
      found.Props.push_back(Property{.Name = n, .Lang = {}, .InnerXML = std::move(*v)});
      continue;
    }
    missing.Props.push_back(Property{.Name = n, .Lang = {}, .InnerXML = {}});
  }
  std::vector<Propstat> out;
  if (!found.Props.empty()) out.push_back(std::move(found));
  if (!missing.Props.empty()) out.push_back(std::move(missing));
  // With no names asked for, both groups are empty. One empty 200 block is returned instead,
  // because multistatusWriter::Write rejects a response without any.
  if (out.empty()) {
    out.push_back(Propstat{.Props = {}, .Status = 200, .XMLError = {}, .ResponseDescription = {}});
  }
  return out;
}

// The names of the live properties that apply to files or to folders, built once.
const std::vector<XMLName>& liveNames(bool dir) {
  static const auto live = [](bool dir) {
    std::vector<XMLName> out;
    for (const liveProp& p : kLiveProps) {
      // Hidden entries are left out. From the table above, a file gets eight names and a folder
      // five: resourcetype, displayname, getlastmodified, creationdate and supportedlock.
      if (p.fn && (p.dir || !dir)) out.push_back({"DAV:", std::string(p.local)});
    }
    return out;
  };
  // Initialisation of function statics is thread-safe, and the vectors are constant from then on,
  // so concurrent requests can share the returned reference.
  static const std::vector<XMLName> kFile = live(false), kDir = live(true);
  return dir ? kDir : kFile;
}

// The names of the live properties that apply to an open resource, then its dead ones.
std::vector<XMLName> propnamesOf(const openRes& res) {
  // This takes a copy, because the dead names are appended to it and the shared list must stay
  // unchanged.
  std::vector<XMLName> out = liveNames(res.fi->IsDir());
  for (auto& [n, _] : res.dead) out.push_back(n);
  return out;
}

// The three kinds of property request on one resource; known as openForProps takes it.
base::Result<std::vector<Propstat>> Props(const base::Context& ctx, FileSystem& fs,
                                          const std::string& name,
                                          const std::vector<XMLName>& names,
                                          const FileInfoPtr& known = nullptr) {
  openRes res;
  if (auto err = openForProps(ctx, fs, name, O_RDONLY, &res, known)) {
    return base::Unexpected(err);
  }
  return propsOf(ctx, fs, name, res, names);
}

base::Result<std::vector<XMLName>> Propnames(const base::Context& ctx, FileSystem& fs,
                                             const std::string& name,
                                             const FileInfoPtr& known = nullptr) {
  openRes res;
  if (auto err = openForProps(ctx, fs, name, O_RDONLY, &res, known)) {
    return base::Unexpected(err);
  }
  return propnamesOf(res);
}

base::Result<std::vector<Propstat>> Allprop(const base::Context& ctx, FileSystem& fs,
                                            const std::string& name,
                                            const std::vector<XMLName>& include,
                                            const FileInfoPtr& known = nullptr) {
  // One open serves both the names and their values.
  openRes res;
  if (auto err = openForProps(ctx, fs, name, O_RDONLY, &res, known)) {
    return base::Unexpected(err);
  }
  // The common case uses the shared list directly, with no copy of the names for each resource in
  // a large listing.
  if (res.dead.empty() && include.empty()) {
    return propsOf(ctx, fs, name, res, liveNames(res.fi->IsDir()));
  }
  std::vector<XMLName> names = propnamesOf(res);
  for (const XMLName& n : include) {
    // A name in include that is already listed is skipped, so it is not reported twice. A hidden
    // live property is not in the list, so asking for it here adds it and yields a 404.
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  return propsOf(ctx, fs, name, res, names);
}

}  // namespace

// A patch is all or nothing with regard to live properties: they are checked before the resource
// is opened, so a single protected name means nothing is written.
base::Result<std::vector<Propstat>> Patch(const base::Context& ctx, FileSystem& fs,
                                          const std::string& name,
                                          const std::vector<Proppatch>& patches) {
  // Replies to a patch carry property names only, never the values that were sent.
  auto nameOnly = [](const Property& p) {
    return Property{.Name = p.Name, .Lang = {}, .InnerXML = {}};
  };
  Propstat conflict{.Props = {},
                    .Status = 403,
                    .XMLError = "<D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>",
                    .ResponseDescription = {}};
  Propstat dependency{.Props = {}, .Status = 424, .XMLError = {}, .ResponseDescription = {}};
  // Setting the live displayname together with a dead "color" puts displayname under 403 and color
  // under 424, meaning it failed because of the other. When no live name occurs, the dependency
  // group is dropped and the patch goes ahead.
  for (const Proppatch& pp : patches) {
    for (const Property& p : pp.Props) {
      (findLive(p.Name) ? conflict : dependency).Props.push_back(nameOnly(p));
    }
  }
  if (!conflict.Props.empty()) {
    std::vector<Propstat> out{std::move(conflict)};
    if (!dependency.Props.empty()) out.push_back(std::move(dependency));
    return out;
  }
  openRes res;
  if (auto err = openForProps(ctx, fs, name, O_RDWR, &res)) return base::Unexpected(err);
  if (auto* d = dynamic_cast<DeadPropsHolder*>(res.f.get())) {
    auto r = d->Patch(patches);
    if (!r) return r;
    // The holder may return values along with the names; they are stripped so that the reply has
    // the same form as the other branches.
    for (Propstat& ps : *r) {
      for (Property& p : ps.Props) p = nameOnly(p);
    }
    return r;
  }
  // The open file cannot store dead properties, so each name in the request is answered with 403.
  Propstat refused{.Props = {}, .Status = 403, .XMLError = {}, .ResponseDescription = {}};
  for (const Proppatch& pp : patches) {
    for (const Property& p : pp.Props) refused.Props.push_back(nameOnly(p));
  }
  return std::vector<Propstat>{std::move(refused)};
}

base::Error CopyProps(File& dst, File& src) {
  auto* d = dynamic_cast<DeadPropsHolder*>(&dst);
  auto* s = dynamic_cast<DeadPropsHolder*>(&src);
  // If either side cannot hold dead properties there is nothing to carry over, and this counts as
  // success.
  if (!d || !s) return nullptr;
  auto m = s->DeadProps();
  if (!m) return m.error();
  if (m->empty()) return nullptr;
  // All properties travel in one set operation, so dst receives a single Patch call. Properties
  // that dst already has under other names are not removed by this request.
  Proppatch pp{.Remove = false, .Props = {}};
  for (auto& [_, p] : *m) pp.Props.push_back(p);
  auto r = d->Patch({pp});
  return r ? nullptr : r.error();
}

namespace {

// The 207 reply, streamed: started at the first response, flushed in blocks of 64 KiB (a large
// listing goes out in few large writes; memory stays one block and one response).
class multistatusWriter {
 public:
  explicit multistatusWriter(base::http::ResponseWriter& w) : w_(w) {}

  base::Error Write(const std::vector<std::string>& hrefs, const std::vector<Propstat>& pss) {
    // This check comes before the reply is started, so a rejected response sends no header.
    if (hrefs.empty() || pss.empty()) return ErrInvalidResponse;
    // Headers go out only with the first response. Until then a handler can still answer with an
    // ordinary error status; afterwards the status is fixed at 207.
    if (!started_) {
      started_ = true;
      w_.Header().Add("Content-Type", "text/xml; charset=utf-8");
      w_.WriteHeader(207);
      buf_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\">";
    }
    buf_ += "<D:response>";
    for (const std::string& h : hrefs) {
      base::http::URL u;
      u.Path = h;
      buf_ += "<D:href>";
      // Two escapes apply in this order: the path is first made a valid URL, then the result is
      // made valid XML text.
      buf_ += EscapeText(u.EscapedPath());
      buf_ += "</D:href>";
    }
    for (const Propstat& ps : pss) {
      buf_ += "<D:propstat><D:prop>";
      for (const Property& p : ps.Props) appendProp(p);
      buf_ += "</D:prop><D:status>HTTP/1.1 ";
      buf_ += std::to_string(ps.Status);
      buf_ += ' ';
      buf_ += StatusText(ps.Status);
      buf_ += "</D:status>";
      // XMLError is markup and is copied as it is, whereas the description is plain text and has
      // to be escaped.
      if (!ps.XMLError.empty()) buf_ += "<D:error>" + ps.XMLError + "</D:error>";
      if (!ps.ResponseDescription.empty()) {
        buf_ += "<D:responsedescription>" + EscapeText(ps.ResponseDescription) +
                "</D:responsedescription>";
      }
      buf_ += "</D:propstat>";
    }
    buf_ += "</D:response>";
    if (buf_.size() >= kFlushAt) return flush();
    return nullptr;
  }

  base::Error Close() {
    // If no response was written, nothing is sent, and the caller remains free to choose the
    // status.
    if (!started_) return nullptr;
    buf_ += "</D:multistatus>";
    return flush();
  }

 private:
  void appendProp(const Property& p) {
    // Names in "DAV:" use the D prefix declared on the root element. Other names declare their
    // namespace as the default on the element itself, so unprefixed elements inside InnerXML fall
    // into that namespace too.
    const bool dav = p.Name.Space == "DAV:";
    buf_ += '<';
    if (dav) buf_ += "D:";
    buf_ += p.Name.Local;
    if (!dav) {
      buf_ += " xmlns=\"";
      buf_ += EscapeText(p.Name.Space);
      buf_ += '"';
    }
    if (!p.Lang.empty()) {
      buf_ += " xml:lang=\"";
      buf_ += EscapeText(p.Lang);
      buf_ += '"';
    }
    buf_ += '>';
    buf_ += p.InnerXML;
    buf_ += dav ? "</D:" : "</";
    buf_ += p.Name.Local;
    buf_ += '>';
  }

  // Sends the block on to the client now, so that the reply leaves as the walk goes.
  base::Error flush() {
    auto r = w_.WriteString(buf_);
    // The buffer is emptied even when the write failed, so a later Close does not send the same
    // block again.
    buf_.clear();
    if (r.err) return r.err;
    return w_.Flush();
  }

  static constexpr size_t kFlushAt = 64 << 10;
  base::http::ResponseWriter& w_;
  bool started_ = false;
  std::string buf_;
};

// SlashClean(dir + "/" + name), without the cleaning when the join is clean already.
std::string joinClean(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  // A slash is added only when neither side brings one: "/a" and "b" give "/a/b", and "/" and "b"
  // give "/b". When both bring one, the doubled slash is left to SlashClean.
  if (!name.starts_with('/') && !dir.ends_with('/')) out += '/';
  out += name;
  return IsSlashClean(out) ? out : SlashClean(out);
}

// The walk's way of skipping a folder's contents.
const base::Error& errSkipDir = base::Sentinel("skip this directory");

using visitFn = std::function<base::Error(const std::string& name, const FileInfoPtr& fi,
                                          const base::Error& err)>;

// inside: the folders the walk is in; one reached again through a link is visited, not entered.
base::Error walkFS(const base::Context& ctx, FileSystem& fs, int depth, const std::string& name,
                   const FileInfoPtr& fi, const visitFn& visit, Ancestors& inside) {
  // The folder itself is visited before its entries, and errSkipDir from that visit means "do not
  // enter", which is a success for the caller.
  if (auto err = visit(name, fi, nullptr)) {
    if (fi->IsDir() && err == errSkipDir) return nullptr;
    return err;
  }
  if (!fi->IsDir() || depth == 0) return nullptr;
  // The folder has already been reported by the visit above, so refusing to enter it again ends a
  // link cycle without losing an entry. Leave is deferred only after Enter succeeded, keeping the
  // two paired on every return below.
  if (!inside.Enter(*fi)) return nullptr;
  base::Defer leave([&] { inside.Leave(); });
  // Depth 1 becomes 0 for the entries, so they are visited and not entered. An infinite depth is
  // passed on unchanged.
  if (depth == 1) depth = 0;
  // Entries whose own contents are not walked are stated from their open folder, where the file
  // system can; a deeper walk closes each folder first, holding no descriptor per level.
  auto* entries = depth == 0 ? dynamic_cast<EntryStater*>(&fs) : nullptr;
  ReaddirResult list;
  FilePtr folder;
  {
    auto f = fs.OpenFile(ctx, name, O_RDONLY, 0);
    if (!f) return visit(name, fi, f.error());
    list = (*f)->Readdir(0);
    // The handle is kept only if entries will be stated through it; otherwise it is closed before
    // the loop and thus before any recursion.
    if (entries && !list.Err) {
      folder = std::move(*f);
    } else {
      (void)(*f)->Close();
    }
    if (list.Err) return visit(name, fi, list.Err);
  }
  base::Defer closeFolder([&] {
    if (folder) (void)folder->Close();
  });
  for (const FileInfoPtr& e : list.Entries) {
    std::string child = joinClean(name, e->Name());
    // Starting from ErrNotImplemented gives one fallback for two cases: no folder was kept open,
    // or StatEntry is not supported for this entry. Both go to a Stat by path.
    base::Result<FileInfoPtr> cfi = base::Unexpected(ErrNotImplemented);
    if (folder) cfi = entries->StatEntry(ctx, *folder, child, e->Name());
    if (!cfi && base::Is(cfi.error(), ErrNotImplemented)) cfi = fs.Stat(ctx, child);
    if (!cfi) {
      // With no fresh information to hand, the visitor gets the entry as the listing gave it. The
      // visitor decides whether the failure is passed over or ends the walk.
      if (auto err = visit(child, e, cfi.error()); err && err != errSkipDir) return err;
      continue;
    }
    if (auto err = walkFS(ctx, fs, depth, child, *cfi, visit, inside)) {
      // A subfolder that could not be opened or listed can return errSkipDir from the visit made
      // after its own first one. It is absorbed here so that its siblings are still walked.
      if (!(*cfi)->IsDir() || err != errSkipDir) return err;
    }
  }
  return nullptr;
}

// Infinite-depth walks under way per client address, over all handlers of the process.
class deepWalks {
 public:
  static deepWalks& Get() {
    static deepWalks* d = new deepWalks;  // never destroyed: requests may outlive static teardown
    return *d;
  }
  // Takes one of max places for client; false when all are taken.
  bool Take(const std::string& client, int max) {
    std::lock_guard l(mu_);
    auto it = n_.try_emplace(client, 0).first;
    // With max 2, two walks bring the count to 2 and a third is refused without changing it. A
    // successful Take must be matched by one Put, or the place stays occupied.
    if (it->second >= max) return false;
    it->second++;
    return true;
  }
  void Put(const std::string& client) {
    std::lock_guard l(mu_);
    auto it = n_.find(client);
    // Entries are erased when their count reaches zero, so the map holds only clients with walks
    // under way.
    if (it != n_.end() && --it->second <= 0) n_.erase(it);
  }

 private:
  base::Mutex mu_;
  std::unordered_map<std::string, int> n_;  // guarded by mu_
};

// The request's client address without its port.
std::string clientAddr(const base::http::Request& r) {
  std::string_view a = r.RemoteAddr;
  if (a.starts_with('[')) {
    // The brackets are dropped together with the port: "[a:b]:80" gives "a:b".
    if (size_t j = a.find(']'); j != std::string_view::npos) return std::string(a.substr(1, j - 1));
  }
  // A port is cut off only when there is exactly one colon: "host:80" gives "host", while an
  // unbracketed address with several colons is kept whole.
  if (size_t j = a.rfind(':'); j != std::string_view::npos && a.find(':') == j) a = a.substr(0, j);
  return std::string(a);
}

base::Error propfindError(const base::Error& err, const FileInfoPtr& fi) {
  // Errors tied to a single path must not spoil the listing of the rest: a folder is skipped with
  // its contents, another entry is just left out. Other errors stop the walk.
  if (IsPermission(err) || base::As<PathError>(err) || base::As<base::PathError>(err)) {
    return fi && fi->IsDir() ? errSkipDir : nullptr;
  }
  return err;
}

}  // namespace

StatusErr HandlePropfind(const Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  auto name = StripPrefix(h, r.URL.Path);
  if (!name) return {404, ErrPrefixMismatch};
  const base::Context& ctx = r.Context();
  auto fi = h.FileSystem->Stat(ctx, *name);
  if (!fi) {
    // A missing resource and a refused link get the same answer, 404; other Stat failures give
    // 405.
    return {IsNotExist(fi.error()) || IsRefusedLink(fi.error()) ? 404 : 405, fi.error()};
  }
  // A request without a Depth header is treated as infinite, so it also falls under the limit on
  // deep walks below.
  int depth = kDepthInfinity;
  if (std::string d = r.Header.Get("Depth"); !d.empty()) {
    depth = ParseDepth(d);
    if (depth == kDepthInvalid) return {400, ErrInvalidDepth};
  }
  auto body = ReadXMLBody(r);
  if (!body) return {400, body.error()};
  Propfind pf;
  if (StatusErr se = ReadPropfind(*body, &pf); se.Status) return se;
  // A whole tree's walk is long and costly: one client runs only a few at once.
  std::optional<std::string> held;
  // Only an infinite walk of a folder takes a place, and a limit of zero or less switches the
  // counting off.
  if (depth == kDepthInfinity && (*fi)->IsDir() && h.MaxDeepWalksPerClient > 0) {
    std::string client = clientAddr(r);
    if (!deepWalks::Get().Take(client, h.MaxDeepWalksPerClient)) {
      w.Header().Set("Retry-After", "1");
      return {503, ErrTooManyWalks};
    }
    // This is set only after Take succeeded, so a refused request never gives back a place it does
    // not hold. The deferred Put then covers every later return.
    held = std::move(client);
  }
  base::Defer release([&] {
    if (held) deepWalks::Get().Put(*held);
  });

  multistatusWriter mw(w);
  FileSystem& fs = *h.FileSystem;
  visitFn visit = [&](const std::string& n, const FileInfoPtr& info,
                      const base::Error& err) -> base::Error {
    // A failure reported by the walk writes no response for that entry; it only decides whether
    // the walk goes on.
    if (err) return propfindError(err, info);
    base::Result<std::vector<Propstat>> pss;
    if (pf.Propname) {
      auto names = Propnames(ctx, fs, n, info);
      if (!names) return propfindError(names.error(), info);
      Propstat ps{.Props = {}, .Status = 200, .XMLError = {}, .ResponseDescription = {}};
      for (auto& pn : *names) ps.Props.push_back(Property{.Name = pn, .Lang = {}, .InnerXML = {}});
      pss = std::vector<Propstat>{std::move(ps)};
    } else if (pf.Allprop) {
      pss = Allprop(ctx, fs, n, pf.Include, info);
    } else {
      pss = Props(ctx, fs, n, pf.Prop, info);
    }
    if (!pss) return propfindError(pss.error(), info);
    std::string href = joinClean(h.Prefix, n);
    // Folder links end in a slash: with prefix "/dav", the folder "/docs" becomes "/dav/docs/".
    // The root is left alone so that it does not become "//".
    if (href != "/" && info->IsDir()) href += "/";
    return mw.Write({href}, *pss);
  };
  Ancestors inside;
  base::Error walkErr = walkFS(ctx, fs, depth, *name, *fi, visit, inside);
  // Close runs even after a failed walk, so a reply already begun gets its buffered responses and
  // its closing element. The walk's error is reported ahead of one from closing.
  base::Error closeErr = mw.Close();
  if (walkErr) return {500, walkErr};
  if (closeErr) return {500, closeErr};
  return {};
}

StatusErr HandleProppatch(const Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  auto name = StripPrefix(h, r.URL.Path);
  if (!name) return {404, ErrPrefixMismatch};
  // The Stat, the reading of the body and the patch all run inside the callback, so they take
  // place under the locks that UnderLocks checks for this name.
  return UnderLocks(h, r, *name, "", [&]() -> StatusErr {
    const base::Context& ctx = r.Context();
    if (auto fi = h.FileSystem->Stat(ctx, *name); !fi) {
      // Unlike PROPFIND, which answers 404 for a refused link, a change through one is answered
      // with 403.
      if (IsRefusedLink(fi.error())) return {403, fi.error()};
      return {IsNotExist(fi.error()) ? 404 : 405, fi.error()};
    }
    auto body = ReadXMLBody(r);
    if (!body) return {400, body.error()};
    std::vector<Proppatch> patches;
    if (StatusErr se = ReadProppatch(*body, &patches); se.Status) return se;
    auto pss = Patch(ctx, *h.FileSystem, *name, patches);
    if (!pss) return {500, pss.error()};
    multistatusWriter mw(w);
    // The response names the path as the client requested it, prefix included, so nothing has to
    // be joined again.
    if (auto err = mw.Write({r.URL.Path}, *pss)) return {500, err};
    if (auto err = mw.Close()) return {500, err};
    return StatusErr{};
  });
}

}  // namespace detail

}  // namespace xnet::webdav
