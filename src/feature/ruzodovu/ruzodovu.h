// The "ruzodovu" feature: file sending between a user's nodes. The backend extension picks the
// receive directory of the current login profile and owns its received-file store; it tells the
// user interfaces about incoming, waiting and outgoing files, answers which peers can receive
// files, and serves the peer API's "/v0/put/" and the LocalAPI's "file-put/", "files/" and
// "file-targets".
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/sync.h"
#include "client/larkspire/apitype/apitype.h"
#include "feature/ruzodovu/manager.h"
#include "larkcfg/record_views.h"
#include "types/logger/logger.h"
#include "util/clientmetric/clientmetric.h"
#include "vav/ipnext/ipnext.h"
#include "vav/notify.h"

namespace ipnlocal {
class PeerAPIHandler;
}
namespace localapi {
class Handler;
}

namespace feature::ruzodovu {

// The receive directory's name below "<state dir>/files": the login name with "@" (and every
// character that could leave the directory: "/", "\" and NUL) replaced by "-", then "-uid-<id>".
std::string receiveDirName(std::string_view loginName, int64_t uid);

// The direct-mode search of a distribution, under root (normally "/"): the directory found, or
// the error; "%s is an unsupported distro for Ruzodovu dir" for any other name.
base::Result<std::string> findDirectFileRoot(std::string_view distro, const std::string& root);

class Extension final : public ipnext::Extension {
 public:
  Extension(types::logger::Logf logf, ipnext::SafeBackend& sb);
  ~Extension() override;

  std::string Name() const override { return "ruzodovu"; }
  base::Error Init(ipnext::Host& host) override;
  base::Error Shutdown() override;

  std::shared_ptr<manager> mgr() const { return mgr_.load(); }
  base::Clock& Clock() { return sb_.Clock(); }
  bool hasCapFileSharing();
  base::Result<std::optional<std::vector<apitype::WaitingFile>>> WaitingFiles();
  base::Result<manager::opened> OpenFile(const std::string& name);
  // Waits until files wait or ctx ends.
  base::Result<std::optional<std::vector<apitype::WaitingFile>>> AwaitWaitingFiles(
      const base::Context& ctx);
  base::Result<std::vector<apitype::FileTarget>> FileTargets();
  void updateOutgoingFiles(const std::map<std::string, vav::OutgoingFile>& updates);

  // Hooks (public for tests).
  void onChangeProfile(const vav::LoginProfileView& profile, const vav::PrefsView& prefs,
                       bool sameNode);
  void onSelfChange(const larkcfg::NodeView& self);
  void onBackendStateChange(vav::State st);
  void setNotifyFilesWaiting(vav::Notify& n);
  void setPeerStatus(vav::ipnstate::PeerStatus& ps, const larkcfg::NodeView& peer,
                     ipnext::NodeBackend& nb);
  vav::ipnstate::RuzodovuTargetStatus ruzodovuTargetStatus(const larkcfg::NodeView& peer,
                                                           ipnext::NodeBackend& nb);
  // The receive directory of a login (empty when none); direct says whether it is direct mode.
  std::string fileRoot(int64_t uid, std::string_view loginName, bool* direct);

  // Replaces the direct-mode directory (tests).
  void setDirectFileRoot(std::string dir) { directFileRoot_ = std::move(dir); }

 private:
  void sendFileNotify();
  void dropStoreLocked();

  types::logger::Logf logf_;
  ipnext::SafeBackend& sb_;
  vav::StateStore* stateStore_ = nullptr;
  ipnext::Host* host_ = nullptr;
  std::string directFileRoot_;

  base::Mutex mu_;  // guards the fields below (not mgr_)
  vav::State backendState_{};
  int64_t selfUID_ = 0;
  bool capFileSharing_ = false;
  uint64_t nextWaiter_ = 0;
  std::map<uint64_t, std::function<void()>> fileWaiters_;
  std::map<std::string, vav::OutgoingFile> outgoingFiles_;

  std::atomic<std::shared_ptr<manager>> mgr_;
};

using managerPtr = std::shared_ptr<manager>;

// The peer API's "/v0/put/" handler on an extension (or any that offers the same).
class extensionForPut {
 public:
  virtual ~extensionForPut() = default;
  virtual base::Clock& Clock() = 0;
  virtual bool hasCapFileSharing() = 0;
  virtual managerPtr manager() = 0;
};
void handlePeerPutWithBackend(ipnlocal::PeerAPIHandler& h, extensionForPut& ext,
                              base::http::ResponseWriter& w, base::http::Request& r);
// Undoes the percent-escapes of one path segment; fails on a bad escape.
base::Result<std::string> unescapePathSegment(std::string_view s);
// Whether the peer may send files here.
bool canPutFile(const ipnlocal::PeerAPIHandler& h);
// The log's size text: "<=1KB", "<=1MB" or "~<n>MB".
std::string approxSize(int64_t n);

// The LocalAPI routes.
void serveFilePut(localapi::Handler& h, base::http::ResponseWriter& w, base::http::Request& r);
void serveFiles(localapi::Handler& h, base::http::ResponseWriter& w, base::http::Request& r);
void serveFileTargets(localapi::Handler& h, base::http::ResponseWriter& w, base::http::Request& r);

// The resume point of a send: the bytes of src that match the peer's leading blocks are
// skipped; the reader yields src from the returned offset on.
struct resumed {
  int64_t offset = 0;
  std::unique_ptr<base::io::Reader> r;
  base::Error err;
  base::Duration took;  // how long the comparison took (set by the sender)
};
using nextBlockFn = std::function<base::Result<std::optional<blockChecksum>>()>;
resumed resumeReader(base::io::Reader& src, const nextBlockFn& next);

// The client metrics "peerapi_put" and "localapi_file_put", made on first use.
util::clientmetric::Metric& peerPutCounter();
util::clientmetric::Metric& localFilePutCounter();

// Whether the feature registered its extension and routes.
bool Registered();

}  // namespace feature::ruzodovu
