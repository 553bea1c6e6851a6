/*
 * Keeps a process-wide registry of named metrics and counts into sharded storage. Publishing
 * happens under the registry lock and gives a stored metric one column of a block; from then on
 * Add touches just the calling thread's row, without a lock, and Value sums the column over the
 * rows. A callback metric has no column and computes its value when read. Metrics hands out a
 * name-sorted snapshot, which the Prometheus writers walk, and AggregateCounter joins the same
 * path as a callback metric.
 */
#include "util/clientmetric/clientmetric.h"

#include <algorithm>
#include <bit>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "base/format.h"

namespace util::clientmetric {
namespace {

constexpr size_t kBlockSlots = 256;

// The number of shards: a power of two at least the processor count, at most 64.
size_t ShardCount() {
  // hardware_concurrency may return 0, hence the floor of 1. A power of two lets MyShard use a
  // mask: 6 processors give 8 shards, 100 give 64.
  static const size_t n = [] {
    size_t cpus = std::max<size_t>(1, std::thread::hardware_concurrency());
    return std::min<size_t>(64, std::bit_ceil(cpus));
  }();
  return n;
}

// This thread's shard. Threads take shards round robin, so up to ShardCount threads never
// share one.
size_t MyShard() {
  static std::atomic<size_t> next{0};
  // With 8 shards, the ninth thread draws 8, and 8 & 7 puts it back on shard 0.
  thread_local size_t shard = next.fetch_add(1, std::memory_order_relaxed) & (ShardCount() - 1);
  return shard;
}

// One block: ShardCount() rows of 256 slots; a metric owns column i of every row. Rows are
// 2 KiB apart and cache-line aligned.
std::atomic<int64_t>* NewBlock() {
  size_t n = ShardCount() * kBlockSlots;
  auto* p = static_cast<std::atomic<int64_t>*>(
      ::operator new(n * sizeof(std::atomic<int64_t>), std::align_val_t(64)));
  for (size_t i = 0; i < n; i++) new (&p[i]) std::atomic<int64_t>(0);
  return p;
}

struct Registry {
  base::Mutex mu;  // guards all below
  std::map<std::string, Metric*, std::less<>> metrics;
  std::atomic<int64_t>* block = nullptr;  // the current block
  // Starts out full, so the first stored metric allocates the first block.
  size_t used = kBlockSlots;              // slots given from block
  std::shared_ptr<const std::vector<Metric*>> sorted;
  bool stale = true;
};

// Built on first use and never deleted, so static initializers can publish and code running at
// exit can still read metrics.
Registry& Reg() {
  static Registry* r = new Registry;
  return *r;
}

// Returns the index of the first illegal byte, -1 for an empty name, or -2 for a legal one.
int IllegalIndex(std::string_view name) {
  if (name.empty()) return -1;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return int(i);
  }
  return -2;
}

}  // namespace

struct RegistryAccess {
  static void PublishLocked(Registry& r, Metric* m) {
    if (m->name_.empty()) base::Fatal("unnamed Metric");
    if (!r.metrics.emplace(m->name_, m).second) base::Fatal("duplicate metric " + m->name_);
    r.stale = true;
    // A callback metric needs just the name entry; v_ stays null and no slot is used up.
    if (m->f_) return;
    // A full block is left in place, not freed or grown, because published metrics still point
    // into it. The 257th stored metric opens the second block.
    if (r.used == kBlockSlots) {
      r.block = NewBlock();
      r.used = 0;
    }
    m->v_ = &r.block[r.used++];
  }
  static void Publish(Metric* m) {
    Registry& r = Reg();
    std::lock_guard lk(r.mu);
    PublishLocked(r, m);
  }
  static Metric* GetOrNew(std::string_view name, clientmetric::Type typ) {
    Registry& r = Reg();
    std::lock_guard lk(r.mu);
    auto it = r.metrics.find(name);
    // An existing metric is returned whatever its type; typ counts only on creation. Lookup and
    // creation share one lock hold, or two callers could both miss the name and the second would
    // die on the duplicate.
    if (it != r.metrics.end()) return it->second;
    auto* m = new Metric(std::string(name), typ);
    PublishLocked(r, m);
    return m;
  }
};

int64_t Metric::Value() const {
  if (f_) return f_();
  if (v_ == nullptr) return 0;
  int64_t sum = 0;
  for (size_t s = 0, n = ShardCount(); s < n; s++) {
    // Rows are read one after another, so a sum taken while other threads add need not match any
    // single instant.
    sum += v_[s * kBlockSlots].load(std::memory_order_relaxed);
  }
  return sum;
}

void Metric::Add(int64_t delta) {
  if (f_) base::Fatal("Add() called on metric with value function");
  if (v_ == nullptr) return;  // not published yet: nowhere to count
  v_[MyShard() * kBlockSlots].fetch_add(delta, std::memory_order_relaxed);
}

void Metric::Set(int64_t v) {
  if (f_) base::Fatal("Set() called on metric with value function");
  // As in Add, a value given before Publish is dropped.
  if (v_ == nullptr) return;
  // Adds that land in other shards after this point count on top of v, as they would after a
  // store to a single slot.
  for (size_t s = 1, n = ShardCount(); s < n; s++) {
    v_[s * kBlockSlots].store(0, std::memory_order_relaxed);
  }
  v_[0].store(v, std::memory_order_relaxed);
}

void Metric::Publish() { RegistryAccess::Publish(this); }

base::Error ValidateName(std::string_view name) {
  int idx = IllegalIndex(name);
  if (idx == -2) return nullptr;
  return base::Errorf("illegal metric name %q (index %v)", name, idx);
}

Metric* NewUnpublished(std::string_view name, clientmetric::Type typ) {
  if (base::Error err = ValidateName(name)) base::Fatal(err.String());
  return new Metric(std::string(name), typ);
}

Metric* NewCounter(std::string_view name) {
  Metric* m = NewUnpublished(name, Type::Counter);
  m->Publish();
  return m;
}

Metric* NewGauge(std::string_view name) {
  Metric* m = NewUnpublished(name, Type::Gauge);
  m->Publish();
  return m;
}

Metric* NewCounterFunc(std::string_view name, std::function<int64_t()> f) {
  Metric* m = NewUnpublished(name, Type::Counter);
  // Must come before Publish, which looks at f_ to decide whether the metric gets a slot.
  m->f_ = std::move(f);
  m->Publish();
  return m;
}

base::Result<Metric*> GetOrNew(std::string_view name, clientmetric::Type typ) {
  if (base::Error err = ValidateName(name)) return base::Unexpected(err);
  return RegistryAccess::GetOrNew(name, typ);
}

std::shared_ptr<const std::vector<Metric*>> Metrics() {
  Registry& r = Reg();
  std::lock_guard lk(r.mu);
  if (r.stale || !r.sorted) {
    r.stale = false;
    auto v = std::make_shared<std::vector<Metric*>>();
    v->reserve(r.metrics.size());
    for (const auto& [name, m] : r.metrics) v->push_back(m);  // the map is in name order
    r.sorted = std::move(v);
  }
  return r.sorted;
}

bool HasPublished(std::string_view name) {
  Registry& r = Reg();
  std::lock_guard lk(r.mu);
  return r.metrics.contains(name);
}

void WritePrometheusExpositionFormat(std::string& out) {
  auto list = Metrics();
  // The registry lock is already released here, so a callback run by Value may itself use the
  // registry.
  for (const Metric* m : *list) {
    out += "# TYPE ";
    out += m->Name();
    out += m->Type() == Type::Gauge ? " gauge\n" : " counter\n";
    out += m->Name();
    out += ' ';
    out += std::to_string(m->Value());
    out += '\n';
  }
}

void WritePrometheusExpositionFormat(base::io::Writer& w) {
  std::string out;
  WritePrometheusExpositionFormat(out);
  (void)w.WriteString(out);
}

void AggregateCounter::Register(metrics::Int* v) {
  std::lock_guard lk(mu_);
  // Tested before Set, since zeroing a current member again would wipe what it has counted.
  if (counters_.contains(v)) return;
  v->Set(0);
  counters_.insert(v);
}

void AggregateCounter::Register(const std::atomic<int64_t>* v) {
  std::lock_guard lk(mu_);
  atomics_.insert(v);
}

void AggregateCounter::Unregister(metrics::Int* v) {
  std::lock_guard lk(mu_);
  counters_.erase(v);
}

void AggregateCounter::Unregister(const std::atomic<int64_t>* v) {
  std::lock_guard lk(mu_);
  atomics_.erase(v);
}

void AggregateCounter::UnregisterAll() {
  std::lock_guard lk(mu_);
  counters_.clear();
  atomics_.clear();
}

int64_t AggregateCounter::Value() const {
  std::shared_lock lk(mu_);
  int64_t sum = 0;
  for (const metrics::Int* v : counters_) sum += v->Value();
  for (const std::atomic<int64_t>* v : atomics_) sum += v->load(std::memory_order_relaxed);
  return sum;
}

AggregateCounter* NewAggregateCounter(std::string_view name) {
  auto* a = new AggregateCounter;
  // The published callback keeps this raw pointer for good, so the aggregate must never be
  // deleted.
  NewCounterFunc(name, [a] { return a->Value(); });
  return a;
}

}  // namespace util::clientmetric
