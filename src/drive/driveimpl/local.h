// The node's own WebDAV view of its peers' shares: "/<domain>/<node>/<share>/...", served to
// connections the network stack hands over from 100.100.100.100:8080, each node's folder proxied
// to that node's peer API.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/http/server.h"
#include "base/net/conn.h"
#include "drive/drive.h"
#include "drive/driveimpl/compositedav/compositedav.h"
#include "types/logger/logger.h"

namespace drive::driveimpl {

// An in-process listener: a hand-over completes when an Accept takes the connection.
class ConnListener final : public base::net::Listener {
 public:
  // Hands c over, reported to the server as coming from remote. EINVAL (c not taken) once the
  // listener is closed.
  base::Error HandOver(std::unique_ptr<base::net::Conn>& c, const base::net::Addr& remote);
  base::Result<std::unique_ptr<base::net::Conn>> Accept() override;
  base::Error Close() override;
  base::net::Addr LocalAddr() const override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;                     // guarded by mu_
  std::unique_ptr<base::net::Conn> offer_;  // the connection being handed over, by mu_
  uint64_t taken_ = 0;                      // hand-overs taken so far, by mu_
  std::mutex handOverMu_;                   // one hand-over at a time
};

class FileSystemForLocal final : public drive::FileSystemForLocal {
 public:
  FileSystemForLocal(types::logger::Logf logf, std::shared_ptr<compositedav::StatCache> cache);
  ~FileSystemForLocal() override;

  base::Error HandleConn(std::unique_ptr<base::net::Conn> c, base::net::Addr remote) override;
  void SetRemoteSource(std::shared_ptr<RemoteSource> source) override;
  base::Error Close() override;

  // Brings the children up to the source's generation.
  void Refresh();
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r);

 private:
  types::logger::Logf logf_;
  compositedav::Handler h_;
  ConnListener listener_;
  base::http::Server srv_;
  std::thread serving_;
  std::mutex sourceMu_;                   // also serialises refreshes
  std::shared_ptr<RemoteSource> source_;  // guarded by sourceMu_
  uint64_t cachedGen_ = 0;                // guarded by sourceMu_
  bool haveGen_ = false;                  // guarded by sourceMu_
};

// The local view as the daemon's start-up makes it, already serving.
std::shared_ptr<drive::FileSystemForLocal> NewFileSystemForLocal(
    types::logger::Logf logf, std::shared_ptr<compositedav::StatCache> cache);

}  // namespace drive::driveimpl
