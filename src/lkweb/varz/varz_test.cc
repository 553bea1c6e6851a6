/*
 * Checks the exact text the writers produce, and the page as real tools read it. The WritePromVar
 * tests compare the output for one key and variable at a time, the AppendVars test covers
 * ordering, and the exporter tests feed RuntimeMetricsExporter from a fake reader or from this
 * process. The largest test publishes variables, serves Handler from a loopback HTTP server,
 * fetches the page with curl, runs promtool on it and looks up samples in the parsed text. It
 * needs both tools installed and fails, rather than skips, without them.
 */
#include "lkweb/varz/varz.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/net/net.h"
#include "lkweb/varz/promparse_test_util.h"
#include "metrics/metrics.h"
#include "util/clientmetric/clientmetric.h"

namespace lkweb::varz {
namespace {

using testing::HasSubstr;
using testing::Not;

struct PathLabel {
  std::string Path;
  LK_RECORD(PathLabel, LK_FIELD(Path));
};

std::string Write(std::string_view key, metrics::Var& v) {
  std::string out;
  WritePromVar(out, "", key, v);
  return out;
}

std::shared_ptr<metrics::Int> IntOf(int64_t n) {
  auto v = std::make_shared<metrics::Int>();
  v->Set(n);
  return v;
}

TEST(WritePromVar, Scalars) {
  metrics::Int i;
  i.Set(7);
  metrics::Float f;
  f.Set(0.5);
  metrics::Float big;
  big.Set(1000000);
  metrics::ShardedIntVar sh;
  sh.Add(4);
  // The key decides the type first and the variable's kind second: an Int without a prefix is a
  // counter, a Float a gauge. Only the first type prefix goes, so "gauge_counter_x" is a gauge
  // named counter_x. The last key is four non-ASCII bytes that are all dropped, and the empty name
  // becomes "_".
  struct {
    std::string key;
    metrics::Var* v;
    std::string want;
  } cases[] = {
      {"counter_requests", &i, "# TYPE requests counter\nrequests 7\n"},
      {"requests", &i, "# TYPE requests counter\nrequests 7\n"},
      {"temp", &f, "# TYPE temp gauge\ntemp 0.5\n"},
      {"gauge_counter_x", &i, "# TYPE counter_x gauge\ncounter_x 7\n"},
      {"big", &big, "# TYPE big gauge\nbig 1e+06\n"},
      {"shards", &sh, "# TYPE shards counter\nshards 4\n"},
      {"9lives", &i, "# TYPE _9lives counter\n_9lives 7\n"},
      {"a.b c", &i, "# TYPE a_b_c counter\na_b_c 7\n"},
      {"\xc3\xa9\xc3\xa9", &i, "# TYPE _ counter\n_ 7\n"},
  };
  for (auto& c : cases) EXPECT_EQ(Write(c.key, *c.v), c.want) << c.key;
}

TEST(WritePromVar, Maps) {
  metrics::Map m;
  m.Set("in", IntOf(5));
  m.Set("out", IntOf(7));
  EXPECT_EQ(Write("counter_labelmap_dir_bytes", m),
            "# TYPE bytes counter\nbytes{dir=\"in\"} 5\nbytes{dir=\"out\"} 7\n");
  // With no type in the key, the label "dir" is parsed but not used: the entry keys go into the
  // metric names and no type line is written.
  EXPECT_EQ(Write("labelmap_dir_bytes", m), "bytes_in 5\nbytes_out 7\n");

  // Entry keys become valid name characters; non-number entries are skipped with a comment.
  metrics::Map errs;
  errs.Set("a-b", IntOf(1));
  errs.Set("s",
           std::make_shared<metrics::Func>([] { return metrics::FuncValue(std::string("x")); }));
  EXPECT_EQ(Write("errs", errs),
            "errs_a_b 1\n# skipping \"errs\" map key \"s\" of type metrics.Func with unknown "
            "value type\n");
  metrics::Map weird;
  // The key is q, a quote, a backslash and a newline; in the label value the last three must each
  // come out as a two-character escape.
  weird.Set("q\"\\\n", IntOf(2));
  EXPECT_EQ(Write("counter_labelmap_k_w", weird), "# TYPE w counter\nw{k=\"q\\\"\\\\\\n\"} 2\n");

  metrics::LabelMap lm("why");
  lm.Add("b", 2);
  lm.Add("a", 1);
  EXPECT_EQ(
      Write("counter_patchify_miss", lm),
      "# TYPE patchify_miss counter\npatchify_miss{why=\"a\"} 1\npatchify_miss{why=\"b\"} 2\n");
  metrics::LabelMap nolabel("");
  nolabel.Add("x", 3);
  EXPECT_EQ(Write("m", nolabel), "m{label=\"x\"} 3\n");

  metrics::Set set;
  // Map:: is needed because within class Set the plain name Set means the class itself and hides
  // the inherited member function.
  set.Map::Set("counter_dropped_packets",
               std::make_shared<metrics::Func>([] { return metrics::FuncValue(int64_t(3)); }));
  EXPECT_EQ(Write("netstack", set),
            "# TYPE netstack_dropped_packets counter\nnetstack_dropped_packets 3\n");
}

TEST(WritePromVar, Functions) {
  metrics::Func five([] { return metrics::FuncValue(int64_t(5)); });
  EXPECT_EQ(Write("uptime", five), "uptime 5\n");
  EXPECT_EQ(Write("counter_uptime", five), "# TYPE uptime counter\nuptime 5\n");
  metrics::Func u64([] { return metrics::FuncValue(uint64_t(5)); });
  EXPECT_EQ(Write("counter_u", u64), "# skipping \"u\" returning unknown type uint64\n");
  EXPECT_EQ(Write("u", u64), "u 5\n");
  metrics::Func ver([] { return metrics::FuncValue(std::string("1.2 \"x\"")); });
  EXPECT_EQ(Write("rt_version", ver), "rt_version{version=\"1.2 \\\"x\\\"\"} 1\n");
  // Only the start is compared because the binary label holds the name of the test executable.
  EXPECT_THAT(Write("version", ver),
              testing::StartsWith("version{version=\"1.2 \\\"x\\\"\",binary=\""));
  metrics::Func list([] {
    return metrics::FuncValue(metrics::OpaqueValue{"[]string", "[\"a\"]"});
  });
  EXPECT_EQ(Write("cmdline", list),
            "# skipping \"cmdline\" of type metrics.Func returning []string with undeclared "
            "Prometheus type\n");
  // The same function that was just skipped with a comment leaves nothing at all under the key
  // "memstats".
  EXPECT_EQ(Write("memstats", list), "");
  metrics::Histogram h({1});
  EXPECT_THAT(Write("lat", h), HasSubstr("# skipping \"lat\" of type metrics.Histogram"));
  h.Observe(0.5);
  // 0.5 falls under the bound 1; buckets are cumulative, so the +Inf line repeats the 1 and equals
  // the count.
  EXPECT_EQ(Write("histogram_lat", h),
            "# TYPE lat histogram\nlat_bucket{le=\"1\"} 1\nlat_bucket{le=\"+Inf\"} 1\nlat_sum "
            "0.5\nlat_count 1\n");
}

// The variables are reported as c, b, a. Sorted by full key they would come as c, counter_a,
// gauge_b; without the prefixes the order is a, b, c.
TEST(AppendVars, SortsWithoutTypePrefix) {
  metrics::Int a, b, c;
  // Named strings, because AppendVars keeps views of the keys until it has written them: a literal
  // passed to f would make a temporary std::string that is gone before the sort.
  const std::string ka = "counter_a", kb = "gauge_b", kc = "c";
  std::string out;
  AppendVars(out, [&](const auto& f) {
    f(kc, c);
    f(kb, b);
    f(ka, a);
  });
  EXPECT_EQ(out, "# TYPE a counter\na 0\n# TYPE b gauge\nb 0\n# TYPE c counter\nc 0\n");
  out.clear();
  // An empty set writes nothing; this would also show entries left in a pooled sort list by the
  // call above.
  AppendVars(out, [](const auto&) {});
  EXPECT_EQ(out, "");
}

// A run time offering what the test sets, nothing else.
struct FakeRuntime {
  std::map<std::string, metrics::RuntimeValue> values;
  int reads = 0;
  RuntimeReader Reader() {
    // Captures this, so the FakeRuntime must outlive the exporter that uses the reader. Changes to
    // values show up at the next read, and reads counts calls, not statistics.
    return [this](std::span<metrics::RuntimeSample> s) {
      reads++;
      for (auto& x : s) {
        auto it = values.find(x.Name);
        x.Value =
            it == values.end() ? metrics::RuntimeValue(metrics::RuntimeUnsupported{}) : it->second;
      }
    };
  }
};

TEST(RuntimeExporter, HistogramLayouts) {
  FakeRuntime rt;
  constexpr double inf = INFINITY;
  // Eight buckets of one count each come out as five lines: the bounds 1e-9, 5e-7 and 3 get none,
  // and their counts move into the next line. So le="2.56e-07" has 2, le="1.1e-06" has 4 and +Inf
  // has all 8.
  rt.values["/sched/latencies:seconds"] = metrics::Float64Histogram{
      {1, 1, 1, 1, 1, 1, 1, 1}, {0, 1e-9, 2.56e-7, 5e-7, 1.1e-6, 1e-3, 1.5, 3, inf}};
  rt.values["/larkspire/sched/tasks-by-stack-size:bytes"] =
      metrics::Float64Histogram{{2, 3, 4}, {2048, 4096, 8192, inf}};
  // Here the expected label is the lower bound of each bucket, as fits whole cycles: counts 1, 2,
  // 3 and 4 add up to 1 at le="0", 3 at le="1", 6 at le="2" and 10 at +Inf.
  rt.values["/larkspire/sched/timers/zombies/func/lifetime:gc-cycles"] =
      metrics::Float64Histogram{{1, 2, 3, 4}, {0, 1, 2, 3, inf}};
  // A histogram statistic read as a scalar is dropped.
  rt.values["/sched/pauses/total/gc:seconds"] = uint64_t(5);
  RuntimeMetricsExporter e(rt.Reader());
  std::string out;
  e.AppendTo(out);
  EXPECT_EQ(out,
            "# TYPE rt_sched_latencies_seconds histogram\n"
            "rt_sched_latencies_seconds_bucket{le=\"2.56e-07\"} 2\n"
            "rt_sched_latencies_seconds_bucket{le=\"1.1e-06\"} 4\n"
            "rt_sched_latencies_seconds_bucket{le=\"0.001\"} 5\n"
            "rt_sched_latencies_seconds_bucket{le=\"1.5\"} 6\n"
            "rt_sched_latencies_seconds_bucket{le=\"+Inf\"} 8\n"
            "rt_sched_latencies_seconds_count 8\n"
            // Each line is labelled with the upper bound of what it counts.
            "# TYPE rt_larkspire_sched_tasks_by_stack_size_bytes histogram\n"
            "rt_larkspire_sched_tasks_by_stack_size_bytes_bucket{le=\"4096\"} 2\n"
            "rt_larkspire_sched_tasks_by_stack_size_bytes_bucket{le=\"8192\"} 5\n"
            "rt_larkspire_sched_tasks_by_stack_size_bytes_bucket{le=\"+Inf\"} 9\n"
            "rt_larkspire_sched_tasks_by_stack_size_bytes_count 9\n"
            "# TYPE rt_larkspire_sched_timers_zombies_func_lifetime_gc_cycles histogram\n"
            "rt_larkspire_sched_timers_zombies_func_lifetime_gc_cycles_bucket{le=\"0\"} 1\n"
            "rt_larkspire_sched_timers_zombies_func_lifetime_gc_cycles_bucket{le=\"1\"} 3\n"
            "rt_larkspire_sched_timers_zombies_func_lifetime_gc_cycles_bucket{le=\"2\"} 6\n"
            "rt_larkspire_sched_timers_zombies_func_lifetime_gc_cycles_bucket{le=\"+Inf\"} 10\n"
            "rt_larkspire_sched_timers_zombies_func_lifetime_gc_cycles_count 10\n");
  auto p = promtest::Parse(out);
  EXPECT_THAT(p.errors, testing::IsEmpty());
}

TEST(RuntimeExporter, MemstatsAndRereads) {
  FakeRuntime rt;
  rt.values["/memory/classes/heap/objects:bytes"] = uint64_t(100);
  rt.values["/gc/heap/allocs:bytes"] = uint64_t(200);
  rt.values["/memory/classes/total:bytes"] = uint64_t(300);
  rt.values["/gc/heap/allocs:objects"] = uint64_t(10);
  rt.values["/gc/heap/frees:objects"] = uint64_t(4);  // no tiny allocs: no mallocs, no frees
  rt.values["/gc/cycles/total:gc-cycles"] = uint64_t(2);
  // The expected fraction takes idle marking out of the collector's time: (3 - 1) / 8 = 0.25. The
  // idle value has no line of its own in the expected text.
  rt.values["/cpu/classes/gc/mark/idle:cpu-seconds"] = 1.0;
  rt.values["/cpu/classes/gc/total:cpu-seconds"] = 3.0;
  rt.values["/cpu/classes/total:cpu-seconds"] = 8.0;
  rt.values["/sched/threads/total:threads"] = uint64_t(6);
  RuntimeMetricsExporter e(rt.Reader());
  std::string out;
  e.AppendTo(out);
  EXPECT_EQ(
      out,
      "# HELP memstats_heap_alloc current bytes of allocated heap objects (up/down smoothly)\n"
      "# TYPE memstats_heap_alloc gauge\nmemstats_heap_alloc 100\n"
      "# HELP memstats_total_alloc cumulative bytes allocated for heap objects\n"
      "# TYPE memstats_total_alloc counter\nmemstats_total_alloc 200\n"
      "# HELP memstats_sys total bytes of memory obtained from the OS\n"
      "# TYPE memstats_sys gauge\nmemstats_sys 300\n"
      "# HELP memstats_num_gc number of completed GC cycles\n"
      "# TYPE memstats_num_gc counter\nmemstats_num_gc 2\n"
      "# HELP memstats_gc_cpu_fraction fraction of CPU time used by GC\n"
      "# TYPE memstats_gc_cpu_fraction gauge\nmemstats_gc_cpu_fraction 0.25\n"
      "# TYPE rt_cpu_classes_gc_total_cpu_seconds_total counter\n"
      "rt_cpu_classes_gc_total_cpu_seconds_total 3\n"
      "# TYPE rt_cpu_classes_total_cpu_seconds_total counter\n"
      "rt_cpu_classes_total_cpu_seconds_total 8\n"
      "# TYPE rt_sched_threads_total_threads gauge\nrt_sched_threads_total_threads 6\n");
  // One scrape reads all its statistics in a single call, so the values on a page belong together.
  EXPECT_EQ(rt.reads, 1);
  rt.values["/sched/threads/total:threads"] = uint64_t(9);
  // A zero total must give a fraction of 0, not a division by zero that would print NaN or
  // infinity.
  rt.values["/cpu/classes/total:cpu-seconds"] = 0.0;
  rt.values["/gc/heap/live:bytes"] = uint64_t(1);  // not offered at the first read: stays out
  out.clear();
  e.AppendTo(out);
  EXPECT_EQ(rt.reads, 2);
  EXPECT_THAT(out, HasSubstr("rt_sched_threads_total_threads 9\n"));
  EXPECT_THAT(out, HasSubstr("memstats_gc_cpu_fraction 0\n"));
  EXPECT_THAT(out, Not(HasSubstr("live")));
}

TEST(RuntimeExporter, ThisProcessReportsOnlyWhatExists) {
  RuntimeMetricsExporter e;
  std::string out;
  e.AppendTo(out);
  auto p = promtest::Parse(out);
  EXPECT_THAT(p.errors, testing::IsEmpty());
  EXPECT_GE(p.Value("rt_sched_threads_total_threads"), 1);
  EXPECT_GT(p.Value("memstats_sys"), 0);  // resident bytes
  EXPECT_GE(p.Value("rt_cpu_classes_total_cpu_seconds_total"), 0);
  EXPECT_FALSE(std::isnan(p.Value("memstats_heap_alloc")));
  // No collector, no scheduler statistics: nothing is invented for them.
  for (const char* absent :
       {"num_gc", "gc_cpu_fraction", "mallocs", "latencies", "live", "mutex", "larkspire"}) {
    EXPECT_THAT(out, Not(HasSubstr(absent)));
  }
}

// Runs cmd through popen and returns its exit code with stdout and stderr joined. The code is -1
// when the pipe can't be opened or the command doesn't exit normally. Reading to the end before
// pclose matters: a child with much output could otherwise block on a full pipe or be cut off.
std::pair<int, std::string> Shell(const std::string& cmd) {
  FILE* f = popen(("timeout 60 " + cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, ""};
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  int rc = pclose(f);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

// The whole debug metrics page over HTTP, fetched with curl, checked by promtool and read back
// sample by sample.
TEST(DebugMetrics, PromtoolAndParserReadEverySample) {
  // "command" is a shell builtin, while timeout starts programs, so the check needs an sh of its
  // own.
  ASSERT_EQ(Shell("sh -c 'command -v promtool && command -v curl'").first, 0)
      << "promtool (Debian: prometheus) and curl are needed";
  metrics::Publish("netstack", [] {
    auto* s = new metrics::Set;
    s->Map::Set("counter_dropped_packets",
                std::make_shared<metrics::Func>([] { return metrics::FuncValue(int64_t(3)); }));
    s->Map::Set("gauge_open",
                std::make_shared<metrics::Func>([] { return metrics::FuncValue(2.5); }));
    return s;
  }());
  metrics::LabelMap* miss = metrics::NewLabelMap("counter_patchify_miss", "why");
  miss->Add("peer \"x\"\nnew", 4);
  // A lone 0xff byte isn't valid UTF-8; it must arrive as the replacement character U+FFFD, bytes
  // EF BF BD, which the lookup below uses.
  miss->Add("\xff", 1);
  metrics::Map* errs = metrics::NewMap("labelmap_errs");
  errs->Add("a-b", 6);
  auto* by_path = new metrics::MultiLabelMap<PathLabel>("counter", "Bytes \\ by path\nper peer");
  by_path->Add({"varu"}, 11);
  by_path->Add({"direct_ipv4"}, 12);
  metrics::Publish("bytes_total", by_path);
  util::clientmetric::NewCounter("magicsock_send_udp")->Add(42);
  util::clientmetric::NewGauge("magicsock_peers")->Set(-3);

  base::http::ServeMux mux;
  mux.HandleFunc("/debug/metrics", [](base::http::ResponseWriter& w, base::http::Request& r) {
    Handler(w, r);
    // The client metrics have a writer of their own and follow on the same page, so both texts
    // have to parse as one.
    util::clientmetric::WritePrometheusExpositionFormat(w);
  });
  base::http::Server srv;
  srv.Handler = std::ref(mux);
  // Port 0 lets the system pick a free port; the real address is read back for curl.
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->LocalAddr().String();
  std::thread serving([&] { srv.Serve(**l); });

  std::string file = testing::TempDir() + "/debug_metrics.txt";
  auto [rc, out] =
      Shell("curl -sS -D " + file + ".hdr -o " + file + " http://" + addr + "/debug/metrics");
  // The serving thread is joined before the next ASSERT: a failed ASSERT returns from the test,
  // and destroying a joinable std::thread ends the whole process.
  srv.Close();
  serving.join();
  ASSERT_EQ(rc, 0) << out;
  std::ifstream hdr(file + ".hdr");
  std::string headers((std::istreambuf_iterator<char>(hdr)), {});
  EXPECT_THAT(headers, HasSubstr("text/plain;version=0.0.4;charset=utf-8"));

  // promtool exits 1 on a parse error, 3 on lint findings only (help texts, _total suffixes,
  // which the fixed names keep).
  auto [prc, pout] = Shell("promtool check metrics < " + file);
  EXPECT_TRUE(prc == 0 || prc == 3) << pout;
  EXPECT_THAT(pout, Not(HasSubstr("error"))) << pout;

  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto p = promtest::Parse(text);
  EXPECT_THAT(p.errors, testing::IsEmpty()) << text;
  EXPECT_EQ(p.Value("netstack_dropped_packets"), 3);
  EXPECT_EQ(p.Value("netstack_open"), 2.5);
  EXPECT_EQ(p.types["netstack_open"], "gauge");
  EXPECT_EQ(p.Value("patchify_miss", {{"why", "peer \"x\"\nnew"}}), 4);
  EXPECT_EQ(p.Value("patchify_miss", {{"why", "\xEF\xBF\xBD"}}), 1);
  EXPECT_EQ(p.Value("errs_a_b"), 6);
  EXPECT_EQ(p.Value("bytes_total", {{"path", "varu"}}), 11);
  EXPECT_EQ(p.Value("bytes_total", {{"path", "direct_ipv4"}}), 12);
  EXPECT_EQ(p.Value("magicsock_send_udp"), 42);
  EXPECT_EQ(p.Value("magicsock_peers"), -3);
  EXPECT_EQ(p.types["uptime_sec"], "counter");
  EXPECT_GE(p.Value("tasks"), 1);
  EXPECT_GT(p.Value("process_start_unix_time"), 1.6e9);
  EXPECT_GE(p.Value("rt_sched_threads_total_threads"), 1);
  bool version = false;
  for (const auto& s : p.samples) {
    if (s.name == "version") version = s.labels.contains("binary") && s.value == 1;
  }
  EXPECT_TRUE(version);
  EXPECT_THAT(text, HasSubstr("# skipping \"cmdline\""));
  // Every line is a comment or a sample the parser read back.
  size_t lines = 0, comments = 0;
  for (char c : text) lines += c == '\n';
  for (size_t pos = 0; pos < text.size(); pos = text.find('\n', pos) + 1)
    comments += text[pos] == '#';
  EXPECT_EQ(p.samples.size(), lines - comments);
}

// The published counter_uptime_sec divides by one second, which loses nothing as long as this
// holds.
TEST(Uptime, RoundsToSeconds) { EXPECT_EQ(Uptime() % base::Second, base::Duration(0)); }

}  // namespace
}  // namespace lkweb::varz
