/*
 * Serves local folders over WebDAV on a loopback port, with request paths of the form
 * /<token>/<share>/<path in the share>. New opens the listener, draws the token and ties the HTTP
 * server to ServeHTTP; SetShares swaps in one handler per share, and Serve then runs until Close.
 * Requests look up their handler under a shared lock and hold it by shared pointer, so shares can
 * be replaced while requests run. Each handler works on a NormalizingFS, whose Resolve maps a name
 * in another Unicode form to the spelling on disk.
 */
#include "drive/driveimpl/fileserver.h"

#include <fcntl.h>
#include <mutex>
#include <vector>

#include "base/crypto/types.h"
#include "base/encoding.h"
#include "base/http/server.h"
#include "base/net/limit_listener.h"
#include "base/net/net.h"
#include "base/rand.h"
#include "drive/driveimpl/shared/pathutil.h"
#include "xnet/webdav/file.h"

namespace drive::driveimpl {

namespace webdav = xnet::webdav;

namespace {

// ASCII text is the same in every normalisation form, so such names need no search. The loop
// variable is unsigned on purpose: as a signed char, no byte would ever reach 0x80.
bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The root already ends in a slash; without this case its entries would come out as //name.
std::string joinName(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

// Walks the path from the root and swaps each component that is not found for the folder entry
// equal to it under NFC. Asked for /docs/cafe + U+0301 + .txt with the composed name on disk, it
// keeps docs, lists /docs and returns the composed path.
std::string NormalizingFS::Resolve(const base::Context& ctx, const std::string& name) {
  if (isASCII(name)) return name;
  auto st = fs_->Stat(ctx, name);
  // The name is settled if it exists as asked. Other errors, such as a denied access, also return
  // it as it is, so that the caller's own operation reports them.
  if (st || !webdav::IsNotExist(st.error())) return name;
  const std::vector<std::string> parts = shared::CleanAndSplit("/" + name);
  std::string result = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string cand = joinName(result, parts[i]);
    // An ASCII component is taken without a look at the disk, since it has only one form; if it is
    // missing, a later step or the caller's operation finds out.
    if (!isASCII(parts[i]) && !fs_->Stat(ctx, cand)) {
      std::string found;
      if (auto dir = fs_->OpenFile(ctx, result, O_RDONLY, 0)) {
        webdav::ReaddirResult rd = (*dir)->Readdir(0);
        (void)(*dir)->Close();
        // Entries read before an error are still searched.
        if (!rd.Err || rd.Entries.size() > 0) {
          const std::string want = shared::NFC(parts[i]);
          for (const auto& e : rd.Entries) {
            // Both sides are normalised, so either may be the decomposed one. If a folder holds
            // two spellings of a name, the first one listed wins.
            if (shared::NFC(e->Name()) == want) {
              found = e->Name();
              break;
            }
          }
        }
      }
      // No twin: this component and the rest are passed on as asked, below the part already
      // resolved. A new file thus lands in the existing folder even when that folder's name was
      // asked in another form.
      if (found.empty()) {
        for (size_t j = i + 1; j < parts.size(); ++j) cand = joinName(cand, parts[j]);
        return cand;
      }
      cand = joinName(result, found);
    }
    result = std::move(cand);
  }
  return result;
}

// If a twin already exists, its stored name is used, so Mkdir meets the existing folder and does
// not make a second one that looks the same.
base::Error NormalizingFS::Mkdir(const base::Context& ctx, const std::string& name, uint32_t perm) {
  return fs_->Mkdir(ctx, Resolve(ctx, name), perm);
}

base::Result<webdav::FilePtr> NormalizingFS::OpenFile(const base::Context& ctx,
                                                      const std::string& name, int flags,
                                                      uint32_t perm) {
  return fs_->OpenFile(ctx, Resolve(ctx, name), flags, perm);
}

base::Error NormalizingFS::RemoveAll(const base::Context& ctx, const std::string& name) {
  return fs_->RemoveAll(ctx, Resolve(ctx, name));
}

base::Error NormalizingFS::Rename(const base::Context& ctx, const std::string& oldName,
                                  const std::string& newName) {
  // The target is resolved too: a twin of newName is the entry renamed onto.
  return fs_->Rename(ctx, Resolve(ctx, oldName), Resolve(ctx, newName));
}

base::Result<webdav::FileInfoPtr> NormalizingFS::Stat(const base::Context& ctx,
                                                      const std::string& name) {
  return fs_->Stat(ctx, Resolve(ctx, name));
}

base::Error NormalizingFS::CheckOpen(const base::Context& ctx, const std::string& name,
                                     const webdav::FileInfo& fi) {
  // The check is an optional interface of the wrapped file system; ErrNotImplemented tells the
  // caller that it has none.
  auto* oc = dynamic_cast<webdav::OpenChecker*>(fs_.get());
  if (!oc) return webdav::ErrNotImplemented;
  return oc->CheckOpen(ctx, Resolve(ctx, name), fi);
}

base::Result<webdav::FileInfoPtr> NormalizingFS::StatEntry(const base::Context& ctx,
                                                           webdav::File& folder,
                                                           const std::string& name,
                                                           std::string_view entry) {
  auto* es = dynamic_cast<webdav::EntryStater*>(fs_.get());
  if (!es) return base::Unexpected(webdav::ErrNotImplemented);
  return es->StatEntry(ctx, folder, name, entry);
}

// Members are destroyed in reverse order, so srv goes before the listener it serves on.
struct FileServer::Impl {
  std::unique_ptr<base::net::Listener> ln;
  base::http::Server srv;
};

base::Result<std::unique_ptr<FileServer>> FileServer::New() {
  std::unique_ptr<FileServer> fs(new FileServer());
  // Comes before the first step that can fail: the destructor calls Close, which goes through
  // impl_.
  fs->impl_ = std::make_unique<Impl>();
  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  if (!ln) return base::Unexpected(base::Errorf("listen: %w", ln.error()));
  // Only the daemon has business here, but any local process can connect. Every client comes
  // from 127.0.0.1, so only the total is bounded (file descriptors); waiting connections hold
  // no thread and lose their slot at the header timeout.
  auto limits = std::make_shared<base::net::ConnLimiter>(base::net::ConnLimiter::Limits{0, 1024});
  fs->impl_->ln = std::make_unique<base::net::LimitListener>(std::move(*ln), std::move(limits));
  // 32 random bytes give a token of 64 hex digits.
  uint8_t tok[32];
  base::CryptoRandom(tok);
  fs->token_ = base::HexEncode(std::span<const uint8_t>(tok));
  auto& srv = fs->impl_->srv;
  // The raw pointer stays valid when the unique_ptr is moved to the caller, and the server holding
  // it is owned by the same object.
  srv.Handler = [p = fs.get()](base::http::ResponseWriter& w, base::http::Request& r) {
    p->ServeHTTP(w, r);
  };
  srv.ReadHeaderTimeout = 10 * base::Second;
  srv.IdleTimeout = 120 * base::Second;
  srv.MaxHeaderBytes = 64 << 10;
  return fs;
}

FileServer::~FileServer() { (void)Close(); }

std::string FileServer::Addr() const { return token_ + "|" + impl_->ln->LocalAddr().String(); }

// The new map is built before the lock is taken, so requests wait only for the swap. The old map
// is freed after the unlock, because m is declared before lk. Handlers and lock systems are new on
// each call: WebDAV locks do not carry over.
void FileServer::SetShares(const std::map<std::string, std::string>& shares) {
  std::map<std::string, std::shared_ptr<webdav::Handler>, std::less<>> m;
  for (const auto& [name, path] : shares) {
    auto h = std::make_shared<webdav::Handler>();
    h->FileSystem = std::make_shared<NormalizingFS>(std::make_shared<webdav::Dir>(path));
    h->LockSystem = webdav::NewMemLS();
    // Every request comes from the daemon, which bounds each peer's deep listings itself: the
    // bound here is on them all together.
    h->MaxDeepWalksPerClient = kMaxDeepWalks;
    m.emplace(name, std::move(h));
  }
  std::unique_lock lk(mu_);
  shares_.swap(m);
}

void FileServer::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::vector<std::string> parts = shared::CleanAndSplit(r.URL.Path);
  const std::string& first = parts[0];
  // The lengths are compared first because the constant-time comparison is for equal lengths; its
  // duration then does not tell how many leading characters matched.
  const bool ok = first.size() == token_.size() &&
                  base::crypto::ConstantTimeEqual(
                      std::span(reinterpret_cast<const uint8_t*>(first.data()), first.size()),
                      std::span(reinterpret_cast<const uint8_t*>(token_.data()), token_.size()));
  if (!ok) {
    w.WriteHeader(403);
    return;
  }
  if (parts.size() < 2) {
    w.WriteHeader(400);
    return;
  }
  std::shared_ptr<webdav::Handler> h;
  {
    // Only the lookup is under the lock. The copied pointer keeps the handler alive, so a long
    // transfer does not hold up SetShares.
    std::shared_lock lk(mu_);
    if (auto it = shares_.find(parts[1]); it != shares_.end()) h = it->second;
  }
  if (!h) {
    w.WriteHeader(404);
    return;
  }
  // For /<token>/docs/sub/f the handler sees only sub and f. The size check above makes begin() +
  // 2 valid, at worst equal to end().
  r.URL.Path = shared::Join(std::vector<std::string>(parts.begin() + 2, parts.end()));
  // The raw form would still carry the token and share levels and contradict the new Path.
  r.URL.RawPath.clear();
  r.Host.clear();
  h->ServeHTTP(w, r);
}

base::Error FileServer::Serve() { return impl_->srv.Serve(*impl_->ln); }

base::Error FileServer::Close() { return impl_->srv.Close(); }

}  // namespace drive::driveimpl
