// The LocalAPI helpers of the Panel end-to-end tests (the test Panel is the mesh fixture's).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/format.h"
#include "mesh_fixture.h"

namespace e2e {

// What a LocalAPI request got: status and body.
struct Answer {
  int code = 0;
  std::string body;
};

// A LocalAPI request on n's pipe, as the local account user (root when empty).
inline Answer Call(const Node& n, const std::string& user, const std::string& args,
                   const std::string& path) {
  std::string as = user.empty()
                       ? ""
                       : base::Sprintf("setpriv --reuid=%s --regid=%s --clear-groups ", user, user);
  std::string out =
      Sh(base::Sprintf("%scurl -sS --max-time 20 --unix-socket '%s' -w '\\n%%{http_code}' %s "
                       "'http://larkspire-localapi/localapi/v0/%s' 2>&1",
                       as, n.Pipe(), args, path));
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {0, out};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

inline std::string JSONArgs(const std::string& body) {
  return "-X POST -H 'Content-Type: application/json' --data-binary '" + body + "'";
}

// jq -r expr over text.
inline std::string Jq(const std::string& text, const std::string& expr) {
  char path[] = "/tmp/pnl-jq-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  (void)!write(fd, text.data(), text.size());
  close(fd);
  std::string out = Sh(base::Sprintf("jq -r '%s' %s 2>&1", expr, path));
  unlink(path);
  return out;
}

// Waits until pred holds, at most limit.
inline bool WaitFor(const std::function<bool()>& pred, base::Duration limit = 60 * base::Second) {
  return testing::nettest::Eventually(pred, limit);
}

}  // namespace e2e
