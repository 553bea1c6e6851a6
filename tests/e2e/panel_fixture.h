// The LocalAPI helpers of the Panel end-to-end tests (the test Panel is the mesh fixture's), and
// the mesh of the Services tests: A signed in through the test Panel, B a plain peer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "mesh_fixture.h"
#include "testing/tmpdir.h"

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
  ::testing::TmpName path("pnl-jq-XXXXXX");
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

// nginx (listening on listen, files in dir) answering every request with the headers it got that
// the router sets or strips (underscores kept, so "ostrel_x" and "Ostrel-X" both read as
// $http_ostrel_x).
inline std::string EchoNginxConf(const std::string& dir, const std::string& listen) {
  std::string vars;
  for (const char* h :
       {"host", "x_forwarded_for", "x_forwarded_host", "x_forwarded_proto", "x_real_ip",
        "forwarded", "ostrel_device", "ostrel_device_id", "ostrel_member_id", "ostrel_email",
        "ostrel_name", "ostrel_extra", "ostrel_other", "brackwood_device", "brackwood_device_id",
        "brackwood_member_id", "brackwood_email", "brackwood_name", "brackwood_extra"}) {
    vars += base::Sprintf("%s=$http_%s\\n", h, h);
  }
  return base::Sprintf(R"(daemon off;
master_process off;
pid %s/nginx.pid;
error_log %s/nginx-error.log;
events {}
http {
  access_log off;
  underscores_in_headers on;
  client_body_temp_path %s/ngx-body;
  proxy_temp_path %s/ngx-proxy;
  fastcgi_temp_path %s/ngx-fcgi;
  uwsgi_temp_path %s/ngx-uwsgi;
  scgi_temp_path %s/ngx-scgi;
  server {
    listen %s;
    location / {
      default_type text/plain;
      return 200 "uri=$request_uri\n%s";
    }
  }
}
)",
                       dir, dir, dir, dir, dir, dir, dir, listen, vars);
}

// A mesh with the test Panel in the hub, a node A that signs in through it and serves (the
// daemon-side sign-in, approved by the Panel, logs in with the Panel's auth key and turns
// ShieldsUp on) and a node B that logs in by auth key.
//
//   PanelMesh pm({.Tag = "psvc", .Net = "10.76.52"});
//   ASSERT_TRUE(pm.m.Setup());
//   pm.AddPanelAndNodes();           // the Panel, A and B (not started)
//   ... links to A's namespace, A's environment ...
//   ASSERT_TRUE(pm.Up());            // A signed in and Running, B Running, each the other's peer
class PanelMesh {
 public:
  explicit PanelMesh(MeshOptions o) : m(std::move(o)) {}

  // Starts the test Panel (panelFlags: more of its flags) and adds the nodes; A's environment
  // names the Panel as allowed, and has aEnv's assignments too.
  void AddPanelAndNodes(const std::string& panelFlags = "", const std::string& aEnv = "") {
    panel = std::make_unique<TestPanel>(m, 18050, panelFlags);
    authKey = m.AuthKey();
    panel->SetCredentials(m.ControlURL(), authKey);
    panel->Admin("PUT", "/config", R"({"poll_seconds":1,"services":[]})");
    a = m.AddNode("a");
    b = m.AddNode("b");
    a->SetEnv("OSTREL_PANEL_ALLOW=" + panel->URL() + " " + aEnv);
  }

  // A's sign-in and B's login; false with a failure that says why.
  bool Up() {
    auto fail = [](const std::string& why) {
      ADD_FAILURE() << why;
      return false;
    };
    if (!a->Start()) return false;
    Answer start = Call(
        *a, "",
        JSONArgs(base::Sprintf(R"({"panel_url":"%s","client":"e2e","name":"a"})", panel->URL())),
        "ostrel/sign-in");
    if (start.code != 200) return fail("sign-in: " + start.body);
    if (std::string got = panel->Admin("POST", "/sign-ins/approve"); !got.empty()) {
      return fail("approve: " + got);
    }
    if (!WaitFor(
            [&] { return Jq(Call(*a, "", "", "ostrel/sign-in").body, ".state") == "signed_in"; })) {
      return fail("A is not signed in\n" + a->Log());
    }
    if (!m.PushRelayMap(*a)) return false;
    if (!WaitFor([&] { return a->Status(".BackendState") == "Running"; })) {
      return fail("A is not Running\n" + a->Log());
    }
    if (Jq(Call(*a, "", "", "prefs").body, ".ShieldsUp") != "true") return fail("no ShieldsUp");
    if (!b->Start() || !b->Up(m.AuthKey()) || !m.PushRelayMap(*b)) return false;
    if (!WaitFor([&] { return b->Status(".BackendState") == "Running"; })) {
      return fail("B is not Running\n" + b->Log());
    }
    if (!m.WaitPeers()) return fail(m.Logs());
    ipA = a->MeshIP();
    ipB = b->MeshIP();
    return !ipA.empty() && !ipB.empty();
  }

  // Puts config again under a new ETag, so that A fetches and applies it and reports at once;
  // the first report recorded after that ("" with a failure when none comes).
  std::string Report(const std::string& config) const {
    const std::string before = Jq(panel->Admin("GET", "/reports"), "length");
    panel->Admin("PUT", "/config", config);
    std::string reports;
    if (!WaitFor(
            [&] {
              reports = panel->Admin("GET", "/reports");
              return Jq(reports, "length") != before;
            },
            30 * base::Second)) {
      ADD_FAILURE() << "no new report\n" << m.Logs();
      return "";
    }
    return Jq(reports, ".[" + before + "]");
  }

  // A's node as the coordination server's admin API lists it: curl arguments for Mesh::Admin
  // ending inside a jq program, to be closed with "'".
  std::string ANode() const {
    return "http://coord/nodes | jq -c '.[] | select(.Node.Key == \"" + a->NodeKey() +
           "\") | .Node";
  }

  // Makes B route the Service addresses (/32 each) to A. The test coordination server approves
  // exit routes only: B is told of A's Service routes directly, again until B routes them (a full
  // map undoes the edit). False with a failure when B does not come to route them.
  bool RouteToA(const std::vector<std::string>& addrs) {
    int rc = 0;
    b->API("PATCH", "prefs", R"({"RouteAllSet":true,"RouteAll":true})", &rc);
    if (rc != 0) {
      ADD_FAILURE() << b->Log();
      return false;
    }
    std::string list;
    for (const std::string& ip : addrs) list += (list.empty() ? "\"" : ",\"") + ip + "/32\"";
    const bool routed = WaitFor(
        [&] {
          const std::string node = m.Admin(base::Sprintf(
              "%s | .AllowedIPs += [%s] | .PrimaryRoutes = [%s]'", ANode(), list, list));
          if (node.empty() || !m.Push(*b, "{\"PeersChanged\":[" + node + "]}")) return false;
          for (const std::string& ip : addrs) {
            if (b->Run("ip route get " + ip).second.find("dev " + b->Tun()) == std::string::npos) {
              return false;
            }
          }
          return true;
        },
        30 * base::Second);
    if (!routed) ADD_FAILURE() << b->Run("ip route show table all").second << m.Logs();
    return routed;
  }

  Mesh m;
  std::unique_ptr<TestPanel> panel;
  Node* a = nullptr;
  Node* b = nullptr;
  std::string authKey, ipA, ipB;
};

}  // namespace e2e
