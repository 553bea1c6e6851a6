// The unit-test drive server and local view: they stand in for the drive's file systems, record
// what the backend hands them, and answer every peer request with the path it was given.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/io/io.h"
#include "drive/drive.h"

namespace ipnlocal::testutil {

class TestDriveServer final : public drive::FileSystemForRemote {
 public:
  void SetFileServerAddr(const std::string& a) override {
    std::lock_guard lk(mu);
    addr = a;
  }
  void SetShares(const std::vector<drive::Share>& s) override {
    std::lock_guard lk(mu);
    shares = s;
  }
  // Answers "served <path>" as text, 207 for PROPFIND, else 200.
  void ServeHTTPWithPerms(const drive::Permissions& p, base::http::ResponseWriter& w,
                          base::http::Request& r) override {
    {
      std::lock_guard lk(mu);
      perms = p;
      path = r.URL.Path;
    }
    if (onServe) onServe(r);
    if (r.Body) (void)base::io::ReadAll(*r.Body, 1 << 20);
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(r.Method == "PROPFIND" ? 207 : 200);
    w.WriteString("served " + r.URL.Path);
  }
  base::Error Close() override { return nullptr; }

  // Called (outside mu) before answering; a test may hold a request there. Set before use.
  std::function<void(base::http::Request&)> onServe;

  std::mutex mu;  // guards the fields below
  std::string addr, path;
  std::vector<drive::Share> shares;
  drive::Permissions perms;
};

class TestLocalDrive final : public drive::FileSystemForLocal {
 public:
  base::Error HandleConn(std::unique_ptr<base::net::Conn> c, base::net::Addr) override {
    return c->Close();
  }
  void SetRemoteSource(std::shared_ptr<drive::RemoteSource> s) override { source = std::move(s); }
  base::Error Close() override { return nullptr; }
  std::shared_ptr<drive::RemoteSource> source;  // set while the backend is built
};

}  // namespace ipnlocal::testutil
