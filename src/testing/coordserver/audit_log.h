// The test coordination server's record of the audit transactions nodes send to
// "/machine/audit-log", and the switch that makes it refuse them, so tests can see what arrived
// and make entries wait in a node's queue.
//
// Admin API (admin.cc hands "/audit..." here):
//   GET  /audit                ->
//   [{"Node":"nodekey:..","Machine":"mkey:..","Action":"DISCONNECT_NODE",
//                                   "Details":"..","Timestamp":"<enqueue time>","Received":".."}]
//   POST /audit/refuse?code=503  answers audit requests with code; code=0 accepts them again
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/handler.h"
#include "base/json/json.h"
#include "base/time.h"
#include "larkcfg/netlock.h"
#include "types/key/machine.h"

namespace testing::coordserver {

// One audit transaction as the server received it.
struct AuditRecord {
  types::key::NodePublic Node{};
  types::key::MachinePublic Machine{};
  larkcfg::ClientAuditAction Action{};
  std::string Details{};
  base::Time Timestamp{};  // the node's enqueue time, as sent
  base::Time Received{};   // when the server accepted it

  LK_RECORD(AuditRecord, LK_FIELD(Node), LK_FIELD(Machine), LK_FIELD(Action), LK_FIELD(Details),
            LK_FIELD(Timestamp), LK_FIELD(Received));
};

class AuditLog {
 public:
  // Answers one audit request of machine m: records it and returns 0, or returns the refusal
  // code (and records nothing). A body that does not decode is 400 with its error in *text.
  int Receive(const types::key::MachinePublic& m, std::string_view body, std::string* text);
  // Makes Receive answer code (0: accept again).
  void SetRefusal(int code);
  // Everything recorded, in arrival order.
  std::vector<AuditRecord> Records() const;

 private:
  mutable std::mutex mu_;  // guards the fields below
  int refusal_ = 0;
  std::vector<AuditRecord> records_;
};

// Serves the admin routes under "/audit"; true when path was one of them.
bool ServeAuditAdmin(AuditLog& log, base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace testing::coordserver
