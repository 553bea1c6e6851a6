/*
 * Checks a peer's writes against its permissions, then proxies the request through one composite
 * child per permitted share to the file server behind that share. SetShares builds the children,
 * and a child asks TokenAndAddr for its server whenever it needs a URL or a new connection, so the
 * address setters need not rebuild anything. The lock mu_ guards shares, children and addresses,
 * and is released before a request is proxied or idle connections are closed.
 */
#include "drive/driveimpl/remote.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/http/handler.h"
#include "base/http/transport.h"
#include "base/http/url.h"
#include "base/net/net.h"
#include "base/netip/netip.h"
#include "drive/driveimpl/shared/pathutil.h"
#include "safesocket/safesocket.h"

namespace drive::driveimpl {

namespace {

// The match is exact and case-sensitive. A method not listed here, such as GET or PROPFIND, passes
// the write gate and is limited only by which children the peer may see.
bool isWriteMethod(std::string_view m) {
  static constexpr std::string_view kWrites[] = {"PUT",   "POST", "COPY",      "LOCK",  "UNLOCK",
                                                 "MKCOL", "MOVE", "PROPPATCH", "DELETE"};
  return std::find(std::begin(kWrites), std::end(kWrites), m) != std::end(kWrites);
}

}  // namespace

FileSystemForRemote::FileSystemForRemote(types::logger::Logf logf)
    : logf_(logf ? std::move(logf) : types::logger::StderrLogf()),
      self_(std::make_shared<FileSystemForRemote*>(this)) {}

FileSystemForRemote::~FileSystemForRemote() {
  (void)Close();
  std::unique_lock lk(mu_);
  *self_ = nullptr;
}

std::shared_ptr<drive::FileSystemForRemote> NewFileSystemForRemote(types::logger::Logf logf) {
  return std::make_shared<FileSystemForRemote>(std::move(logf));
}

void FileSystemForRemote::SetFileServerAddr(const std::string& addr) {
  std::unique_lock lk(mu_);
  fileServerTokenAndAddr_ = addr;
}

void FileSystemForRemote::SetShareFileServerAddr(const std::vector<std::string>& shares,
                                                 const std::string& addr) {
  std::unique_lock lk(mu_);
  for (const auto& s : shares) {
    if (addr.empty()) {
      shareAddrs_.erase(s);
    } else {
      shareAddrs_[s] = addr;
    }
  }
}

base::Result<std::pair<std::string, std::string>> FileSystemForRemote::TokenAndAddr(
    const std::string& share) const {
  std::string line;
  {
    std::shared_lock lk(mu_);
    // The binary search needs shares_ in ascending name order, which SetShares establishes before
    // it swaps the list in.
    auto it = std::lower_bound(shares_.begin(), shares_.end(), share,
                               [](const Share& s, const std::string& n) { return s.Name < n; });
    if (it == shares_.end() || it->Name != share) {
      return base::Unexpected(base::Errorf("unknown share %v", share));
    }
    auto own = shareAddrs_.find(share);
    line = own != shareAddrs_.end() ? own->second : fileServerTokenAndAddr_;
  }
  if (line.empty()) {
    return base::Unexpected(base::Errorf("unable to determine address for share %v", share));
  }
  const size_t bar = line.find('|');
  if (bar == std::string::npos || line.find('|', bar + 1) != std::string::npos) {
    return base::Unexpected(base::Errorf("invalid address for share %v", share));
  }
  return std::make_pair(line.substr(0, bar), line.substr(bar + 1));
}

std::shared_ptr<compositedav::Child> FileSystemForRemote::newChild(const std::string& share) {
  auto c = std::make_shared<compositedav::Child>();
  c->Dir.Name = share;
  // The child does not own the file system; its lookup answers "unknown share" once this pointer
  // has expired or been nulled.
  std::weak_ptr<FileSystemForRemote*> weak = self_;
  auto lookup =
      [weak](const std::string& name) -> base::Result<std::pair<std::string, std::string>> {
    auto self = weak.lock();
    if (!self || !*self) return base::Unexpected(base::Errorf("unknown share %v", name));
    return (*self)->TokenAndAddr(name);
  };
  auto tr = std::make_shared<base::http::Transport>();
  // The host of a share's URL is its name in hex; the dialer finds the file server from it.
  tr->Dial = [lookup](const base::Context& ctx, std::string_view,
                      std::string_view hostport) -> base::Result<std::unique_ptr<base::net::Conn>> {
    auto hp = base::net::SplitHostPort(hostport);
    if (!hp) {
      return base::Unexpected(
          base::Errorf("unable to parse share address %v: %w", std::string(hostport), hp.error()));
    }
    auto name = base::HexDecode(hp->first);
    if (!name) {
      return base::Unexpected(
          base::Errorf("unable to decode share name from host %v: %v", hp->first, name.error()));
    }
    auto ta = lookup(std::string(name->begin(), name->end()));
    if (!ta) return base::Unexpected(ta.error());
    // An address that parses as IP and port is dialled over TCP; anything else is taken as a
    // safesocket address.
    if (base::netip::ParseAddrPort(ta->second)) return base::net::Dial(ctx, "tcp", ta->second);
    return safesocket::ConnectContext(ctx, ta->second);
  };
  c->Transport = tr;
  c->BaseURL = [lookup, share]() -> base::Result<std::string> {
    auto ta = lookup(share);
    if (!ta) return base::Unexpected(ta.error());
    return "http://" + base::HexEncode(share) + "/" + ta->first + "/" +
           base::http::PathEscape(share);
  };
  return c;
}

void FileSystemForRemote::SetShares(const std::vector<Share>& shares) {
  std::map<std::string, std::shared_ptr<compositedav::Child>, std::less<>> children;
  for (const auto& s : shares) children.emplace(s.Name, newChild(s.Name));
  std::vector<Share> sorted = shares;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Share& a, const Share& b) { return CompareShares(&a, &b) < 0; });
  {
    std::unique_lock lk(mu_);
    shares_.swap(sorted);
    children_.swap(children);
  }
  // After the swap this map holds the previous children. A request that already copied one keeps
  // it alive through its shared pointer.
  for (const auto& [name, c] : children) c->CloseIdleConnections();
}

void FileSystemForRemote::ServeHTTPWithPerms(const Permissions& perms,
                                             base::http::ResponseWriter& w,
                                             base::http::Request& r) {
  if (isWriteMethod(r.Method)) {
    // CleanAndSplit returns at least one element, so the index is valid even for "/", which is
    // looked up as the share "".
    const std::string share = shared::CleanAndSplit(r.URL.Path)[0];
    switch (perms.For(share)) {
      case Permission::None:
        return base::http::Error(w, "not found", 404);
      case Permission::ReadOnly:
        return base::http::Error(w, "permission denied", 403);
      case Permission::ReadWrite:
        break;
    }
  }
  // The children are copied out under the lock, so SetShares or Close can swap the map while this
  // request is still being proxied.
  std::vector<std::shared_ptr<compositedav::Child>> kept;
  {
    std::shared_lock lk(mu_);
    for (const auto& [name, c] : children_) {
      if (perms.For(name) > Permission::None) kept.push_back(c);
    }
  }
  compositedav::Handler h;
  h.Logf = logf_;
  h.SetChildren("", std::move(kept));
  h.ServeHTTP(w, r);
}

base::Error FileSystemForRemote::Close() {
  std::map<std::string, std::shared_ptr<compositedav::Child>, std::less<>> old;
  {
    std::unique_lock lk(mu_);
    // Later requests find no children and see an empty tree until SetShares is called again; a
    // second Close has nothing left to do.
    old.swap(children_);
  }
  for (const auto& [name, c] : old) c->CloseIdleConnections();
  return nullptr;
}

}  // namespace drive::driveimpl
