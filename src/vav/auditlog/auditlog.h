// The audit log: audited local actions (a disconnect under the always-on policy with a stated
// reason) are queued durably per login profile and sent to the coordination server through the
// current coordination client, with retries and backoff, and survive daemon restarts.
//
// The "auditlog" backend extension (extension.cc) starts one Logger per coordination client and
// hands the current one's Enqueue to the backend's audit-log function. The queue of each profile
// is the JSON array under "auditlog-<profile ID>" in a state store of its own, the file
// "audit-log.json" of the state directory.
//
//   auto store = auditlog::NewStateLogStore(fileStore);
//   auto l = auditlog::NewLogger({.RetryLimit = 32, .Store = store, .Logf = logf});
//   l->SetProfileID(id);
//   l->Start(transport);           // loads what is pending and flushes it
//   l->Enqueue("DISCONNECT_NODE", "...");
//   l->FlushAndStop(ctx);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/json/json.h"
#include "base/time.h"
#include "larkcfg/netlock.h"
#include "types/logger/logger.h"
#include "vav/profiles.h"
#include "vav/state_store.h"

namespace control::controlclient {
class Client;
}

namespace auditlog {

// One queued audit entry, stored as a JSON object; members are left out when empty or zero.
struct Transaction {
  std::string EventID{};  // the enqueue time and 16 random hex digits; unique per entry
  int Retries = 0;        // retryable failures so far
  larkcfg::ClientAuditAction Action{};
  std::string Details{};
  base::Time TimeStamp{};  // when the entry was enqueued

  bool operator==(const Transaction&) const = default;
  LK_RECORD(Transaction, LK_FIELD(EventID, ",omitempty"), LK_FIELD(Retries, ",omitempty"),
            LK_FIELD(Action, ",omitempty"), LK_FIELD(Details, ",omitempty"),
            LK_FIELD(TimeStamp, ",omitzero"));
};

// What sends one entry to the coordination server. The coordination client offers it.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Error SendAuditLog(const base::Context& ctx,
                                   const larkcfg::AuditLogRequest& req) = 0;
};

// The persisted pending lists, one per profile. Any thread may call it.
class LogStore {
 public:
  virtual ~LogStore() = default;
  // The profile's pending list (empty when none is stored). A value that does not decode gives
  // its decode error together with whatever was decoded.
  virtual std::pair<std::vector<Transaction>, base::Error> load(const vav::ProfileID& id) = 0;
  // Replaces the profile's pending list.
  virtual base::Error save(const vav::ProfileID& id, const std::vector<Transaction>& txns) = 0;
};

// A LogStore over a state store: key "auditlog-<ID>", value the JSON array of the list. An
// empty profile ID is refused with "empty key".
std::shared_ptr<LogStore> NewStateLogStore(std::shared_ptr<vav::StateStore> store);

// The file of the audit store: "audit-log.json" in stateDir, or, without a state directory,
// DefaultStoreFilePath().
std::string StoreFilePath(const std::string& stateDir);
// $ProgramData/Brackwood/audit-log.json.
std::string DefaultStoreFilePath();
// Opens the store file for stateDir (the path computed once per process, on first use):
// "failed to create audit log store at %q: %w".
base::Result<std::shared_ptr<LogStore>> newDefaultLogStore(types::logger::Logf logf,
                                                           const std::string& stateDir);

// Whether err, or the first error along its chain that can tell, says it is worth retrying.
bool IsRetryableError(const base::Error& err);

// The audit error of a failed Enqueue wraps this: "audit log storage failure".
extern const base::Error& ErrAuditLogStorageFailure;

struct LoggerOptions {
  int RetryLimit = 32;  // an entry is sent at most this many times
  std::shared_ptr<LogStore> Store{};
  types::logger::Logf Logf{};
  base::Clock* Clock = nullptr;  // the real clock when null
};

// One queue of audit entries, for one coordination client and profile, with its flush worker.
class Logger {
 public:
  // Stops the worker if it runs.
  ~Logger();
  // Sets the profile whose queue this is: "profileID cannot be changed once set" for another.
  base::Error SetProfileID(const vav::ProfileID& id);
  // The profile ID, empty until set.
  vav::ProfileID ProfileID();
  // Starts the flush worker sending through t, which must outlive the logger's stop; requests
  // a flush when entries are pending. A second Start: "already started".
  base::Error Start(std::shared_ptr<Transport> t);
  // Queues an entry durably and, once started, requests a flush. The error says only whether
  // the entry is stored: "audit log storage failure: ..." (wrapping the store's error).
  base::Error Enqueue(std::string_view action, std::string_view details);
  // Stops the worker, then flushes once more under ctx.
  void FlushAndStop(const base::Context& ctx);

  // One flush: sends what is pending, keeps what is to be retried. Tests and the worker.
  base::Error flush(const base::Context& ctx);

 private:
  friend std::shared_ptr<Logger> NewLogger(LoggerOptions o);
  friend struct LoggerTestAccess;
  explicit Logger(LoggerOptions o);

  base::Error appendToStoreLocked(std::vector<Transaction> txns);
  void markTransactionsDone(const std::vector<Transaction>& done);
  void requestFlush();
  void worker();
  void stop();

  const int retryLimit_;
  const types::logger::Logf logf_;
  base::Clock& clock_;
  const base::Chan<std::monostate> flushReq_{size_t{1}};  // a pending flush request, merged
  const base::Chan<std::monostate> done_{size_t{0}};      // closed when the worker ends
  base::Context ctx_;
  base::CancelFunc cancel_;

  std::mutex mu_;  // guards the fields below and every read-modify-write of store_
  std::shared_ptr<LogStore> store_;
  vav::ProfileID profileID_;
  std::shared_ptr<Transport> transport_;
  bool stopped_ = false;
  std::thread worker_;  // the flush worker, from Start until stop joins it
};

// A logger with its own cancellable context and flush signal; logs "created".
std::shared_ptr<Logger> NewLogger(LoggerOptions o);

// Links in the "auditlog" backend extension, which registers itself at program start (unless
// the feature is vetoed); true when it is registered. The daemon references it.
bool Registered();

// The transport of a coordination client, or "%T cannot be used as transport". The client
// must outlive the transport.
base::Result<std::shared_ptr<Transport>> TransportOf(control::controlclient::Client& c);

}  // namespace auditlog
