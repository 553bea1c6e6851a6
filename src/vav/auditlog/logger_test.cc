/*
 * The tests run an audit logger against a fake transport, an in-memory store, a fake clock and a
 * captured log. Tests of a single pass place the transport with LoggerTestAccess and call flush
 * themselves, so no worker races with the checks; the others call Start and poll in real time for
 * the worker's effect. Results are read back from the store rather than from the logger, so what
 * is checked is what would outlive the process. The last test swaps the memory store for a file
 * that is opened twice.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "base/format.h"
#include "control/controlclient/direct.h"
#include "types/logger/capture_test.h"
#include "vav/auditlog/auditlog.h"
#include "vav/auditlog/testaccess_test.h"
#include "vav/store/mem/mem.h"
#include "vav/store/store.h"

namespace auditlog {

namespace {

// The queue of a profile is stored under "auditlog-" plus its ID, so kKey has to change together
// with kProfile; tests use it to read or damage the stored bytes directly.
const vav::ProfileID kProfile("p1");
const vav::StateKey kKey("auditlog-p1");

// Answers each send with fn's error and records the requests.
class fakeTransport final : public Transport {
 public:
  explicit fakeTransport(std::function<base::Error(const larkcfg::AuditLogRequest&)> fn = {})
      : fn_(std::move(fn)) {}
  // The request is recorded before ctx is checked, so Sent() also counts attempts that a cancelled
  // context ends. fn_ runs with mu_ held, so a callback must not call Sent() on its own transport.
  // Without a callback each send under a live context succeeds.
  base::Error SendAuditLog(const base::Context& ctx, const larkcfg::AuditLogRequest& req) override {
    std::lock_guard lk(mu_);
    sent_.push_back(req);
    if (ctx.Err()) return ctx.Err();
    return fn_ ? fn_(req) : nullptr;
  }
  std::vector<larkcfg::AuditLogRequest> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  std::function<base::Error(const larkcfg::AuditLogRequest&)> fn_;
  std::mutex mu_;
  std::vector<larkcfg::AuditLogRequest> sent_;
};

// Builds the error with the control client's own constructor, so the logger sorts a genuine HTTP
// status error; its text for 503 is "http error 503: x".
base::Error status(int code) { return control::controlclient::errBadHTTPResponse(code, "x"); }

class LoggerTest : public ::testing::Test {
 protected:
  // The logger writes to whatever mem_ points to at this moment, so a test that wants a fresh
  // store must replace mem_ before calling this. The profile ID is already set on return, but the
  // logger is not started.
  std::shared_ptr<Logger> NewTestLogger(int retryLimit = 32) {
    auto l = NewLogger({.RetryLimit = retryLimit,
                        .Store = NewStateLogStore(mem_),
                        .Logf = logs_.Logf(),
                        .Clock = &clock_});
    EXPECT_FALSE(l->SetProfileID(kProfile));
    return l;
  }
  // Reads through a second log store over the same mem_, independent of the logger's state. A load
  // error fails the test, so tests with a damaged queue compare the raw bytes instead.
  std::vector<Transaction> Pending() {
    auto [txns, err] = NewStateLogStore(mem_)->load(kProfile);
    EXPECT_FALSE(err) << err.String();
    return txns;
  }
  // Takes the capture's mutex because a worker thread may be logging at the same time.
  std::string Log() {
    std::lock_guard lk(logs_.mu);
    std::string out;
    for (const auto& l : logs_.lines) out += l + "\n";
    return out;
  }

  // Loggers keep a pointer to this clock, so they must be gone before the fixture is; tests hold
  // them in locals, which end first.
  base::FakeClock clock_;
  std::shared_ptr<vav::store::mem::Store> mem_ = std::make_shared<vav::store::mem::Store>();
  types::logger::testing::Capture logs_;
};

TEST_F(LoggerTest, ProfileAndStartCanBeSetOnce) {
  auto l = NewTestLogger();
  // Setting the same ID again is accepted; just a different one is refused.
  EXPECT_FALSE(l->SetProfileID(kProfile));
  EXPECT_EQ(l->SetProfileID(vav::ProfileID("p2")).String(), "profileID cannot be changed once set");
  EXPECT_FALSE(l->Start(std::make_shared<fakeTransport>()));
  EXPECT_EQ(l->Start(std::make_shared<fakeTransport>()).String(), "already started");
  auto noID = NewLogger({.Store = NewStateLogStore(mem_), .Logf = logs_.Logf(), .Clock = &clock_});
  // Without a profile ID there is no key to store under, so the entry is refused instead of being
  // held in memory.
  EXPECT_EQ(noID->Enqueue("A", "d").String(), "audit log storage failure: no logId set");
  // A new profile's logger starts before the profile has an ID: nothing to restore, no error.
  EXPECT_FALSE(noID->Start(std::make_shared<fakeTransport>()));
  noID->FlushAndStop(base::Background());
  EXPECT_EQ(Log().find("[unexpected]"), std::string::npos) << Log();
}

// An entry queued before Start is stored, and Start sends it with its enqueue time.
TEST_F(LoggerTest, StartSendsWhatWasQueuedBefore) {
  auto l = NewTestLogger();
  ASSERT_FALSE(l->Enqueue("DISCONNECT_NODE", "\"p\" is being disconnected: r"));
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].TimeStamp, clock_.Now());
  // The ID is as long as the time's text plus 16 characters. The expected size is computed from
  // the clock because that text need not have a fixed length.
  EXPECT_EQ(pending[0].EventID.size(), clock_.Now().FormatRFC3339Nano().size() + 16);

  auto t = std::make_shared<fakeTransport>();
  ASSERT_FALSE(l->Start(t));
  // Waits up to 5 s (500 x 10 ms) for the worker. It polls the store, not Sent(), because the
  // entry leaves the store after its send, so an empty queue means both steps are done.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && !Pending().empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Pending().empty();
  }()) << Log();
  auto sent = t->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Action, "DISCONNECT_NODE");
  EXPECT_EQ(sent[0].Details, "\"p\" is being disconnected: r");
  EXPECT_EQ(sent[0].Timestamp, pending[0].TimeStamp);
  l->FlushAndStop(base::Background());
  EXPECT_NE(Log().find("complete 1 audit log transactions"), std::string::npos) << Log();
  EXPECT_NE(Log().find("stopped for profileID: p1"), std::string::npos) << Log();
}

// What one send's answer does to the entry.
TEST_F(LoggerTest, SendOutcomes) {
  struct Case {
    const char* name;
    base::Error answer;
    bool kept;       // still pending after the flush
    int retries;     // its retry count then
    bool permanent;  // logged as dropped
  };
  // A retryable answer keeps the entry and raises its count, even when the status error is
  // wrapped. Other failures drop it at once. A deadline says nothing about the entry itself, so it
  // stays with its count at 0.
  const Case cases[] = {
      {"ok", nullptr, false, 0, false},
      {"503 retries", status(503), true, 1, false},
      {"429 retries", status(429), true, 1, false},
      {"400 drops", status(400), false, 0, true},
      {"plain error drops", base::NewError("boom"), false, 0, true},
      {"wrapped 503 retries", base::Errorf("send: %w", status(503)), true, 1, false},
      {"deadline keeps unchanged", base::DeadlineExceeded, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty store and log: the entry kept by the 503 case would otherwise be
    // counted in the 429 case.
    mem_ = std::make_shared<vav::store::mem::Store>();
    logs_.lines.clear();
    auto l = NewTestLogger();
    ASSERT_FALSE(l->Enqueue("A", "d"));
    LoggerTestAccess::SetTransport(
        *l, std::make_shared<fakeTransport>([&](const auto&) { return c.answer; }));
    base::Error err = l->flush(base::Background());
    // flush reports an error just for entries that remain. A permanently dropped entry, such as
    // the one answered with 400, gives no error although it was not delivered.
    EXPECT_EQ(bool(err), c.kept) << err.String();
    if (c.kept) {
      EXPECT_EQ(err.String(), "failed to send 1 logs");
    }
    auto pending = Pending();
    ASSERT_EQ(pending.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(pending[0].Retries, c.retries);
    }
    EXPECT_EQ(Log().find("failed permanently: ") != std::string::npos, c.permanent) << Log();
  }
}

TEST_F(LoggerTest, RetryableEntryIsSentRetryLimitTimesThenDropped) {
  auto l = NewTestLogger(32);
  ASSERT_FALSE(l->Enqueue("A", "d"));
  auto t = std::make_shared<fakeTransport>([](const auto&) { return status(503); });
  LoggerTestAccess::SetTransport(*l, t);
  // Each of these 31 flushes sends once and raises the count by one. The 32nd send reaches the
  // limit, so the entry is dropped and that flush returns no error: 32 sends in all, with 31 the
  // highest count stored.
  for (int i = 0; i < 31; i++) ASSERT_TRUE(l->flush(base::Background()));
  EXPECT_EQ(Pending().at(0).Retries, 31);
  EXPECT_FALSE(l->flush(base::Background()));
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(t->Sent().size(), 32u);
  EXPECT_NE(Log().find("failed permanently: http error 503: x"), std::string::npos) << Log();
}

// A flush cancelled in the middle keeps the untried entries as they were.
TEST_F(LoggerTest, CancelMidListKeepsTheRestUnchanged) {
  auto l = NewTestLogger();
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(l->Enqueue("A", base::Sprintf("%d", i)));
    // Distinct times fix the sending order, so "0" is tried first.
    clock_.Advance(base::Second);
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Entry "0" gets a 503 and goes to one retry. Entry "1" cancels the context during its own send,
  // which must not count against it. Were "2" still tried, the fake would answer with the
  // context's error. All three stay, hence "3 logs" in the error.
  LoggerTestAccess::SetTransport(*l, std::make_shared<fakeTransport>([&](const auto& r) {
    if (r.Details == "0") return status(503);
    cancel();
    return base::Canceled;
  }));
  EXPECT_EQ(l->flush(ctx).String(), "failed to send 3 logs");
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].Retries, 1);
  EXPECT_EQ(pending[1].Retries, 0);
  EXPECT_EQ(pending[2].Retries, 0);
}

// Entries queued while a flush sends survive its completion.
TEST_F(LoggerTest, EntryQueuedDuringSendSurvives) {
  auto l = NewTestLogger();
  ASSERT_FALSE(l->Enqueue("A", "first"));
  // The callback queues "second" after flush has loaded its list and before it records "first" as
  // done. Writing back the list loaded earlier would lose "second", so completion has to work on
  // the queue as it is stored by then.
  LoggerTestAccess::SetTransport(*l, std::make_shared<fakeTransport>([&](const auto& r) {
    if (r.Details == "first") {
      clock_.Advance(base::Second);
      EXPECT_FALSE(l->Enqueue("A", "second"));
    }
    return base::Error();
  }));
  // No error although an entry is pending, since the result covers just the entries this flush set
  // out to send.
  EXPECT_FALSE(l->flush(base::Background()));
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Details, "second");
}

// The store's own checks: empty keys, missing keys, and the stored form.
TEST_F(LoggerTest, StateLogStore) {
  auto s = NewStateLogStore(mem_);
  EXPECT_EQ(s->load(vav::ProfileID()).second.String(), "empty key");
  EXPECT_EQ(s->save(vav::ProfileID(), {}).String(), "empty key");
  auto [none, err] = s->load(kProfile);
  // A missing key is an empty queue, not a failure, which lets a new profile start.
  EXPECT_FALSE(err);
  EXPECT_TRUE(none.empty());
  Transaction t{.EventID = "e1", .Action = "A", .TimeStamp = base::Time::Unix(1714557600, 5)};
  ASSERT_FALSE(s->save(kProfile, {t}));
  // Fields left at their defaults, here Details and Retries, are omitted from the JSON, and the 5
  // ns survive in the time text.
  EXPECT_EQ(*mem_->ReadState(kKey),
            R"([{"EventID":"e1","Action":"A","TimeStamp":"2024-05-01T10:00:00.000000005Z"}])");
  EXPECT_EQ(s->load(kProfile).first, std::vector<Transaction>{t});
}

// A newer copy of an entry (its raised retry count) replaces the stored one, and the list is
// kept in time order.
TEST_F(LoggerTest, AppendKeepsTheNewCopyInTimeOrder) {
  const base::Time t0 = clock_.Now();
  Transaction later{.EventID = "b", .Action = "A", .TimeStamp = t0.Add(2 * base::Second)};
  Transaction earlier{.EventID = "a", .Action = "A", .TimeStamp = t0.Add(base::Second)};
  // Saved in the wrong order on purpose, so the order found after the flush comes from the logger.
  ASSERT_FALSE(NewStateLogStore(mem_)->save(kProfile, {later, earlier}));
  auto l = NewTestLogger();
  LoggerTestAccess::SetTransport(
      *l, std::make_shared<fakeTransport>([](const auto&) { return status(503); }));
  EXPECT_TRUE(l->flush(base::Background()));
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].EventID, "a");
  EXPECT_EQ(pending[1].EventID, "b");
  EXPECT_EQ(pending[0].Retries, 1);
  EXPECT_EQ(pending[1].Retries, 1);
  clock_.Advance(5 * base::Second);
  ASSERT_FALSE(l->Enqueue("A", "new"));
  pending = Pending();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[2].Details, "new");
}

// A stored queue that does not load is never overwritten: an append refuses, and a flush
// neither marks entries done nor writes its retry list over it.
TEST_F(LoggerTest, UnreadableQueueIsNeverSavedOver) {
  // The first entry is whole and the second is cut off, so saving over this text would lose a
  // readable entry.
  const std::string torn = R"([{"EventID":"e1","Action":"A"},{"EventID":)";
  ASSERT_FALSE(mem_->WriteState(kKey, torn));
  auto l = NewTestLogger();
  base::Error err = l->Enqueue("DISCONNECT_NODE", "d");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrAuditLogStorageFailure));
  EXPECT_TRUE(err.String().starts_with("audit log storage failure: ")) << err.String();
  EXPECT_EQ(*mem_->ReadState(kKey), torn);

  LoggerTestAccess::SetTransport(*l, std::make_shared<fakeTransport>());
  err = l->flush(base::Background());
  EXPECT_TRUE(err.String().starts_with("failed to restore pending logs: ")) << err.String();
  EXPECT_EQ(*mem_->ReadState(kKey), torn);

  // The queue tears while a send is in flight: neither the done nor the retry step saves.
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "retry" : "done");
    // Removes the damaged queue so that Enqueue succeeds again. The callback then tears it after
    // flush has loaded it, which leaves the step after the send to find the damage.
    ASSERT_FALSE(mem_->WriteState(kKey, std::nullopt));
    ASSERT_FALSE(l->Enqueue("A", "x"));
    LoggerTestAccess::SetTransport(*l, std::make_shared<fakeTransport>([&](const auto&) {
      EXPECT_FALSE(mem_->WriteState(kKey, torn));
      return retry ? status(503) : base::Error();
    }));
    (void)l->flush(base::Background());
    EXPECT_EQ(*mem_->ReadState(kKey), torn);
  }
  EXPECT_NE(Log().find("[unexpected] markTransactionsDone failed to restore logs: "),
            std::string::npos);
  EXPECT_NE(Log().find("[unexpected] failed to persist logs: "), std::string::npos);
}

// After failures the worker waits 0.5 s, then 1 s, ...; a success resets the wait.
TEST_F(LoggerTest, WorkerBacksOff) {
  auto l = NewTestLogger();
  // Atomic because the test thread changes it while the worker reads it.
  std::atomic<bool> fail{true};
  auto t = std::make_shared<fakeTransport>(
      [&](const auto&) { return fail ? status(503) : base::Error(); });
  ASSERT_FALSE(l->Start(t));
  ASSERT_FALSE(l->Enqueue("A", "d"));
  // Waits up to 2.5 s for n sends, then asks for exactly n, so a surplus send fails as well.
  auto sentBecomes = [&](size_t n) {
    for (int i = 0; i < 500 && t->Sent().size() < n; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return t->Sent().size() == n;
  };
  ASSERT_TRUE(sentBecomes(1));
  for (auto [wait, n] : {std::pair{500, 2}, {1000, 3}, {2000, 4}}) {
    // The worker must already be waiting on the clock before time moves; otherwise its wait would
    // start from the advanced time and the step would not wake it.
    ASSERT_TRUE(clock_.BlockUntil(1, base::Second));
    // Stops 1 ms short of the wait: for 500 this is 499 x 1,000,000 ns. The real 20 ms pause gives
    // a worker that woke early time to show itself, and the last millisecond then releases the
    // send.
    clock_.Advance(base::Duration(int64_t(wait - 1) * 1000000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(t->Sent().size(), size_t(n - 1)) << "early after " << wait << " ms";
    clock_.Advance(base::Millisecond);
    ASSERT_TRUE(sentBecomes(size_t(n))) << Log();
  }
  EXPECT_NE(Log().find("retrying after 2s, failed to send 1 logs"), std::string::npos) << Log();
  fail = false;
  ASSERT_TRUE(clock_.BlockUntil(1, base::Second));
  clock_.Advance(4 * base::Second);
  ASSERT_TRUE(sentBecomes(5));
  l->FlushAndStop(base::Background());
  EXPECT_TRUE(Pending().empty());
}

// The queue lives in the store file, so a second logger (a restarted daemon) sends it.
TEST(AuditStoreFile, PendingEntriesSurviveAReopen) {
  // The process ID keeps test runs at the same time out of each other's directory.
  const std::string dir = ::testing::TempDir() + "/auditlog-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  EXPECT_EQ(StoreFilePath(dir), dir + "/audit-log.json");
  ::setenv("ProgramData", "/pd", 1);
  EXPECT_EQ(StoreFilePath(""), "/pd/Brackwood/audit-log.json");
  base::Time queued;
  {
    auto s = vav::store::New({}, StoreFilePath(dir));
    ASSERT_TRUE(s);
    auto l = NewLogger({.Store = NewStateLogStore(*s)});
    ASSERT_FALSE(l->SetProfileID(kProfile));
    ASSERT_FALSE(l->Start(std::make_shared<fakeTransport>([](auto&) { return status(503); })));
    ASSERT_FALSE(l->Enqueue("DISCONNECT_NODE", "d"));
    queued = NewStateLogStore(*s)->load(kProfile).first.at(0).TimeStamp;
    // The transport keeps answering 503, so the final flush cannot empty the queue; the timeout
    // bounds the stop to about a second.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Second);
    l->FlushAndStop(ctx);
    cancel();
  }
  auto s = vav::store::New({}, StoreFilePath(dir));
  ASSERT_TRUE(s);
  auto l = NewLogger({.Store = NewStateLogStore(*s)});
  ASSERT_FALSE(l->SetProfileID(kProfile));
  auto t = std::make_shared<fakeTransport>();
  ASSERT_FALSE(l->Start(t));
  for (int i = 0; i < 500 && t->Sent().empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  l->FlushAndStop(base::Background());
  ASSERT_FALSE(t->Sent().empty());
  // The entry carries the time it was first queued, not the time of the resend.
  EXPECT_EQ(t->Sent()[0].Timestamp, queued);
  EXPECT_TRUE(NewStateLogStore(*s)->load(kProfile).first.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace auditlog
