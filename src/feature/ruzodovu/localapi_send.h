// The sending side of the LocalAPI's "file-put/": progress collection and the send of one file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/url.h"
#include "base/json/json.h"
#include "base/sync.h"
#include "feature/ruzodovu/manager.h"
#include "types/logger/logger.h"
#include "vav/notify.h"

namespace localapi {
class Handler;
}

namespace feature::ruzodovu {

class Extension;

// Collects one request's outgoing-transfer updates and hands them to the extension at most once
// a second, plus at every notify.
class outgoingProgress {
 public:
  using Sink = std::function<void(const std::map<std::string, vav::OutgoingFile>&)>;
  // sink receives each batch of updates (the extension's updateOutgoingFiles).
  outgoingProgress(Sink sink, base::Clock& clock);
  void update(const vav::OutgoingFile& f);
  void notify();

 private:
  Sink sink_;
  base::Clock& clock_;
  base::Mutex mu_;  // guards the fields below
  std::map<std::string, vav::OutgoingFile> pending_;
  base::Time last_;
};

// The successive block checksums of a peer's hash answer (JSON values, one per line); a value
// larger than 4 KiB fails.
class hashStream {
 public:
  explicit hashStream(base::io::Reader& r) : r_(r) {}
  base::Result<std::optional<blockChecksum>> next();

 private:
  base::io::Reader& r_;
  base::json::Decoder dec_;
  size_t fed_ = 0;
};

// What a send needs besides its request.
struct sendEnv {
  base::Clock* clock = nullptr;
  std::shared_ptr<base::http::RoundTripper> transport;  // to the peer's peer API
  types::logger::Logf logf;
};

// Sends one file to the peer at peerURL; the peer's answer becomes w's. Whether the peer was
// contacted.
bool singleFilePut(const base::Context& ctx, const sendEnv& env, outgoingProgress& progress,
                   base::http::ResponseWriter& w, base::io::Reader& src,
                   const base::http::URL& peerURL, vav::OutgoingFile rec);

// Sends the files of a multipart form whose first part is the JSON manifest; the answers of
// the peer are held and written to w at the end.
void multiFilePost(const base::Context& ctx, const sendEnv& env, outgoingProgress& progress,
                   base::http::ResponseWriter& w, base::http::Request& r,
                   const base::http::URL& peerURL, const std::string& peerID);

// serveFilePut with the transport to peers given.
void serveFilePutWith(localapi::Handler& h, base::http::ResponseWriter& w, base::http::Request& r,
                      const std::function<std::shared_ptr<base::http::RoundTripper>()>& transport);

}  // namespace feature::ruzodovu
