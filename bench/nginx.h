// nginx for the HTTP benchmarks: a configuration in a scratch directory and the running server.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/format.h"
#include "testing/nettest/nettest.h"

namespace bench {

// Starts nginx in the foreground (four workers, no access log, its files under dir) with the
// given server blocks inside its http block; stopped when the result is dropped.
inline std::unique_ptr<::testing::nettest::Proc> StartNginx(const std::filesystem::path& dir,
                                                          const std::string& servers) {
  const std::string d = dir.string();
  std::ofstream(dir / "nginx.conf") << base::Sprintf(R"(daemon off;
master_process on;
worker_processes 4;
pid %s/nginx.pid;
error_log %s/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path %s; proxy_temp_path %s; fastcgi_temp_path %s;
  uwsgi_temp_path %s; scgi_temp_path %s;
  keepalive_requests 1000000;
%s
}
)", d, d, d, d, d, d, d, servers);
  return ::testing::nettest::StartHere(base::Sprintf(
      "exec $(command -v nginx || echo /usr/sbin/nginx) -p %s -c %s/nginx.conf", d, d));
}

}  // namespace bench
