/*
 * Keeps the audit requests of nodes in memory and hands them to the admin API. Control::Handler
 * feeds Receive, while ServeAuditAdmin reads the records and sets the refusal code. Both sides
 * meet in refusal_ and records_, under mu_.
 */
#include "testing/coordserver/audit_log.h"

#include <charconv>

namespace testing::coordserver {

int AuditLog::Receive(const types::key::MachinePublic& m, std::string_view body,
                      std::string* text) {
  std::lock_guard lk(mu_);
  // Tested before decoding, so while refusal is on even a malformed body gets the refusal code.
  if (refusal_) {
    *text = "audit log refused\n";
    return refusal_;
  }
  larkcfg::AuditLogRequest req;
  if (base::Error err = base::json::Unmarshal(body, req)) {
    *text = "decoding audit request: " + err.String() + "\n";
    return 400;
  }
  records_.push_back({.Node = req.NodeKey,
                      .Machine = m,
                      .Action = req.Action,
                      .Details = req.Details,
                      .Timestamp = req.Timestamp,
                      .Received = base::Now()});
  return 0;
}

void AuditLog::SetRefusal(int code) {
  std::lock_guard lk(mu_);
  refusal_ = code;
}

std::vector<AuditRecord> AuditLog::Records() const {
  std::lock_guard lk(mu_);
  return records_;
}

// On false w is untouched and AdminHandler tries its other routes; wrong methods and bad codes are
// answered here and return true.
bool ServeAuditAdmin(AuditLog& log, base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string& path = r.URL.Path;
  if (path != "/audit" && path != "/audit/refuse") return false;
  auto reply = [&](int code, std::string_view text) {
    w.Header().Set("Content-Type", code == 200 ? "application/json" : "text/plain");
    w.WriteHeader(code);
    w.WriteString(text);
  };
  if (path == "/audit") {
    if (r.Method != "GET") return reply(405, "GET required\n"), true;
    reply(200, base::json::Marshal(log.Records()).value_or("[]"));
    return true;
  }
  if (r.Method != "POST") return reply(405, "POST required\n"), true;
  const std::string code = r.URL.Query().Get("code");
  int v = -1;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), v);
  // The whole text must be a number, so "503x" fails. 0 and 400 to 599 pass; 200 and 600 do not.
  if (ec != std::errc() || end != code.data() + code.size() || v < 0 || (v > 0 && v < 400) ||
      v > 599) {
    reply(400, "code: want 0 or an HTTP error status\n");
    return true;
  }
  log.SetRefusal(v);
  reply(200, "{}");
  return true;
}

}  // namespace testing::coordserver
