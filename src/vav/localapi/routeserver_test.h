// A route test's server: the LocalAPI frame for one handler on a Unix socket of its own, read
// with curl as a client of the daemon's pipe would.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "base/net/net.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/localapi/localapi.h"

namespace localapi::testutil {

class RouteServer {
 public:
  // Serves backend lb with write permission or not, on <TmpDir>/<tag>-<pid>.sock.
  RouteServer(ipnlocal::LocalBackend* lb, bool permitWrite, const std::string& tag)
      : path_(::testing::TmpDir() + "/" + tag + "-" + std::to_string(::getpid()) + ".sock") {
    ::unlink(path_.c_str());
    auto l = base::net::Listen("unix", path_);
    if (!l) {
      ADD_FAILURE() << "listen " << path_ << ": " << l.error().String();
      return;
    }
    listener_ = std::move(*l);
    handler_ = std::make_unique<Handler>(NewHandler(nullptr, lb, {}, {}));
    handler_->PermitWrite = permitWrite;
    srv_.Handler = [this](base::http::ResponseWriter& w, base::http::Request& r) {
      ServeHTTP(*handler_, w, r);
    };
    thread_ = std::thread([this] { (void)srv_.Serve(*listener_); });
  }
  ~RouteServer() {
    (void)srv_.Close();
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
  }
  RouteServer(const RouteServer&) = delete;
  RouteServer& operator=(const RouteServer&) = delete;

  // curl's body and, after a blank, the status, for a request to "/localapi/v0/<route>" with
  // extra curl arguments.
  std::string Curl(const std::string& args, const std::string& route) const {
    return ::testing::nettest::Shell("curl -s -w ' %{http_code}' --unix-socket " + path_ + " " +
                                     args + " 'http://larkspire-localapi/localapi/v0/" + route +
                                     "'")
        .second;
  }

 private:
  std::string path_;
  std::unique_ptr<base::net::Listener> listener_;
  std::unique_ptr<Handler> handler_;
  base::http::Server srv_;
  std::thread thread_;
};

}  // namespace localapi::testutil
