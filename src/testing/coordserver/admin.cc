/*
 * Turns HTTP requests on the admin routes into calls on Control and writes the outcome back as
 * JSON or a plain-text error. The handler is one chain of path tests whose order matters: GET
 * routes come first, then the audit routes, then POST routes without a body, then those that read
 * one, and last those that name a machine. NodeSummary and FanOutSummary reshape the records
 * copied out of Control::Nodes for the node listing. Settings are decoded completely before they
 * reach Control, so a rejected body changes nothing.
 */
#include "testing/coordserver/admin.h"

#include <algorithm>
#include <charconv>

#include "base/io/io.h"
#include "base/json/json.h"

namespace testing::coordserver {
namespace {

struct FanOutSummary {
  int Peers = 0;       // other nodes whose map stream carried the node since it joined
  double Seconds = 0;  // from its joining to the last of them
  LK_RECORD(FanOutSummary, LK_FIELD(Peers), LK_FIELD(Seconds));
};

struct NodeSummary {
  larkcfg::Node Node;
  bool Authorized = false;
  larkcfg::RegisterRequest LastRegister;
  larkcfg::MapRequest LastMap;
  bool LoggedOut = false;
  std::map<std::string, std::string> Small;  // path -> the last JSON body sent there
  FanOutSummary FanOut;
  // "verified" or "bad: ..." for a node that signs with a hardware attestation key.
  std::string Attestation;

  LK_RECORD(NodeSummary, LK_FIELD(Node), LK_FIELD(Authorized), LK_FIELD(LastRegister),
            LK_FIELD(LastMap), LK_FIELD(LoggedOut), LK_FIELD(Small), LK_FIELD(FanOut),
            LK_FIELD(Attestation, ",omitempty"));
};

// Works out the spread of a node from carriedTo, which has one entry per receiving node: entries
// 0.002 s and 0.004 s after joinedAt give Peers 2 and Seconds 0.004. With no entries both stay 0.
FanOutSummary FanOutOf(const NodeRecord& n) {
  FanOutSummary f{.Peers = int(n.carriedTo.size())};
  for (const auto& [_, at] : n.carriedTo)
    f.Seconds = std::max(f.Seconds, at.Sub(n.joinedAt).Seconds());
  return f;
}

struct AuthKeyAnswer {
  std::string AuthKey;
  LK_RECORD(AuthKeyAnswer, LK_FIELD(AuthKey));
};

// Success is taken to be JSON and everything else text, so a caller passing 200 must pass a JSON
// document.
void Reply(base::http::ResponseWriter& w, int code, std::string_view text) {
  w.Header().Set("Content-Type", code == 200 ? "application/json" : "text/plain");
  w.WriteHeader(code);
  w.WriteString(text);
}

// from_chars leaves v alone when the text does not start with a number, so "" gives def; "7x"
// gives 7.
int Int(const std::string& s, int def) {
  int v = def;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

base::http::Handler AdminHandler(Control& ctl) {
  return [&ctl](base::http::ResponseWriter& w, base::http::Request& r) {
    const auto q = r.URL.Query();
    const std::string& path = r.URL.Path;
    if (path == "/nodes" && r.Method == "GET") {
      std::vector<NodeSummary> out;
      // The braces fill NodeSummary by position, so this list must follow the order in which its
      // fields are declared.
      for (auto& n : ctl.Nodes())
        out.push_back({n.node, n.authorized, n.lastRegister, n.lastMap(), n.loggedOut, n.small,
                       FanOutOf(n), n.attestation});
      return Reply(w, 200, base::json::Marshal(out).value_or("[]"));
    }
    if (path == "/users" && r.Method == "GET") {
      return Reply(w, 200, base::json::Marshal(ctl.Users()).value_or("[]"));
    }
    // ---- lka ----
    if (path == "/lka" && r.Method == "GET") {
      return Reply(w, 200,
                   "{\"Head\":\"" + ctl.LKAHead() +
                       "\",\"Enabled\":" + (ctl.LKAEnabled() ? "true" : "false") + "}");
    }
    // ---- audit ----
    if (ServeAuditAdmin(ctl.Audit(), w, r)) return;
    // Every route below changes state or sends something to a node. The audit routes come before
    // this test because ServeAuditAdmin checks methods itself.
    if (r.Method != "POST") return Reply(w, 405, "POST required\n");
    // ---- c2n ----
    if (path == "/c2n") return ServeC2NAdmin(ctl, w, r);
    if (path == "/authkey")
      return Reply(
          w, 200,
          base::json::Marshal(AuthKeyAnswer{ctl.CreateAuthKey(q.Get("user"))}).value_or(""));
    // ApproveURL is also false when the URL was known but its machine has been removed, so that
    // case is a 404 too.
    if (path == "/approve")
      return ctl.ApproveURL(q.Get("url"), q.Get("user")) ? Reply(w, 200, "{}")
                                                         : Reply(w, 404, "no such URL\n");
    if (path == "/challtestsrv") {
      // An empty or missing url turns publishing off again, as PublishTXT then has nowhere to
      // send.
      ctl.SetChallTestSrv(q.Get("url"));
      return Reply(w, 200, "{}");
    }
    if (path == "/unavailable") {
      // A missing or unreadable code counts as 0, which makes the server answer nodes normally.
      ctl.SetUnavailable(Int(q.Get("code"), 0), Int(q.Get("retry"), 0));
      return Reply(w, 200, "{}");
    }
    // Read only here because ServeC2NAdmin, reached above, reads the body itself, and a body can
    // be read only once.
    auto body = base::io::ReadAll(*r.Body, 1 << 20);
    if (!body) return Reply(w, 400, body.error().String() + "\n");
    if (path == "/packetfilter") {
      std::vector<larkcfg::FilterRule> rules;
      if (auto err = base::json::Unmarshal(*body, rules)) return Reply(w, 400, err.String() + "\n");
      ctl.SetPacketFilter(std::move(rules));
      return Reply(w, 200, "{}");
    }
    if (path == "/lka/lies") {
      LKALies lies;
      if (auto err = base::json::Unmarshal(*body, lies)) return Reply(w, 400, err.String() + "\n");
      ctl.SetLKALies(std::move(lies));
      return Reply(w, 200, "{}");
    }
    if (path == "/varumap") {
      larkcfg::VARUMap vm;
      if (auto err = base::json::Unmarshal(*body, vm)) return Reply(w, 400, err.String() + "\n");
      ctl.SetVARUMap(std::move(vm));
      return Reply(w, 200, "{}");
    }
    // The routes from here on act on one machine. The key is parsed before the path is looked at,
    // so a bad key gives 400 even on an unknown path.
    types::key::MachinePublic m;
    if (auto err = m.UnmarshalText(q.Get("machine")))
      return Reply(w, 400, "machine: " + err.String() + "\n");
    bool ok = false;
    if (path == "/expire") {
      base::Time at = base::Now();
      // For "now" the parse is skipped and at keeps the current time set above.
      if (q.Get("at") != "now" && at.UnmarshalText(q.Get("at")))
        return Reply(w, 400, "at: want RFC 3339 or now\n");
      ok = ctl.ExpireNode(m, at);
    } else if (path == "/remove") {
      ok = ctl.RemoveNode(m);
    } else if (path == "/approveroutes") {
      ok = ctl.ApproveRoutes(m);
    } else if (path == "/capmap") {
      larkcfg::NodeCapMap caps;
      if (auto err = base::json::Unmarshal(*body, caps)) return Reply(w, 400, err.String() + "\n");
      ok = ctl.SetNodeCapMap(m, std::move(caps));
    } else if (path == "/tags") {
      std::vector<std::string> tags;
      if (auto err = base::json::Unmarshal(*body, tags)) return Reply(w, 400, err.String() + "\n");
      // The size test turns away the bare prefix, which is 4 characters long: "tag:a" passes,
      // "tag:" and "web" do not. One bad tag rejects the whole list.
      if (auto bad = std::find_if(
              tags.begin(), tags.end(),
              [](const std::string& t) { return !t.starts_with("tag:") || t.size() == 4; });
          bad != tags.end())
        return Reply(w, 400, "tags: want tag:NAME, got " + *bad + "\n");
      ok = ctl.SetNodeTags(m, std::move(tags));
    } else if (path == "/push") {
      larkcfg::MapResponse msg;
      if (auto err = base::json::Unmarshal(*body, msg)) return Reply(w, 400, err.String() + "\n");
      ok = ctl.PushMessage(m, std::move(msg));
    } else if (path == "/ping") {
      larkcfg::PingRequest ping;
      if (auto err = base::json::Unmarshal(*body, ping)) return Reply(w, 400, err.String() + "\n");
      ok = ctl.PushPing(m, std::move(ping));
    } else {
      return Reply(w, 404, "not found\n");
    }
    // Each branch above leaves ok false only when Control refused the machine.
    ok ? Reply(w, 200, "{}") : Reply(w, 404, "no such node\n");
  };
}

}  // namespace testing::coordserver
