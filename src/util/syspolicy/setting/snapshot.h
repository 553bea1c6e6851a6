// Snapshot: an immutable set of policy settings with a content hash and a summary of the scope
// and source they hold for. Snapshots are shared as SnapshotPtr; a null SnapshotPtr behaves as an
// empty snapshot with an empty summary.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/syspolicy/setting/setting.h"

namespace util::syspolicy::setting {

// For which scope a set of settings holds and, when one source produced it, which source.
class Summary {
 public:
  Summary() = default;
  const std::optional<PolicyScope>& Scope() const { return scope_; }
  const std::optional<setting::Origin>& Origin() const { return origin_; }
  bool IsEmpty() const { return !scope_ && !origin_; }
  // "{Empty}", else the origin's text when set, else the scope's text.
  std::string String() const;
  void MarshalJSON(base::json::Writer& w) const;
  base::Error UnmarshalJSON(std::string_view raw);
  base::Error FromJSONValue(const base::json::Value& v);
  friend bool operator==(const Summary&, const Summary&) = default;

 private:
  friend void ApplySummaryOption(Summary&,
                                 const std::variant<PolicyScope, setting::Origin, Summary>&);
  std::optional<PolicyScope> scope_;
  std::optional<setting::Origin> origin_;
};

// Fills a summary: a scope sets the scope; an origin sets the origin and, when unset, the
// scope; a summary replaces the whole summary.
using SummaryOption = std::variant<PolicyScope, Origin, Summary>;
void ApplySummaryOption(Summary& s, const SummaryOption& opt);

class Snapshot;
using SnapshotPtr = std::shared_ptr<const Snapshot>;

class Snapshot {
 public:
  using Map = std::map<Key, RawItem>;

  // An empty snapshot with an empty summary (for decoding into).
  Snapshot() = default;

  int Len() const { return m_ ? int(m_->size()) : 0; }
  // The item of key, if present.
  std::optional<RawItem> GetSetting(const Key& key) const;
  // The item's value and error; ErrNotConfigured when key is absent.
  std::pair<RawValue, base::Error> GetErr(const Key& key) const;
  std::vector<Key> Keys() const;
  // The items (may be empty); shared and immutable.
  const Map& All() const;
  const setting::Summary& Summary() const { return summary_; }
  const util::deephash::Sum& Sig() const { return sig_; }

  // The text form (secret values redacted).
  std::string String() const;
  // The JSON shape {"Summary":..., "Settings":...}; secret values redacted.
  void MarshalJSON(base::json::Writer& w) const;
  // Replaces this snapshot with the decoded one and recomputes the hash.
  base::Error UnmarshalJSON(std::string_view raw);

 private:
  friend SnapshotPtr NewSnapshot(Map m, const std::vector<SummaryOption>& opts);
  friend SnapshotPtr MergeSnapshots(const SnapshotPtr& a, const SnapshotPtr& b);
  friend SnapshotPtr NewSnapshotShared(std::shared_ptr<const Map> m, util::deephash::Sum sig,
                                       setting::Summary s);
  std::shared_ptr<const Map> m_;  // null when empty
  util::deephash::Sum sig_;
  setting::Summary summary_;
};

// A snapshot of a copy of m, its summary built by applying opts in order.
SnapshotPtr NewSnapshot(Snapshot::Map m, const std::vector<SummaryOption>& opts = {});
// Decodes into *s; "s must not be nil" when s is null.
base::Error UnmarshalSnapshot(std::string_view raw, Snapshot* s);
// Same items: the same snapshot, or equal counts and (when not empty) equal content hashes.
bool EqualItems(const SnapshotPtr& a, const SnapshotPtr& b);
// EqualItems and equal summaries.
bool Equal(const SnapshotPtr& a, const SnapshotPtr& b);
// The text form of a possibly absent snapshot.
std::string SnapshotString(const SnapshotPtr& s);
// Merges two snapshots: the broader scope wins, else the second.
SnapshotPtr MergeSnapshots(const SnapshotPtr& a, const SnapshotPtr& b);

}  // namespace util::syspolicy::setting
