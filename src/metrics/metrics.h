// Metric containers that carry labels: MultiLabelMap (series keyed by a label record),
// LabelMap (one label), Set (a group published under one name) and Histogram, with the rule that
// renders a label record as Prometheus label text and the escaping of exposition text.
//
//   struct PathLabel {
//     std::string Path;
//     LK_RECORD(PathLabel, LK_FIELD(Path));
//   };
//   metrics::MultiLabelMap<PathLabel> sent("counter", "Packets sent by path");
//   sent.Add({"direct_ipv4"}, 1);
//
// A label record declares its fields with LK_RECORD; each field is one label, in declaration
// order, named by the field's tag key ("transport_in") or else the field name in lower case.
// Fields are bool, integers, enums or strings; any other kind does not compile.
#pragma once

#include <algorithm>
#include <cctype>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/reflect.h"
#include "metrics/vars.h"
#include "syncs/syncs.h"

namespace metrics {

// Appends s as a quoted Prometheus label value: backslash, double quote and line feed are
// escaped as \\, \" and \n; each byte of invalid UTF-8 becomes U+FFFD; the rest is verbatim.
void AppendLabelValue(std::string& out, std::string_view s);
// Appends s as a Prometheus help text: backslash and line feed escaped, invalid UTF-8 replaced.
void AppendHelp(std::string& out, std::string_view s);
// Appends the "# HELP name text\n" line.
void AppendHelpLine(std::string& out, std::string_view name, std::string_view help);
// Appends the "# TYPE name type\n" line.
void AppendTypeLine(std::string& out, std::string_view name, std::string_view type);

namespace detail {
template <class T>
concept LabelString = std::convertible_to<const T&, std::string_view>;

template <class T>
void AppendLabelField(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "\"true\"" : "\"false\"";
  } else if constexpr (std::is_enum_v<T>) {
    AppendLabelField(out, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    out += '"';
    out += std::to_string(v);
    out += '"';
  } else if constexpr (LabelString<T>) {
    AppendLabelValue(out, std::string_view(v));
  } else {
    static_assert(sizeof(T) == 0, "MultiLabelMap key field has unsupported type");
  }
}

template <class F>
void AppendLabelName(std::string& out, const F& fd) {
  if (fd.key != fd.name) {
    out += fd.key;
    return;
  }
  for (char c : fd.name) out += char(std::tolower(static_cast<unsigned char>(c)));
}

// Hashes a label record field by field.
template <class K>
struct KeyHash {
  size_t operator()(const K& k) const {
    size_t h = 0;
    base::reflect::ForEachField(k, [&](const auto&, const auto& v) {
      using T = std::remove_cvref_t<decltype(v)>;
      size_t x;
      if constexpr (std::is_enum_v<T>) {
        x = std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(v));
      } else if constexpr (LabelString<T> && !std::is_arithmetic_v<T>) {
        x = std::hash<std::string_view>{}(std::string_view(v));
      } else {
        x = std::hash<T>{}(v);
      }
      h ^= x + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    });
    return h;
  }
};
template <class K>
struct KeyEq {
  bool operator()(const K& a, const K& b) const { return base::reflect::Equal(a, b); }
};
}  // namespace detail

// Renders a label record as label text: {name="value",...}; a record without fields gives {}.
template <class K>
requires base::reflect::IsRecord<K> std::string LabelString(const K& k) {
  std::string out = "{";
  bool first = true;
  base::reflect::ForEachField(k, [&](const auto& fd, const auto& v) {
    if (!first) out += ',';
    first = false;
    detail::AppendLabelName(out, fd);
    out += '=';
    detail::AppendLabelField(out, v);
  });
  out += '}';
  return out;
}

// Appends a sample value: integers in decimal, floats in the shortest float form, other
// variables as their text form.
void AppendVarValue(std::string& out, const Var& v);

// One metric whose series are keyed by a label record K. Safe for concurrent use.
template <class K>
class MultiLabelMap final : public Var, public PrometheusWriter {
 public:
  // type: the Prometheus type word ("counter", "gauge") or empty; help: the help text or empty.
  explicit MultiLabelMap(std::string type = "", std::string help = "")
      : Var(VarKind::kOther), Type(std::move(type)), Help(std::move(help)) {}

  const std::string Type;
  const std::string Help;

  // The variable under key, or null.
  std::shared_ptr<Var> Get(const K& key) const;
  // Stores v under key, replacing any earlier variable; the series keeps its position.
  void Set(const K& key, std::shared_ptr<Var> v);
  // Adds delta to the integer under key, creating it at 0 first; a key holding another kind of
  // variable is left unchanged.
  void Add(const K& key, int64_t delta);
  // Appends the help line, the type line and one sample per series in label-text order.
  void WritePrometheus(std::string& out, std::string_view name) const override;
  // Always "\"MultiLabelMap\"".
  std::string String() const override { return "\"MultiLabelMap\""; }

 private:
  struct Entry {
    K key;
    std::string labels;
    std::shared_ptr<Var> val;
  };
  // Inserts key into sorted_ and m_; with replace false an existing series of the same label
  // text keeps its variable. Returns the variable now stored for key.
  std::shared_ptr<Var> AddKeyLocked(const K& key, std::shared_ptr<Var> v, bool replace);
  std::shared_ptr<Var> GetOrFill(const K& key);

  mutable std::shared_mutex mu_;  // guards m_ and sorted_
  std::unordered_map<K, std::shared_ptr<Var>, detail::KeyHash<K>, detail::KeyEq<K>> m_;
  std::vector<Entry> sorted_;  // by ascending labels
};

// A map with a single label, published by name. Its values are integer variables.
class LabelMap final : public Map {
 public:
  explicit LabelMap(std::string label) : Map(VarKind::kLabelMap), Label(std::move(label)) {}
  const std::string Label;
};

// Makes a LabelMap with the label and publishes it under name.
LabelMap* NewLabelMap(std::string_view name, std::string label);

// A group of variables published under one name; its members are written with the name as a
// prefix.
class Set final : public Map {
 public:
  Set() : Map(VarKind::kSet) {}
};

// A published sharded counter.
class ShardedIntVar final : public Var {
 public:
  ShardedIntVar() : Var(VarKind::kShardedInt) {}
  void Add(int64_t delta) { v_.Add(delta); }
  int64_t Value() const { return v_.Value(); }
  std::string String() const override { return std::to_string(Value()); }

 private:
  syncs::ShardedInt v_;
};

// A bucketed distribution with its own Prometheus writer.
class Histogram final : public Var {
 public:
  // bounds: the ascending upper bounds of the buckets.
  explicit Histogram(std::vector<double> bounds);
  // Counts v in the first bucket whose bound is at least v (in none when above all bounds).
  void Observe(double v);
  // Appends the type line, one cumulative line per bucket, the +Inf line, _sum and _count.
  void PromExport(std::string& out, std::string_view name) const;
  std::string String() const override;

 private:
  std::vector<double> buckets_;
  std::vector<std::string> bucketStrings_;
  std::vector<std::unique_ptr<Int>> bucketVars_;
  Float sum_;
  Int count_;
};

// ---------------------------------------------------------------------------------------------
// Implementation.

template <class K>
std::shared_ptr<Var> MultiLabelMap<K>::Get(const K& key) const {
  std::shared_lock lk(mu_);
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : it->second;
}

template <class K>
std::shared_ptr<Var> MultiLabelMap<K>::AddKeyLocked(const K& key, std::shared_ptr<Var> v,
                                                    bool replace) {
  std::string labels = LabelString(key);
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), labels,
                             [](const Entry& e, const std::string& l) { return e.labels < l; });
  if (it != sorted_.end() && it->labels == labels) {
    // The same key, or (with invalid UTF-8 folded to U+FFFD) another key of the same text: one
    // series, so the exposition never repeats a label set.
    if (replace || detail::KeyEq<K>{}(it->key, key)) {
      it->val = v;
    } else {
      v = it->val;
    }
  } else {
    sorted_.insert(it, Entry{key, std::move(labels), v});
  }
  m_[key] = v;
  return v;
}

template <class K>
void MultiLabelMap<K>::Set(const K& key, std::shared_ptr<Var> v) {
  std::unique_lock lk(mu_);
  AddKeyLocked(key, std::move(v), true);
}

template <class K>
std::shared_ptr<Var> MultiLabelMap<K>::GetOrFill(const K& key) {
  {
    std::shared_lock lk(mu_);
    auto it = m_.find(key);
    if (it != m_.end()) return it->second;
  }
  std::unique_lock lk(mu_);
  auto it = m_.find(key);
  if (it != m_.end()) return it->second;
  return AddKeyLocked(key, std::make_shared<Int>(), false);
}

template <class K>
void MultiLabelMap<K>::Add(const K& key, int64_t delta) {
  std::shared_ptr<Var> v = GetOrFill(key);
  if (v->Kind() == VarKind::kInt) static_cast<Int&>(*v).Add(delta);
}

template <class K>
void MultiLabelMap<K>::WritePrometheus(std::string& out, std::string_view name) const {
  if (!Type.empty()) AppendTypeLine(out, name, Type);
  if (!Help.empty()) AppendHelpLine(out, name, Help);
  std::shared_lock lk(mu_);
  for (const Entry& e : sorted_) {
    out += name;
    out += e.labels;
    out += ' ';
    AppendVarValue(out, *e.val);
    out += '\n';
  }
}

}  // namespace metrics
