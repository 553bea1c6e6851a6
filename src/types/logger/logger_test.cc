/*
 * Checks the logging wrappers end to end by putting a recording sink under each one and comparing
 * the exact formats and lines that reach it. Rate-limit and change-filter tests read time from a
 * hand-moved clock, so their token counts are exact; the waiting-limiter tests sleep in real time
 * and assert loose bounds. A test builds the sink first, then the wrapper over it, logs, and
 * empties the sink between steps so that each assertion sees only new output. The sink and clock
 * are captured by pointer, so both must outlive the loggers made from them.
 */
#include "types/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace types::logger {
namespace {

using ::testing::ElementsAre;

// A Logf that keeps each call's format and formatted line.
struct Capture {
  std::mutex mu;
  std::vector<std::string> formats;  // guarded by mu
  std::vector<std::string> lines;    // guarded by mu

  // The returned Logf holds `this`, and formatting runs with mu held, so an argument that logs to
  // the same Capture while being formatted would deadlock.
  Logf logf() {
    return Logf([this](std::string_view format, std::span<const Arg> args) {
      std::lock_guard lock(mu);
      formats.emplace_back(format);
      lines.push_back(FormatLine(format, args));
    });
  }
  // Empties both vectors, so a later comparison covers only what was logged since. Tests that read
  // `lines` or `formats` directly skip the lock, which is fine once no other thread is logging.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    formats.clear();
    return std::exchange(lines, {});
  }
};

// A settable fake wall clock.
struct FakeClock {
  base::Time t = base::Time::Unix(1700000000, 0);
  // The closure reads t through `this` at each call, so a limiter built earlier sees later Advance
  // calls. t has no lock: do not advance it while other threads log.
  Now fn() {
    return [this] { return t; };
  }
  void Advance(base::Duration d) { t = t.Add(d); }
};

TEST(Logf, CallsAndDiscard) {
  Capture c;
  Logf logf = c.logf();
  logf("magicsock: %v %d %q", base::NewError("boom"), 7, "x");
  logf("no args");
  EXPECT_THAT(c.lines, ElementsAre("magicsock: boom 7 \"x\"", "no args"));
  Logf none;
  none("dropped %d", 1);
  Discard("dropped");
  EXPECT_FALSE(static_cast<bool>(Discard));
}

TEST(Logf, WithPrefixJoinsTheFormat) {
  Capture c;
  Logf logf = WithPrefix(c.logf(), "ipnserver: ");
  logf("%s", "hi");
  EXPECT_THAT(c.formats, ElementsAre("ipnserver: %s"));
  EXPECT_THAT(c.lines, ElementsAre("ipnserver: hi"));
  // The joined format is "%d%% x", so the 5 passed by the caller is consumed by the prefix.
  WithPrefix(c.logf(), "%d%% ")("x", 5);
  EXPECT_EQ(c.lines.back(), "5% x") << "a verb in the prefix takes an argument";
}

constexpr std::string_view kBoring = "boring string with constant formatting %s";

TEST(RateLimited, BurstThenRecovery) {
  Capture c;
  FakeClock clk;
  // A bucket of 5 gains one token per 5 s. Calls at 0 to 4 ms empty it, and the fifth also prints
  // the limit line. The token at 5 s is not enough to unblock, so the calls from 5 ms to 9999 ms,
  // 9995 of them, are dropped. The call at 10000 ms finds two tokens and reports that count first;
  // one token remains afterwards, so no new limit line follows.
  Logf logf = RateLimitedFnWithClock(c.logf(), 5 * base::Second, 5, 100, clk.fn());
  std::vector<std::string> want;
  for (int i = 0; i < 5; i++) want.push_back("boring string with constant formatting (constant)");
  want.push_back(base::Sprintf("[RATELIMIT] format(%q)", kBoring));
  for (int i = 0; i < 10000; i++) {
    logf(kBoring, "(constant)");
    clk.Advance(base::Millisecond);
  }
  EXPECT_EQ(c.Take(), want) << "calls 1-5 print; the rest are dropped until two tokens are back";
  // At 10 s after the bucket's last counted tick, two tokens are back.
  logf(kBoring, "(constant)");
  EXPECT_THAT(c.Take(), ElementsAre(base::Sprintf("[RATELIMIT] format(%q) (9995 dropped)", kBoring),
                                    "boring string with constant formatting (constant)"));
}

TEST(RateLimited, NoDroppedLineWithoutDrops) {
  Capture c;
  FakeClock clk;
  // The second call takes the last token, so the limit line appears although nothing has been
  // dropped. That leaves nBlocked at 1, and unblocking reports drops only above 1, so the call two
  // seconds later prints its own line alone.
  Logf logf = RateLimitedFnWithClock(c.logf(), base::Second, 2, 10, clk.fn());
  logf("quiet %d", 1);
  logf("quiet %d", 2);
  EXPECT_THAT(c.Take(), ElementsAre("quiet 1", "quiet 2", "[RATELIMIT] format(\"quiet %d\")"));
  clk.Advance(2 * base::Second);
  logf("quiet %d", 3);
  EXPECT_THAT(c.Take(), ElementsAre("quiet 3"));
}

TEST(RateLimited, KeyIsTheFormat) {
  Capture c;
  FakeClock clk;
  Logf base = c.logf();
  // The prefixes wrap the limiter, so it sees the joined texts "a: x %d" and "b: x %d" and gives
  // each its own bucket. With the limiter outermost, both would share the key "x %d".
  Logf logf = RateLimitedFnWithClock(base, base::Minute, 1, 10, clk.fn());
  Logf a = WithPrefix(logf, "a: ");
  Logf b = WithPrefix(logf, "b: ");
  a("x %d", 1);
  b("x %d", 1);
  a("x %d", 2);  // same format as a's first line: dropped
  EXPECT_THAT(c.Take(), ElementsAre("a: x 1", "[RATELIMIT] format(\"a: x %d\")", "b: x 1",
                                    "[RATELIMIT] format(\"b: x %d\")"));
}

TEST(RateLimited, EvictsLeastRecentlyUsed) {
  Capture c;
  FakeClock clk;
  Logf logf = RateLimitedFnWithClock(c.logf(), base::Hour, 1, 100, clk.fn());
  std::vector<std::string> formats;
  // Makes 101 formats for a cache of 100, so the last one forces an eviction. "%%d" survives this
  // Sprintf as the "%d" verb used later.
  for (int i = 0; i <= 100; i++) formats.push_back(base::Sprintf("format %d: %%d", i));
  for (int i = 0; i < 100; i++) {
    logf(formats[i], 1);
    logf(formats[i], 2);  // dropped, counted
  }
  logf(formats[0], 3);  // dropped again, and now the most recently used
  c.Take();
  // Touching formats[0] moved it to the front and left formats[1] as the oldest. The new format
  // prints two lines, its own and the limit line, because the burst is 1.
  logf(formats[100], 1);  // evicts formats[1]
  EXPECT_EQ(c.Take().size(), 2u);
  // Coming back as a new entry, formats[1] pushes out formats[2], the oldest by now, so formats[0]
  // stays tracked for the last check.
  logf(formats[1], 4);
  EXPECT_THAT(c.Take(), ElementsAre("format 1: 4", "[RATELIMIT] format(\"format 1: %d\")"))
      << "an evicted format starts with a full bucket and no drop count";
  logf(formats[0], 5);
  EXPECT_THAT(c.Take(), ElementsAre()) << "formats[0] was kept and is still blocked";
}

TEST(RateLimited, ExemptFormatsTakeNoLock) {
  Capture c;
  FakeClock clk;
  // Declared before `inner`, which captures it by reference, and assigned below once the limiter
  // around `inner` exists. The reference owns nothing, so the loop between the two does not keep
  // either alive.
  Logf limited;
  Logf inner([&](std::string_view format, std::span<const Arg> args) {
    // The dropped-count line is written while the limiter's lock is held; an exempt format
    // logged from here would deadlock if it locked.
    if (format.starts_with("[RATELIMIT]") && format.ends_with("dropped)")) {
      limited("diag: %s", "from inside");
    }
    c.logf().Call(format, args);
  });
  limited = RateLimitedFnWithClock(inner, base::Second, 2, 10, clk.fn());
  for (int i = 0; i < 50; i++) limited("diag: %d", i);
  for (std::string_view f :
       {"magicsock: disco: %d", "x magicsock: ParseEndpoint: %d", "magicsock: new contact: %d",
        "SetPrefs: %v", "peer keys: %s", "v%v peers: %v"}) {
    for (int i = 0; i < 3; i++) limited(f, i);
  }
  // 50 "diag: " lines plus 6 formats logged 3 times each give 68, with no limit lines, although
  // the burst is 2.
  EXPECT_EQ(c.Take().size(), 50u + 6 * 3);
  // The second call empties the bucket and the third is dropped. After 10 s the fourth unblocks
  // the format, and `inner` logs its "diag: " line before passing on the dropped-count line, hence
  // the order expected below.
  limited("plain");
  limited("plain");
  limited("plain");
  clk.Advance(10 * base::Second);
  limited("plain");
  EXPECT_THAT(c.Take(),
              ElementsAre("plain", "plain", "[RATELIMIT] format(\"plain\")", "diag: from inside",
                          "[RATELIMIT] format(\"plain\") (1 dropped)", "plain"));
}

TEST(RateLimited, ExemptTexts) {
  struct Case {
    std::string_view format;
    bool exempt;
  };
  // The false cases are near misses: a missing trailing space or colon, a space before the colon,
  // or a different verb. "x: y: magicsock: ParseEndpoint: %v" needs the scan to go on past colons
  // that do not match.
  for (const auto& c : std::vector<Case>{
           {"diag: x", true},
           {"netcheck: diag: %v", true},
           {"diag:", false},
           {"diag : x", false},
           {"magicsock: disco: %v->%v", true},
           {"magicsock: disco:", false},
           {"x: y: magicsock: ParseEndpoint: %v", true},
           {"magicsock: ParseEndpoint", false},
           {"[v1] magicsock: new contact: %v", true},
           {"SetPrefs: %v", true},
           {"SetPrefs: %s", false},
           {"%s peer keys: %s", true},
           {"[v1] v%v peers: %v", true},
           {"v%v peers: %s", false},
           {"no colon at all", false},
           {"", false},
       }) {
    EXPECT_EQ(detail::Exempt(c.format), c.exempt) << c.format;
  }
}

TEST(RateLimited, BurstOfOneNeverUnblocks) {
  // Unblocking waits for two tokens, which a bucket of one never holds.
  Capture c;
  FakeClock clk;
  Logf logf = RateLimitedFnWithClock(c.logf(), base::Second, 1, 10, clk.fn());
  logf("once");
  // An hour credits 3600 ticks, but the bucket caps them at 1, so the second call just raises the
  // drop count and prints nothing.
  clk.Advance(base::Hour);
  logf("once");
  EXPECT_THAT(c.Take(), ElementsAre("once", "[RATELIMIT] format(\"once\")"));
}

TEST(RateLimited, LogRateAllDisables) {
  Capture c;
  Logf base = c.logf();
  ::setenv("LK_DEBUG_LOG_RATE", "all", 1);
  // The variable is read while the limiter is built, not on each call, so it has to be set only
  // around this line.
  Logf same = RateLimitedFn(base, base::Second, 1, 1);
  ::unsetenv("LK_DEBUG_LOG_RATE");
  EXPECT_TRUE(same.SameAs(base));
  EXPECT_FALSE(RateLimitedFn(base, base::Second, 1, 1).SameAs(base));
}

TEST(RateLimited, ConcurrentCallers) {
  Capture c;
  FakeClock clk;
  // The clock stands still, so no token returns, and a cache of 3 holds both formats without
  // eviction. The total is then 12 whatever the interleaving. Order is not checked, because lines
  // are written after the limiter's lock is released.
  Logf logf = RateLimitedFnWithClock(c.logf(), base::Hour, 5, 3, clk.fn());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) logf(i % 2 ? "odd %d %d" : "even %d %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.Take().size(), 2u * (5 + 1)) << "burst lines plus one limit line per format";
}

TEST(TokenBucket, Advance) {
  base::Time t0 = base::Time::Unix(100, 0);
  detail::TokenBucket b(base::Second, 3, t0);
  EXPECT_TRUE(b.Get());
  EXPECT_TRUE(b.Get());
  EXPECT_TRUE(b.Get());
  EXPECT_FALSE(b.Get());
  // 1.5 s counts one tick and moves t to 101 s, not 101.5 s, so the step to 102 s yields another
  // whole tick.
  b.AdvanceTo(t0.Add(1500 * base::Millisecond));
  EXPECT_EQ(b.remaining, 1);
  b.AdvanceTo(t0.Add(2000 * base::Millisecond));
  EXPECT_EQ(b.remaining, 2) << "the half tick carried over";
  b.AdvanceTo(t0.Add(60 * base::Second));
  EXPECT_EQ(b.remaining, 3);
  // The previous step left t at 160 s. Going back to 155 s is -5 ticks, and 3 - 5 = -2.
  b.AdvanceTo(t0.Add(55 * base::Second));
  EXPECT_EQ(b.remaining, -2) << "a clock going back lowers the count";
  b.Refund(10);
  EXPECT_EQ(b.remaining, 3);
}

TEST(LogOnChange, DropsRepeatsWithinInterval) {
  Capture c;
  FakeClock clk;
  Logf logf = LogOnChange(c.logf(), 5 * base::Minute, clk.fn());
  logf("keys: %s", "100%");
  EXPECT_THAT(c.formats, ElementsAre("keys: %s")) << "logged with the caller's format";
  clk.Advance(4 * base::Minute);
  logf("keys: %s", "100%");
  clk.Advance(59 * base::Second);
  logf("keys: %s", "100%");
  EXPECT_EQ(c.lines.size(), 1u);
  // Dropped repeats do not restart the interval: it runs from the first logged line, and at
  // exactly 5 minutes the repeat is logged again. Only the last line is remembered, so "100%"
  // after "other" counts as a change.
  clk.Advance(base::Second);
  logf("keys: %s", "100%");
  logf("keys: %s", "other");
  logf("keys: %s", "100%");
  EXPECT_THAT(c.Take(), ElementsAre("keys: 100%", "keys: 100%", "keys: other", "keys: 100%"));
}

TEST(SlowLogger, BurstThenPaced) {
  Capture c;
  std::stop_source src;
  Logf logf =
      SlowLoggerWithClock(src.get_token(), c.logf(), 20 * base::Millisecond, 60, &base::Now);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 60; i++) logf("line %d", i);
  auto burst = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(burst, std::chrono::milliseconds(20)) << "the burst does not wait";
  // A caller without a token sleeps the full two ticks, 40 ms, which earns two tokens: one for
  // itself and one for the next line. Ten lines thus take about five sleeps, or 200 ms; the lower
  // bound leaves slack.
  for (int i = 60; i < 70; i++) logf("line %d", i);
  auto all = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(c.Take().size(), 70u);
  EXPECT_GE(all, std::chrono::milliseconds(150)) << "ten more lines at about one per 20 ms";
  EXPECT_LT(all, std::chrono::seconds(5));
}

TEST(SlowLogger, StopDropsWaitingLines) {
  Capture c;
  std::stop_source src;
  // With a one-hour tick the second line would wait two hours, so a quick return can only come
  // from the stop request.
  Logf logf = SlowLoggerWithClock(src.get_token(), c.logf(), base::Hour, 1, &base::Now);
  logf("first");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    src.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  logf("waits, then dropped");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  stopper.join();
  logf("after stop");
  EXPECT_THAT(c.Take(), ElementsAre("first"));
}

TEST(SlowLogger, LineQueuedBehindAWaiterIsDroppedAtStop) {
  std::mutex mu;
  std::vector<std::string> late;  // lines written after the stop
  std::stop_source src;
  Logf sink([&](std::string_view f, std::span<const Arg> a) {
    std::lock_guard lk(mu);
    // Lines written before the stop are legitimate and are ignored; the test is about what slips
    // out afterwards.
    if (src.stop_requested()) late.push_back(FormatLine(f, a));
  });
  // The waiter sleeps up to 200 ms holding the limiter's mutex, and the queued line blocks on that
  // mutex. At the stop, around 150 ms, one tick has passed, so the queued line would get a token
  // and be written if the stop were not checked again after locking.
  Logf logf = SlowLoggerWithClock(src.get_token(), sink, 100 * base::Millisecond, 1, &base::Now);
  logf("first");
  std::thread waiter([&] { logf("waits for a token"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread queued([&] { logf("queued behind the waiter"); });
  // Past one tick, so a token is free again, but within the waiter's two-tick wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(130));
  src.request_stop();
  waiter.join();
  queued.join();
  EXPECT_THAT(late, ::testing::IsEmpty());
}

struct Report {
  std::string os;
  int build;
  // AppendJSON picks this member before any other form and appends its text unchanged, so the
  // string field must be escaped here.
  base::Result<std::string> MarshalJSON() const {
    std::string out = "{\"OS\":";
    detail::AppendJSONString(out, os);
    out += base::Sprintf(",\"Build\":%d}", build);
    return out;
  }
};

struct Broken {
  base::Result<std::string> MarshalJSON() const {
    return base::Unexpected(base::NewError("no encoding"));
  }
};

TEST(JSON, Records) {
  Capture c;
  Logf logf = c.logf();
  logf.JSON(12, "UserBugReportOS", Report{"windows <10>", 19045});
  ASSERT_EQ(c.formats.size(), 1u);
  // The explicit length 12 is needed because the format holds a NUL, where a plain C string would
  // end. Level 12 is logged as its last digit, 2.
  EXPECT_EQ(c.formats[0], std::string_view("[v\0JSON]%d%s", 12));
  EXPECT_EQ(c.lines[0], std::string("[v\0JSON]2", 9) +
                            R"({"UserBugReportOS":{"OS":"windows \u003c10\u003e","Build":19045}})");
  logf.JSON(3, "list", std::vector<std::string>{"a\"b", "\xff"});
  EXPECT_EQ(c.lines[1], std::string("[v\0JSON]3", 9) + R"({"list":["a\"b","\ufffd"]})");

  c.Take();
  // NaN has no JSON form, so the half-built record is discarded and an ordinary error line names
  // the type instead.
  logf.JSON(1, "bad", std::nan(""));
  EXPECT_THAT(c.Take(), ElementsAre("[unexpected]: failed to encode structured JSON log record of "
                                    "type \"bad\" / float64: json: unsupported value: NaN"));
}

TEST(JSON, AsJSONArgument) {
  // AsJSON keeps a pointer to its argument. The temporary Report lives until the end of the full
  // expression, which covers the Sprintf call; storing the result for later would leave it
  // dangling.
  EXPECT_EQ(base::Sprintf("%v", AsJSON(Report{"w", 1})), R"({"OS":"w","Build":1})");
  EXPECT_EQ(base::Sprintf("%v", AsJSON(std::optional<int>())), "null");
  // The anonymous namespace reads as each compiler spells it.
  EXPECT_EQ(base::Sprintf("%v", AsJSON(Broken{})),
            "%!JSON-ERROR:json: error calling MarshalJSON for type " +
                std::string(base::TypeName<Broken>()) + ": no encoding");
}

TEST(ArgWriter, RunsOnlyWhenFormatted) {
  Capture c;
  FakeClock clk;
  Logf logf = RateLimitedFnWithClock(c.logf(), base::Hour, 1, 10, clk.fn());
  int runs = 0;
  ArgWriter w{[&](BufWriter& bw) {
    runs++;
    bw.Write("peers=");
    bw.Printf("%d", 3);
    bw.WriteByte('!');
  }};
  logf("status: %v", w);
  logf("status: %v", w);  // dropped: never formatted
  // The burst of 1 also prints a limit line, but that line carries just the format text, so the
  // writer still runs once.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(c.lines[0], "status: peers=3!");

  // Text beyond the buffer's size goes through in order.
  std::string big(3000, 'x');
  // The pieces cross the 1024-byte buffer in two ways: 700-byte writes that overflow what is left,
  // and one 3000-byte write larger than the whole buffer. The function never calls Flush, so the
  // closing ">" also checks that the tail is written out.
  ArgWriter many{[&](BufWriter& bw) {
    bw.Write("<");
    for (int i = 0; i < 3; i++) bw.Write(big.substr(0, 700));
    bw.Write(big);
    bw.Write(">");
  }};
  EXPECT_EQ(base::Sprintf("[%s]", many), "[<" + std::string(2100 + 3000, 'x') + ">]");
}

TEST(Adapters, FuncWriterAndStdLogger) {
  Capture c;
  FuncWriter w(c.logf());
  // The text travels as the argument of "%s", so its "%d" stays literal, and the count returned is
  // the input's 12 bytes.
  auto n = w.Write("raw %d bytes");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 12u);
  // The line is formatted before it reaches the Logf, so the prefix wrapper sees "%s" rather than
  // "http: %s". A per-format limiter below a LineLogger would therefore count all its lines under
  // one key.
  StdLogger(WithPrefix(c.logf(), "ipnserver: ")).Printf("http: %s", "TLS handshake error");
  EXPECT_THAT(c.formats, ElementsAre("%s", "ipnserver: %s"));
  EXPECT_THAT(c.lines, ElementsAre("raw %d bytes", "ipnserver: http: TLS handshake error\n"));
}

}  // namespace
}  // namespace types::logger
