// The test Panel in a mesh's hub and the LocalAPI helpers of the Panel end-to-end tests.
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

inline constexpr int kPanelPort = 18050;

// The test Panel in the hub, scripted through its admin socket.
class Panel {
 public:
  explicit Panel(Mesh& m) : admin_(m.Dir() + "/panel.sock") {
    url_ = base::Sprintf("http://%s:%d", m.HubIP(), kPanelPort);
    proc_ = m.Hub().Start(
        base::Sprintf("exec %s --listen %s:%d --admin-socket %s >>%s/panel.log 2>&1",
                      BinPath("ostrel-testpanel"), m.HubIP(), kPanelPort, admin_, m.Dir()));
    if (!testing::nettest::Eventually([&] { return std::filesystem::exists(admin_); },
                                      10 * base::Second)) {
      ADD_FAILURE() << "the test Panel did not start\n" << Sh("cat " + m.Dir() + "/panel.log");
    }
  }
  const std::string& URL() const { return url_; }
  // Every approved sign-in's credentials name the coordination server and this auth key.
  void SetCredentials(const std::string& coordinatorURL, const std::string& authKey) const {
    Admin("POST", "/credentials",
          base::Sprintf(R"({"coordinator_url":"%s","auth_key":"%s"})", coordinatorURL, authKey));
  }
  // An admin request (curl arguments after the method); its body.
  std::string Admin(const std::string& method, const std::string& path,
                    const std::string& body = "") const {
    std::string cmd =
        base::Sprintf("curl -sS --max-time 10 --unix-socket %s -X %s", admin_, method);
    if (!body.empty()) cmd += " --data-binary '" + body + "'";
    return Sh(cmd + " 'http://panel" + path + "'");
  }

 private:
  std::string admin_, url_;
  std::unique_ptr<testing::nettest::Proc> proc_;
};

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
