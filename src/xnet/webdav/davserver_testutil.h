// A WebDAV server over a fresh temporary directory on 127.0.0.1, for tests and benchmarks.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "base/net/net.h"
#include "base/time.h"
#include "testing/tmpdir.h"
#include "xnet/webdav/file.h"
#include "xnet/webdav/webdav.h"

namespace xnet::webdav {

// Runs a WebDAV handler with in-memory locks on a background thread for as long as the object
// lives. The constructor wires directory, handler and server together and listens before it starts
// the thread, so URL and Addr are valid once it returns. The destructor closes the server, waits
// for the thread, and then removes the directory if it was created here.
class DavServer {
 public:
  // Serves root (a new temporary directory when empty) with prefix; a request header must
  // arrive within headerTimeout.
  explicit DavServer(std::string root = "", std::string prefix = "",
                     base::Duration headerTimeout = base::Second * 10) {
    if (root.empty()) {
      testing::TmpName tmpl("webdav-XXXXXX");
      if (!mkdtemp(tmpl)) std::abort();
      root = tmpl;
      // A directory passed in by the caller is left in place at the end.
      ownRoot_ = true;
    }
    root_ = root;
    h_.Prefix = std::move(prefix);
    h_.FileSystem = std::make_shared<Dir>(root_);
    h_.LockSystem = NewMemLS();
    srv_.Handler = h_.AsHTTPHandler();
    srv_.ReadHeaderTimeout = headerTimeout;
    srv_.IdleTimeout = base::Second * 30;
    // Port 0 lets the system pick a free port, so several servers can run side by side.
    l_ = std::move(*base::net::Listen("tcp", "127.0.0.1:0"));
    thread_ = std::thread([this] { (void)srv_.Serve(*l_); });
  }
  ~DavServer() {
    (void)srv_.Close();
    // The thread uses srv_ and l_, so it must end before the members are destroyed.
    thread_.join();
    if (ownRoot_) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }
  // "http://127.0.0.1:<port>"
  std::string URL() const { return "http://" + l_->LocalAddr().String(); }
  std::string Addr() const { return l_->LocalAddr().String(); }
  const std::string& Root() const { return root_; }
  Handler& H() { return h_; }
  base::http::Server& Srv() { return srv_; }

 private:
  std::string root_;
  bool ownRoot_ = false;
  Handler h_;
  base::http::Server srv_;
  std::unique_ptr<base::net::Listener> l_;
  std::thread thread_;
};

}  // namespace xnet::webdav
