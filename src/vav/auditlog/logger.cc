/*
 * Queues audit entries in a state store, as one JSON list per profile, and sends them through a
 * transport from a worker thread. Enqueue stores an entry before it signals the worker, and flush
 * removes one only after its send succeeded or failed for good. The store holds the only queue:
 * each append, removal and flush loads the list again instead of keeping a copy in memory. The
 * logger's mutex covers each load and save but not the sends, so a slow server does not hold up
 * Enqueue. A profile ID must be set before anything can be stored.
 */
#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/format.h"
#include "base/json/json.h"
#include "base/rand.h"
#include "control/controlclient/direct.h"
#include "vav/auditlog/auditlog.h"
#include "vav/store/store.h"

namespace auditlog {

namespace {

// Successive failed flushes wait 500ms, 1s, 2s, 4s, 8s and then 10s each time.
constexpr base::Duration kMinBackoff = 500 * base::Millisecond;
constexpr base::Duration kMaxBackoff = 10 * base::Second;
constexpr int kBackoffMultiplier = 2;

const base::Error& kErrEmptyKey = base::Sentinel("empty key");

// Each call reads or replaces the whole list, and nothing here ties a load to the save that
// follows. Logger therefore holds its mutex across both.
class stateLogStore final : public LogStore {
 public:
  explicit stateLogStore(std::shared_ptr<vav::StateStore> s) : s_(std::move(s)) {}

  std::pair<std::vector<Transaction>, base::Error> load(const vav::ProfileID& id) override {
    if (id.IsZero()) return {{}, kErrEmptyKey};
    auto bs = s_->ReadState(key(id));
    if (!bs) {
      // A profile that never stored anything has an empty list, not an error; otherwise its first
      // append would be refused.
      if (bs.error() == vav::ErrStateMissing) return {{}, nullptr};
      return {{}, bs.error()};
    }
    std::vector<Transaction> txns;
    // On a decode error the list may be partial. Callers must check the error before saving, or
    // the entries that did not decode are lost.
    base::Error err = base::json::Unmarshal(*bs, txns);
    return {std::move(txns), err};
  }

  base::Error save(const vav::ProfileID& id, const std::vector<Transaction>& txns) override {
    if (id.IsZero()) return kErrEmptyKey;
    auto js = base::json::Marshal(txns);
    if (!js) return js.error();
    return s_->WriteState(key(id), *js);
  }

 private:
  static vav::StateKey key(const vav::ProfileID& id) {
    return vav::StateKey("auditlog-" + id.value());
  }
  const std::shared_ptr<vav::StateStore> s_;
};

// The enqueue time in text and 8 random bytes in lower-case hex.
std::string newEventID(base::Time now) {
  uint8_t b[8];
  base::CryptoRandom(b);
  std::string id = now.FormatRFC3339Nano();
  // Two digits per byte, zero-padded: 0x0a adds "0a", so the suffix is 16 digits long.
  for (uint8_t c : b) id += base::Sprintf("%02x", int(c));
  return id;
}

}  // namespace

const base::Error& ErrAuditLogStorageFailure = base::Sentinel("audit log storage failure");

std::shared_ptr<LogStore> NewStateLogStore(std::shared_ptr<vav::StateStore> store) {
  return std::make_shared<stateLogStore>(std::move(store));
}

// With ProgramData unset, the path starts at the root directory.
std::string DefaultStoreFilePath() {
  const char* pd = std::getenv("ProgramData");
  return std::string(pd ? pd : "") + "/Brackwood/audit-log.json";
}

std::string StoreFilePath(const std::string& stateDir) {
  if (stateDir.empty()) return DefaultStoreFilePath();
  return stateDir + "/audit-log.json";
}

base::Result<std::shared_ptr<LogStore>> newDefaultLogStore(types::logger::Logf logf,
                                                           const std::string& stateDir) {
  // The process has one state directory; the path is fixed by the first logger that needs it.
  static const std::string path = StoreFilePath(stateDir);
  auto s = vav::store::New(logf, path);
  if (!s)
    return base::Unexpected(
        base::Errorf("failed to create audit log store at %q: %w", path, s.error()));
  return NewStateLogStore(std::move(*s));
}

// An error with no apiResponseError in its chain counts as not retryable, and flush then drops the
// entry.
bool IsRetryableError(const base::Error& err) {
  if (auto* e = base::As<control::controlclient::apiResponseError>(err)) return e->Retryable();
  return false;
}

std::shared_ptr<Logger> NewLogger(LoggerOptions o) {
  // The constructor is private and open to this friend function, but not to std::make_shared.
  auto l = std::shared_ptr<Logger>(new Logger(std::move(o)));
  l->logf_("created");
  return l;
}

Logger::Logger(LoggerOptions o)
    : retryLimit_(o.RetryLimit),
      logf_(std::move(o.Logf)),
      clock_(o.Clock ? *o.Clock : base::RealClock()),
      store_(std::move(o.Store)) {
  // Independent of any caller's context: only stop and the destructor cancel the worker.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

Logger::~Logger() {
  // stop returns early for a logger that was never started, so cancel_ is called here as well.
  stop();
  cancel_();
}

base::Error Logger::SetProfileID(const vav::ProfileID& id) {
  std::lock_guard lk(mu_);
  // Setting the same ID again is fine, but once an ID is set even an empty one is refused. Entries
  // are stored under the ID, so a switch would leave the queued ones behind.
  if (!profileID_.IsZero() && profileID_ != id)
    return base::NewError("profileID cannot be changed once set");
  profileID_ = id;
  return nullptr;
}

vav::ProfileID Logger::ProfileID() {
  std::lock_guard lk(mu_);
  return profileID_;
}

base::Error Logger::Start(std::shared_ptr<Transport> t) {
  bool pending = false;
  {
    std::lock_guard lk(mu_);
    // A non-null transport_ is what marks the logger as started, here and in Enqueue.
    if (transport_) return base::NewError("already started");
    transport_ = std::move(t);
    // A profile without an ID yet (a new one, before its first login completes) has nothing
    // stored; loading under the empty key would only report "empty key" as unexpected.
    if (!profileID_.IsZero()) {
      // The list is loaded only to see whether a flush is due; flush reads it again. A failed load
      // is logged and does not keep the worker from starting.
      auto [txns, err] = store_->load(profileID_);
      if (err) logf_("[unexpected] failed to restore logs: %v", err);
      pending = !txns.empty();
    }
    // stop() (at the latest the destructor's) ends the worker and joins it.
    worker_ = std::thread([this] { worker(); });
  }
  if (pending) requestFlush();
  return nullptr;
}

base::Error Logger::Enqueue(std::string_view action, std::string_view details) {
  const base::Time now = clock_.Now();
  Transaction t{.EventID = newEventID(now),
                .Action = std::string(action),
                .Details = std::string(details),
                .TimeStamp = now};
  bool started;
  {
    std::lock_guard lk(mu_);
    // Before Start the entry is only stored, and Start finds it when it loads the list.
    if (base::Error err = appendToStoreLocked({std::move(t)}))
      return base::Errorf("%w: %w", ErrAuditLogStorageFailure, err);
    started = transport_ != nullptr;
  }
  if (started) requestFlush();
  return nullptr;
}

void Logger::FlushAndStop(const base::Context& ctx) {
  // Stopping first keeps the worker from sending the same entries alongside the last flush. It
  // also cancels ctx_, so that flush needs the caller's context. A send the cancellation
  // interrupted is still pending and is tried again here.
  stop();
  (void)flush(ctx);
}

// Never blocks. If the slot is full the request is dropped, which loses nothing, since the flush
// already requested will read the whole list.
void Logger::requestFlush() { flushReq_.TrySend(std::monostate{}); }

base::Error Logger::appendToStoreLocked(std::vector<Transaction> txns) {
  if (txns.empty()) return nullptr;
  if (profileID_.IsZero()) return base::NewError("no logId set");
  auto [pending, err] = store_->load(profileID_);
  // Saving over a queue that did not load would replace its entries with this list: refuse.
  if (err) {
    logf_("[unexpected] append failed to restore logs: %v", err);
    return err;
  }
  // The given entries go ahead of the stored ones because the first of each EventID survives
  // below. When flush hands back an entry with Retries 3 and the store still has it with 2, the 3
  // is kept.
  txns.insert(txns.end(), std::make_move_iterator(pending.begin()),
              std::make_move_iterator(pending.end()));
  std::set<std::string, std::less<>> seen;
  std::erase_if(txns, [&](const Transaction& t) { return !seen.insert(t.EventID).second; });
  std::sort(txns.begin(), txns.end(),
            [](const Transaction& a, const Transaction& b) { return a.TimeStamp < b.TimeStamp; });
  return store_->save(profileID_, txns);
}

void Logger::markTransactionsDone(const std::vector<Transaction>& done) {
  std::lock_guard lk(mu_);
  std::set<std::string, std::less<>> ids;
  for (const auto& t : done) ids.insert(t.EventID);
  auto [pending, err] = store_->load(profileID_);
  // As for an append: a queue that did not load is left as it is.
  if (err) {
    logf_("[unexpected] markTransactionsDone failed to restore logs: %v", err);
    return;
  }
  // Removes by EventID from a freshly loaded list, so entries queued while flush was sending stay.
  std::erase_if(pending, [&](const Transaction& t) { return ids.contains(t.EventID); });
  (void)store_->save(profileID_, pending);
}

base::Error Logger::flush(const base::Context& ctx) {
  std::vector<Transaction> pending;
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lk(mu_);
    auto [txns, err] = store_->load(profileID_);
    if (err) return base::Errorf("failed to restore pending logs: %w", err);
    pending = std::move(txns);
    t = transport_;
  }
  // Checked before the transport, so a logger that was not started reports an error only if
  // something is waiting.
  if (pending.empty()) return nullptr;
  if (!t) return base::NewError("no transport");

  std::vector<Transaction> done, retry;
  for (size_t i = 0; i < pending.size(); i++) {
    Transaction& txn = pending[i];
    larkcfg::AuditLogRequest req;
    req.Action = txn.Action;
    req.Details = txn.Details;
    req.Timestamp = txn.TimeStamp;
    base::Error err = t->SendAuditLog(ctx, req);
    if (!err) {
      done.push_back(std::move(txn));
      continue;
    }
    if (base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded)) {
      // An interrupted send costs no retry, for this entry or the untried ones.
      retry.insert(retry.end(), std::make_move_iterator(pending.begin() + ptrdiff_t(i)),
                   std::make_move_iterator(pending.end()));
      break;
    }
    // With a limit of 32, the 31st failure stores Retries as 31 and the 32nd drops the entry.
    if (IsRetryableError(err) && txn.Retries + 1 < retryLimit_) {
      txn.Retries++;
      retry.push_back(std::move(txn));
    } else {
      logf_("failed permanently: %v", err);
      // Entries given up on join the sent ones, since both must leave the store.
      done.push_back(std::move(txn));
    }
  }
  // Until this saves, sent entries are still in the store, so a process that ends before then
  // sends them again on a later run.
  markTransactionsDone(done);
  {
    std::lock_guard lk(mu_);
    if (base::Error err = appendToStoreLocked(retry))
      logf_("[unexpected] failed to persist logs: %v", err);
  }
  if (!retry.empty()) return base::Errorf("failed to send %d logs", retry.size());
  if (!done.empty()) logf_("complete %d audit log transactions", done.size());
  return nullptr;
}

void Logger::worker() {
  base::Duration delay;
  base::Timer retryTimer = clock_.NewTimer(kMaxBackoff);
  // Only the timer's channel is needed so far; it is armed after a failed flush.
  retryTimer.Stop();
  for (;;) {
    bool exit = false, run = false;
    base::Select(base::OnDone(ctx_, [&] { exit = true; }),
                 base::Recv(flushReq_, [&](std::monostate, bool) { run = true; }),
                 base::Recv(retryTimer.C(), [&](base::Time, bool) { requestFlush(); }));
    if (exit) break;
    if (!run) continue;
    base::Error err = flush(ctx_);
    // A flush cut short by stop must not arm another retry.
    if (ctx_.Err()) break;
    if (err) {
      delay = std::max(kMinBackoff, std::min(delay * kBackoffMultiplier, kMaxBackoff));
      logf_("retrying after %v, %v", delay, err);
      retryTimer.Reset(delay);
    } else {
      delay = base::Duration();
      retryTimer.Stop();
    }
  }
  retryTimer.Stop();
  done_.Close();
}

void Logger::stop() {
  vav::ProfileID id;
  {
    std::lock_guard lk(mu_);
    // Not started (no worker) or already stopped.
    if (!worker_.joinable() || stopped_) return;
    // Set under the mutex, so only one caller goes on to join the thread.
    stopped_ = true;
    id = profileID_;
  }
  // The mutex must be free from here on: the worker may be inside flush, which takes it, and
  // joining while holding it would deadlock.
  cancel_();
  (void)done_.Recv();
  worker_.join();
  logf_("stopped for profileID: %v", id);
}

}  // namespace auditlog
