// Control-to-node pings of the test coordination server: a ping carrying an HTTP/1 request goes
// out on the node's map stream, and the node posts its answer back to a path of the ping's own.
#include <vector>

#include "base/format.h"
#include "base/io/io.h"
#include "testing/coordserver/admin.h"
#include "testing/coordserver/control.h"

namespace testing::coordserver {

base::Result<std::string> Control::C2NPing(const types::key::MachinePublic& m, std::string request,
                                           base::Duration timeout) {
  std::unique_lock lock(mu_);
  if (!nodes_.contains(m)) return base::Unexpected(base::NewError("no such node"));
  const std::string path = base::Sprintf("/c2n/%d", nextC2N_++);
  c2n_[path].machine = m;
  larkcfg::MapResponse msg;
  larkcfg::PingRequest& ping = msg.PingRequest.emplace();
  // The node answers through its channel to this server, whatever the URL's host.
  ping.URL = "https://coordserver.invalid" + path;
  ping.Types = std::string(larkcfg::kPingC2N);
  ping.Log = true;
  ping.Payload.assign(request.begin(), request.end());
  PushLocked(m, std::move(msg));
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds());
  changed_.wait_until(lock, until, [&] { return c2n_[path].answer.has_value(); });
  auto node = c2n_.extract(path);
  if (!node.mapped().answer) {
    return base::Unexpected(base::Errorf("no answer from the node within %v", timeout));
  }
  return std::move(*node.mapped().answer);
}

void Control::ServeC2NAnswer(base::http::ResponseWriter& w, const types::key::MachinePublic& m,
                             const std::string& path, std::string body) {
  {
    std::lock_guard lock(mu_);
    auto it = c2n_.find(path);
    // Only the node the ping went to may answer it.
    if (it == c2n_.end() || it->second.machine != m || it->second.answer) {
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(404);
      w.WriteString("no such ping\n");
      return;
    }
    it->second.answer = std::move(body);
    changed_.notify_all();
  }
  w.WriteHeader(200);
}

void ServeC2NAdmin(Control& ctl, base::http::ResponseWriter& w, base::http::Request& r) {
  auto reply = [&](int code, std::string_view type, std::string_view text) {
    w.Header().Set("Content-Type", type);
    w.WriteHeader(code);
    w.WriteString(text);
  };
  const auto q = r.URL.Query();
  types::key::MachinePublic m;
  if (auto err = m.UnmarshalText(q.Get("machine"))) {
    return reply(400, "text/plain", "machine: " + err.String() + "\n");
  }
  base::Duration timeout = 10 * base::Second;
  if (std::string t = q.Get("timeout"); !t.empty()) {
    auto d = base::ParseDuration(t);
    if (!d) return reply(400, "text/plain", "timeout: " + d.error().String() + "\n");
    timeout = *d;
  }
  auto request = base::io::ReadAll(*r.Body, 1 << 20);
  if (!request) return reply(400, "text/plain", request.error().String() + "\n");
  auto answer = ctl.C2NPing(m, std::move(*request), timeout);
  if (!answer) {
    int code = answer.error().String() == "no such node" ? 404 : 504;
    return reply(code, "text/plain", answer.error().String() + "\n");
  }
  reply(200, "message/http", *answer);
}

}  // namespace testing::coordserver
