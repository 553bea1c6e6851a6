// Published variables: named integer, float, function and map variables, each with a JSON text
// form, and the process-wide registry that holds them by name.
//
//   static metrics::Int* sent = metrics::NewInt("counter_sent_packets");
//   sent->Add(1);
//
// Variables are never removed from the registry; a published variable must live for the rest of
// the process.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

namespace metrics {

// The kind of a variable, fixed at construction, so that writers dispatch without casts.
enum class VarKind : uint8_t {
  kInt,
  kFloat,
  kFunc,
  kMap,
  kLabelMap,
  kSet,
  kShardedInt,
  kHistogram,
  kOther
};

// A published variable: anything with a JSON text form.
class Var {
 public:
  explicit Var(VarKind kind) : kind_(kind) {}
  virtual ~Var() = default;
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;

  // The JSON text of the value.
  virtual std::string String() const = 0;
  VarKind Kind() const { return kind_; }

 private:
  VarKind kind_;
};

// A value published with its own Prometheus text (label maps, gauges).
class PrometheusWriter {
 public:
  virtual ~PrometheusWriter() = default;
  // Appends the value's Prometheus text under the metric name to out.
  virtual void WritePrometheus(std::string& out, std::string_view name) const = 0;
};

// A signed 64-bit integer with atomic operations.
class Int final : public Var {
 public:
  Int() : Var(VarKind::kInt) {}
  void Add(int64_t delta) { v_.fetch_add(delta, std::memory_order_relaxed); }
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }
  std::string String() const override { return std::to_string(Value()); }

 private:
  std::atomic<int64_t> v_{0};
};

// An IEEE double held as 64 bits with atomic operations.
class Float final : public Var {
 public:
  Float() : Var(VarKind::kFloat) {}
  void Set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }
  void Add(double delta);
  double Value() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }
  std::string String() const override;

 private:
  std::atomic<uint64_t> bits_{0};
};

// A function result of a kind the writers cannot read as a number or text: its type name and
// its JSON text.
struct OpaqueValue {
  std::string type_name;
  std::string json;
};

// The result of a function variable. The alternatives keep the C++ width, because the
// Prometheus writer accepts some widths and skips others.
using FuncValue =
    std::variant<int, int64_t, uint32_t, uint64_t, float, double, std::string, OpaqueValue>;

// The type name of a function result's kind ("int64", "uint64", "float64", "string", ...).
std::string FuncValueTypeName(const FuncValue& v);
// The JSON text of a function result.
std::string FuncValueJSON(const FuncValue& v);

// A variable whose value is computed by a callback at every read.
class Func final : public Var {
 public:
  explicit Func(std::function<FuncValue()> f) : Var(VarKind::kFunc), f_(std::move(f)) {}
  FuncValue Value() const { return f_(); }
  std::string String() const override { return FuncValueJSON(Value()); }

 private:
  std::function<FuncValue()> f_;
};

// String keys to variables, visited in ascending byte order of the keys. Safe for concurrent use.
class Map : public Var {
 public:
  Map() : Var(VarKind::kMap) {}
  // The variable under key, or null.
  std::shared_ptr<Var> Get(std::string_view key) const;
  // Stores v under key, replacing any earlier variable.
  void Set(std::string_view key, std::shared_ptr<Var> v);
  // Adds delta to the integer under key, creating it at 0 when missing. Returns false (and
  // changes nothing) when key holds a variable of another kind.
  bool Add(std::string_view key, int64_t delta);
  // Adds delta to the float under key, creating it at 0 when missing; false as for Add.
  bool AddFloat(std::string_view key, double delta);
  // Calls f(key, var) for each entry in key order, under the map's read lock; f must not use
  // this map.
  void Do(const std::function<void(const std::string&, Var&)>& f) const;
  // {"a": 1, "b": 2}
  std::string String() const override;

 protected:
  explicit Map(VarKind kind) : Var(kind) {}

 private:
  mutable std::shared_mutex mu_;  // guards m_
  std::map<std::string, std::shared_ptr<Var>, std::less<>> m_;
};

// The shortest decimal that reads back as the same double: plain when the decimal exponent lies
// in [-4, 5], else exponent notation with at least two exponent digits (1e+06, 1e-05); an
// integral value has no decimal point; +Inf, -Inf and NaN for the special values.
std::string FloatString(double v);
void AppendFloat(std::string& out, double v);

// The process-wide registry. Publishing a name twice is a programming error (Fatal).
void Publish(std::string_view name, Var* v);
// The variable published under name, or null.
Var* Get(std::string_view name);
// Calls f(name, var) for each published variable in ascending byte order of the names. The
// registry itself publishes "cmdline" and "memstats".
void Do(const std::function<void(const std::string&, Var&)>& f);

// Makes and publishes a variable that lives for the rest of the process.
Int* NewInt(std::string_view name);
Float* NewFloat(std::string_view name);
Map* NewMap(std::string_view name);

}  // namespace metrics
