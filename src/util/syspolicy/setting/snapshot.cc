/*
 * Builds, compares, merges, prints and decodes immutable sets of policy settings. NewSnapshot
 * hashes the map once and freezes it behind a shared pointer, so comparisons use the stored hash
 * and a merge with an empty side can share the map. Summaries are built by applying options in
 * order through ApplySummaryOption. Decoding builds complete new objects before assigning them, so
 * a failure leaves the target as it was. An empty map is stored as null, which the accessors hide.
 */
#include "util/syspolicy/setting/snapshot.h"

#include <algorithm>

#include "base/format.h"

namespace util::syspolicy::setting {

namespace {
const Snapshot::Map& EmptyMap() {
  // Never freed, so the reference handed out by All stays valid even while static objects are
  // being destroyed.
  static const auto* m = new Snapshot::Map();
  return *m;
}
util::deephash::Sum HashMap(const Snapshot::Map& m) { return util::deephash::Hash(&m); }
}  // namespace

// ---- Summary --------------------------------------------------------------------------------

void ApplySummaryOption(Summary& s, const SummaryOption& opt) {
  if (auto* sc = std::get_if<PolicyScope>(&opt)) {
    s.scope_ = *sc;
  } else if (auto* o = std::get_if<Origin>(&opt)) {
    s.origin_ = *o;
    // A scope given earlier is kept: a User scope followed by an origin for Device ends with scope
    // User and the Device origin. In the other order the scope option overwrites the one taken
    // from the origin, with the same result.
    if (!s.scope_) s.scope_ = o->Scope();
  } else {
    s = std::get<Summary>(opt);
  }
}

std::string Summary::String() const {
  if (IsEmpty()) return "{Empty}";
  if (origin_) return origin_->String();
  return scope_->String();
}

void Summary::MarshalJSON(base::json::Writer& w) const {
  w.BeginObject();
  if (scope_) {
    w.Key("Scope");
    w.String(scope_->String());
  }
  if (origin_) {
    w.Key("Origin");
    origin_->MarshalJSON(w);
  }
  w.EndObject();
}

base::Error Summary::FromJSONValue(const base::json::Value& v) {
  if (v.IsNull()) {
    *this = Summary();
    return nullptr;
  }
  if (v.kind() != base::json::Value::Kind::kObject) {
    return base::Errorf("json: cannot unmarshal %s into a summary", v.String());
  }
  Summary s;
  if (const auto* sc = v.Find("Scope"); sc && !sc->IsNull()) {
    if (sc->kind() != base::json::Value::Kind::kString) return base::NewError("summary: bad Scope");
    PolicyScope p;
    if (auto err = p.UnmarshalText(sc->AsString())) return err;
    s.scope_ = p;
  }
  if (const auto* o = v.Find("Origin"); o && !o->IsNull()) {
    setting::Origin origin;
    if (auto err = origin.FromJSONValue(*o)) return err;
    // Set directly, without copying the origin's scope into scope_ as ApplySummaryOption would, so
    // a summary written without a Scope reads back without one.
    s.origin_ = origin;
  }
  *this = std::move(s);
  return nullptr;
}

base::Error Summary::UnmarshalJSON(std::string_view raw) {
  base::json::Value jv;
  if (auto err = base::json::Unmarshal(raw, jv)) return err;
  return FromJSONValue(jv);
}

// ---- Snapshot -------------------------------------------------------------------------------

SnapshotPtr NewSnapshot(Snapshot::Map m, const std::vector<SummaryOption>& opts) {
  auto s = std::make_shared<Snapshot>();
  if (!m.empty()) {
    // The hash must be taken before the move on the next line empties m. An empty map skips both
    // steps, leaving m_ null and sig_ at its default.
    s->sig_ = HashMap(m);
    s->m_ = std::make_shared<const Snapshot::Map>(std::move(m));
  }
  for (const auto& o : opts) ApplySummaryOption(s->summary_, o);
  return s;
}

SnapshotPtr NewSnapshotShared(std::shared_ptr<const Snapshot::Map> m, util::deephash::Sum sig,
                              Summary sum) {
  auto s = std::make_shared<Snapshot>();
  s->m_ = std::move(m);
  // The hash is not recomputed here, so sig must belong to m; EqualItems relies on it.
  s->sig_ = sig;
  s->summary_ = std::move(sum);
  return s;
}

std::optional<RawItem> Snapshot::GetSetting(const Key& key) const {
  if (!m_) return std::nullopt;
  auto it = m_->find(key);
  if (it == m_->end()) return std::nullopt;
  return it->second;
}

std::pair<RawValue, base::Error> Snapshot::GetErr(const Key& key) const {
  std::pair<RawValue, base::Error> out;
  if (m_) {
    if (auto it = m_->find(key); it != m_->end()) {
      out.first = it->second.Value();
      out.second = it->second.Error();
      return out;
    }
  }
  out.second = ErrNotConfigured;
  return out;
}

std::vector<Key> Snapshot::Keys() const {
  std::vector<Key> out;
  for (const auto& [k, v] : All()) out.push_back(k);
  return out;
}

const Snapshot::Map& Snapshot::All() const { return m_ ? *m_ : EmptyMap(); }

std::string Snapshot::String() const {
  if (Len() == 0 && summary_.IsEmpty()) return "{Empty}";
  std::string out;
  if (!summary_.IsEmpty()) {
    out += "{";
    if (Len() == 0) out += "Empty, ";
    out += summary_.String();
    out += "}";
  }
  for (const auto& [k, item] : All()) {  // std::map: bytewise key order
    if (!out.empty()) out += "\n";
    out += k;
    out += " = ";
    out += IsSecretKey(k) ? item.RedactedString() : item.String();
  }
  return out;
}

void Snapshot::MarshalJSON(base::json::Writer& w) const {
  w.BeginObject();
  if (!summary_.IsEmpty()) {
    w.Key("Summary");
    summary_.MarshalJSON(w);
  }
  if (Len() > 0) {
    w.Key("Settings");
    w.BeginObject();
    for (const auto& [k, item] : All()) {
      w.Key(k);
      item.WriteJSON(w, IsSecretKey(k));
    }
    w.EndObject();
  }
  w.EndObject();
}

base::Error UnmarshalSnapshot(std::string_view raw, Snapshot* s) {
  if (s == nullptr) return base::NewError("s must not be nil");
  return s->UnmarshalJSON(raw);
}

base::Error Snapshot::UnmarshalJSON(std::string_view raw) {
  base::json::Value jv;
  if (auto err = base::json::Unmarshal(raw, jv)) return err;
  if (jv.kind() != base::json::Value::Kind::kObject) {
    return base::Errorf("json: cannot unmarshal %s into a snapshot", jv.String());
  }
  setting::Summary sum;
  if (const auto* v = jv.Find("Summary")) {
    if (auto err = sum.FromJSONValue(*v)) return err;
  }
  Map m;
  if (const auto* v = jv.Find("Settings"); v && !v->IsNull()) {
    if (v->kind() != base::json::Value::Kind::kObject) {
      return base::NewError("json: snapshot Settings is not an object");
    }
    for (const auto& [k, iv] : v->AsObject()) {
      RawItem item;
      if (auto err = item.FromJSONValue(iv)) return base::Errorf("%q: %w", k, err);
      m.emplace(k, std::move(item));
    }
  }
  // Going through NewSnapshot recomputes the hash and turns an empty Settings into a null map. The
  // decoded summary is passed as one option and replaces the blank one whole.
  auto fresh = NewSnapshot(std::move(m), {sum});
  *this = *fresh;
  return nullptr;
}

bool EqualItems(const SnapshotPtr& a, const SnapshotPtr& b) {
  if (a == b) return true;
  int na = a ? a->Len() : 0, nb = b ? b->Len() : 0;
  if (na != nb) return false;
  // Null pointers count as zero items, so returning here also keeps the next line from following
  // one.
  if (na == 0) return true;
  return a->Sig() == b->Sig();
}

bool Equal(const SnapshotPtr& a, const SnapshotPtr& b) {
  if (!EqualItems(a, b)) return false;
  static const Summary empty;
  return (a ? a->Summary() : empty) == (b ? b->Summary() : empty);
}

std::string SnapshotString(const SnapshotPtr& s) { return s ? s->String() : "{Empty}"; }

SnapshotPtr MergeSnapshots(const SnapshotPtr& a0, const SnapshotPtr& b0) {
  SnapshotPtr a = a0, b = b0;
  static const Summary empty;
  const Summary& sa = a ? a->Summary() : empty;
  const Summary& sb = b ? b->Summary() : empty;
  // After this, b is the side that wins on shared keys. With a for Device and b for User they are
  // swapped, so device values are laid over user ones; with equal scopes, or one missing, the
  // order stays. sa and sb still refer to the snapshots as they were before the swap, so the code
  // below asks a and b again.
  if (sa.Scope() && sb.Scope() && sa.Scope()->StrictlyContains(*sb.Scope())) std::swap(a, b);
  int na = a ? a->Len() : 0, nb = b ? b->Len() : 0;
  // Nothing to lay over a, so it is returned itself. After a swap that is the second argument, and
  // the result is null when a is.
  if (nb == 0) return a;
  if (na > 0) {
    Snapshot::Map m = a->All();
    for (const auto& [k, item] : b->All()) m.insert_or_assign(k, item);
    std::vector<SummaryOption> opts;
    // The items now come from two sides, so no single origin is kept. The scope is that of a, the
    // narrower one after a swap.
    if (a->Summary().Scope()) opts.push_back(*a->Summary().Scope());
    return NewSnapshot(std::move(m), opts);
  }
  Summary s;
  // The scope of a stands; the origin applied next supplies a scope just when a has none.
  if (a && a->Summary().Scope()) ApplySummaryOption(s, *a->Summary().Scope());
  if (b->Summary().Origin()) ApplySummaryOption(s, *b->Summary().Origin());
  // With a empty the contents are exactly those of b, so its map and hash are shared instead of
  // copied and computed again.
  return NewSnapshotShared(b->m_, b->sig_, s);
}

}  // namespace util::syspolicy::setting
