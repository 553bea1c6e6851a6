// The composite WebDAV handler: several WebDAV servers ("children") shown as the folders of one
// tree, optionally below one fixed top folder. The virtual levels are answered here; requests
// into a child are proxied to it with their paths, Destination and If headers rewritten, and
// the hrefs of multistatus replies moved back below the virtual levels.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/proxy.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "drive/driveimpl/compositedav/statcache.h"
#include "drive/driveimpl/shared/vfs.h"
#include "types/logger/logger.h"

namespace drive::driveimpl::compositedav {

// One child: a folder of the tree served by another WebDAV server.
struct Child {
  shared::Child Dir;  // its folder name and, for listings, whether it is available
  // Where the child's root is, asked afresh for every forwarded request.
  std::function<base::Result<std::string>()> BaseURL;
  std::shared_ptr<base::http::RoundTripper> Transport;

  void CloseIdleConnections() const {
    if (Transport) Transport->CloseIdleConnections();
  }
  // The child's proxy, made on first use.
  base::http::ReverseProxy& Proxy();

 private:
  std::once_flag initOnce_;
  std::unique_ptr<base::http::ReverseProxy> rp_;
};

// The largest child reply to a PROPFIND or LOCK that is held to rewrite its hrefs.
inline constexpr size_t kMaxRewrittenReply = 64 << 20;

class Handler {
 public:
  types::logger::Logf Logf;          // absent: standard error
  base::Clock* Clock = nullptr;      // for the virtual folders; absent: the system clock
  std::shared_ptr<StatCache> Cache;  // optional

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r);
  // Replaces the children and the static root.
  void SetChildren(std::string staticRoot, std::vector<std::shared_ptr<Child>> children);
  // The child of that name, available or not.
  std::shared_ptr<Child> GetChild(std::string_view name) const;
  // Drops the children, closes their idle connections, stops the stat cache.
  void Close();

 private:
  // The virtual levels: the static root, if any, and the child level.
  size_t levels() const;
  bool delegate(const std::vector<std::string>& parts, const std::string& path, int depth) const;
  void serveLocal(base::http::ResponseWriter& w, base::http::Request& r);
  // Proxies r to the child that L (the path from the child's name on) names.
  void forward(base::http::ResponseWriter& w, base::http::Request& r,
               const std::vector<std::string>& L, size_t V);
  // forward into a buffer, hrefs moved below the virtual levels of the request's path.
  Reply forwardRewriting(base::http::ResponseWriter& w, base::http::Request& r,
                         const std::vector<std::string>& parts, size_t V);
  // forward straight to w, hrefs moved below the virtual levels as the reply arrives.
  void forwardStreaming(base::http::ResponseWriter& w, base::http::Request& r,
                        const std::vector<std::string>& parts, size_t V);
  void logf(const std::string& s) const;

  mutable std::shared_mutex childrenMu_;
  std::vector<std::shared_ptr<Child>> children_;  // by name, guarded by childrenMu_
  std::string staticRoot_;                        // guarded by childrenMu_
};

}  // namespace drive::driveimpl::compositedav
