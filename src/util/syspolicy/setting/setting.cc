/*
 * Implements policy scopes, setting definitions, dynamically typed values and the items that carry
 * them, with their text, JSON and hash forms. Definitions collect in one process-wide registry;
 * the first lookup runs the shared policy initialisation, closes the registry to further
 * registration and builds a map, or an error, that later lookups reuse. The default scope sits in
 * a separate lazily filled cell that goes through the same initialisation before it is read. Items
 * nest a value, an optional error text and an optional origin, and their JSON and hash methods
 * delegate to those of the parts. Origin and item parsing fill a temporary first, so a failed
 * parse leaves the target as it was, whereas a failed value parse leaves the value unset.
 */
#include "util/syspolicy/setting/setting.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "envknob/envknob.h"

namespace util::syspolicy::setting {

const PolicyScope CurrentUserScope = PolicyScope::UserScopeOf("");

// ---- Scope and Type -------------------------------------------------------------------------

std::string ScopeString(Scope s) {
  switch (s) {
    case Scope::Device:
      return "Device";
    case Scope::Profile:
      return "Profile";
    case Scope::User:
      return "User";
  }
  // Reached for a number outside the enumerators, for example one cast from an integer: 7 yields
  // "Scope(7)".
  return base::Sprintf("Scope(%d)", int(s));
}

base::Result<Scope> ParseScope(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char matters: std::tolower has undefined behaviour for negative
  // arguments, which a plain char above 127 can become. The error below quotes the caller's
  // original text, not the lowered copy.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "device") return Scope::Device;
  if (lower == "profile") return Scope::Profile;
  if (lower == "user") return Scope::User;
  return base::Unexpected(base::Errorf("%q is not a valid scope", text));
}

std::string TypeString(Type t) {
  switch (t) {
    case Type::Invalid:
      return "Invalid";
    case Type::Boolean:
      return "Boolean";
    case Type::Integer:
      return "Integer";
    case Type::String:
      return "String";
    case Type::StringList:
      return "StringList";
    case Type::PreferenceOption:
      return "PreferenceOption";
    case Type::Visibility:
      return "Visibility";
    case Type::Duration:
      return "Duration";
  }
  return base::Sprintf("Type(%d)", int(t));
}

// ---- PolicyScope ----------------------------------------------------------------------------

PolicyScope PolicyScope::UserScopeOf(std::string userID) {
  return PolicyScope(Scope::User, std::move(userID), "");
}
PolicyScope PolicyScope::ProfileScopeOf(std::string profileID) {
  return PolicyScope(Scope::Profile, "", std::move(profileID));
}

// Ids decide how much is printed. With no ids the kind name suffices. A user scope with profile p
// and user u passes both blocks and gives "Profile(p)/User(u)"; without the profile id the first
// block is skipped and the result is "User(u)".
std::string PolicyScope::String() const {
  if (userID_.empty() && profileID_.empty()) return ScopeString(kind_);
  std::string out;
  if (kind_ == Scope::Profile || !profileID_.empty()) {
    out += "Profile";
    if (!profileID_.empty()) out += "(" + profileID_ + ")";
    // The slash is added only when a narrower part follows; a pure profile scope ends after its
    // own part.
    if (kind_ != Scope::Profile) out += "/";
  }
  if (kind_ == Scope::User) {
    out += "User";
    if (!userID_.empty()) out += "(" + userID_ + ")";
  }
  return out;
}

// Splits at the first slash into at most two parts and parses each as a name with an optional id
// in parentheses. "Profile(p)/User(u)" sets the kind to Profile and the profile id to p, then
// raises the kind to User and sets the user id to u, so the last part decides the kind. The scope
// is reset before parsing, so an error does not preserve the old value.
base::Error PolicyScope::UnmarshalText(std::string_view text) {
  *this = PolicyScope();
  std::string_view parts[2];
  int n = 1;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    parts[0] = text.substr(0, slash);
    parts[1] = text.substr(slash + 1);
    n = 2;
  } else {
    parts[0] = text;
  }
  for (int i = 0; i < n; i++) {
    std::string_view part = parts[i];
    std::string_view name = part, id;
    if (size_t open = part.find('('); open != std::string_view::npos) {
      size_t close = part.rfind(')');
      // Rejects a missing closing parenthesis and one that comes before the opening one; without
      // this the length computed below would wrap around. For "User(u)" open is 4 and close is 6,
      // which gives an id of length 1.
      if (close == std::string_view::npos || close < open) {
        return base::Errorf("%q is not a valid scope string", part);
      }
      name = part.substr(0, open);
      id = part.substr(open + 1, close - open - 1);
    }
    auto kind = ParseScope(name);
    if (!kind) return kind.error();
    // At this point kind_ still holds the first part's kind, so the second must be strictly
    // narrower: "Profile/User" passes, while "User/Profile" and "User/User" fail.
    if (i == 1 && *kind <= kind_) return base::Errorf("invalid scope hierarchy: %s", text);
    kind_ = *kind;
    switch (*kind) {
      case Scope::Device:
        if (!id.empty()) return base::Errorf("the device scope must not have an ID: %s", text);
        break;
      case Scope::Profile:
        profileID_ = std::string(id);
        break;
      case Scope::User:
        userID_ = std::string(id);
        break;
    }
  }
  return nullptr;
}

// A narrower scope cannot contain a broader one, hence the kind test first. Ids are compared
// literally, so an empty id matches only another empty id: Profile(p) contains Profile(p)/User(u)
// but not User(u), whose profile id is empty.
bool PolicyScope::Contains(const PolicyScope& o) const {
  if (o.kind_ < kind_) return false;
  switch (kind_) {
    case Scope::Device:
      return true;
    case Scope::Profile:
      return profileID_ == o.profileID_;
    case Scope::User:
      return userID_ == o.userID_;
  }
  return false;
}

bool PolicyScope::StrictlyContains(const PolicyScope& o) const {
  return !(*this == o) && Contains(o);
}

// ---- PlatformList and Definition ------------------------------------------------------------

bool PlatformList::HasCurrent() const {
  // An empty list means no restriction, so it must be answered before the search, which would
  // otherwise find nothing and return false.
  if (l_.empty()) return true;
  std::string os = envknob::GOOS();
  for (const auto& p : l_) {
    if (p.size() == os.size() && std::equal(p.begin(), p.end(), os.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

// Since empty stands for every platform, a union with an empty list has to end up empty rather
// than keep the other side's names. Otherwise {"windows"} merged with {"linux"} becomes {"linux",
// "windows"}.
void PlatformList::mergeFrom(const PlatformList& other) {
  if (l_.empty()) return;
  if (other.l_.empty()) {
    l_.clear();
    return;
  }
  l_.insert(l_.end(), other.l_.begin(), other.l_.end());
  // std::unique drops only adjacent duplicates, so the sort has to come first. The comparison is
  // case-sensitive; spellings that differ in case both stay, which HasCurrent tolerates.
  std::sort(l_.begin(), l_.end());
  l_.erase(std::unique(l_.begin(), l_.end()), l_.end());
}

// The secret flag is not compared either, so two definitions that differ only in it count as the
// same setting.
bool Definition::Equal(const Definition* o) const {
  if (this == o) return true;
  if (o == nullptr) return false;
  return key_ == o->key_ && typ_ == o->typ_ && scope_ == o->scope_;
}

std::string Definition::String() const {
  return base::Sprintf("%s(%q, %s)", ScopeString(scope_), key_, TypeString(typ_));
}

// Keeps the first definition seen for each key. A later one with the same key, type and scope only
// contributes its platforms, and that merge changes the first Definition object itself, which the
// list's owner shares. One conflict, such as the same key with another type, fails the whole call.
base::Result<DefinitionMap> DefinitionMapOf(const std::vector<std::shared_ptr<Definition>>& list) {
  DefinitionMap m;
  for (const auto& d : list) {
    auto it = m.find(d->key_);
    if (it == m.end()) {
      m.emplace(d->key_, d);
      continue;
    }
    if (it->second == d || it->second->Equal(d.get())) {
      it->second->platforms_.mergeFrom(d->platforms_);
      continue;
    }
    return base::Unexpected(base::Errorf("duplicate policy definition: %q", d->key_));
  }
  return m;
}

// Collects definitions until the first Map call, then serves a fixed result. The mutex covers the
// collecting phase, and the once flag publishes the map, which is not written again.
class DefinitionRegistry {
 public:
  void Register(std::shared_ptr<Definition> d) {
    std::lock_guard lk(mu_);
    if (inUse_) base::Fatal("policy definitions are already in use");
    // Must run before d is moved into the list. Secrecy is recorded per key here, so it holds even
    // if DefinitionMapOf later folds this definition into an earlier one that is not secret.
    if (d->IsSecret()) secrets_.insert(d->GetKey());
    list_.push_back(std::move(d));
  }

  // Builds the map on the first call; concurrent callers wait in call_once and then read map_
  // without the mutex. A failure is kept as well, so later calls return the same error rather than
  // trying again.
  const base::Result<DefinitionMap>& Map() {
    std::call_once(once_, [&] {
      // Runs before the mutex is taken, because initialisation may call Register, which locks the
      // same non-recursive mutex and would deadlock. inUse_ is set only afterwards, so those
      // registrations are still accepted.
      base::Error initErr = PolicyInit().Do();
      std::lock_guard lk(mu_);
      inUse_ = true;
      if (initErr) {
        map_ = base::Unexpected(initErr);
      } else {
        map_ = DefinitionMapOf(list_);
      }
    });
    return map_;
  }

  // Looks at the keys registered so far, so a key whose definition is added during policy
  // initialisation is not reported as secret until that has happened.
  bool IsSecret(std::string_view key) {
    std::lock_guard lk(mu_);
    return secrets_.count(std::string(key)) > 0;
  }

 private:
  std::mutex mu_;  // guards list_, inUse_ and secrets_
  std::vector<std::shared_ptr<Definition>> list_;
  std::set<std::string, std::less<>> secrets_;
  bool inUse_ = false;
  std::once_flag once_;
  base::Result<DefinitionMap> map_;  // written once under once_
};

namespace {
DefinitionRegistry& Registry() {
  // Created on first use and never deleted, so it can be reached from other static initialisers
  // and destructors whatever their order.
  static auto* r = new DefinitionRegistry();
  return *r;
}
}  // namespace

void RegisterDefinition(std::shared_ptr<Definition> d) { Registry().Register(std::move(d)); }

base::Result<std::vector<DefinitionPtr>> Definitions() {
  const auto& m = Registry().Map();
  if (!m) return base::Unexpected(m.error());
  std::vector<DefinitionPtr> out;
  out.reserve(m->size());
  // The map is ordered by key, so the result is too, independent of registration order.
  for (const auto& [k, d] : *m) out.push_back(d);
  return out;
}

base::Result<DefinitionPtr> DefinitionOf(const Key& key) {
  const auto& m = Registry().Map();
  if (!m) return base::Unexpected(m.error());
  auto it = m->find(key);
  // An unknown key gets its own sentinel, which callers can tell apart from a failed
  // initialisation or a duplicate definition, reported just above.
  if (it == m->end()) return base::Unexpected(ErrNoSuchKey);
  return DefinitionPtr(it->second);
}

bool IsSecretKey(std::string_view key) { return Registry().IsSecret(key); }

types::lazy::DeferredInit& PolicyInit() {
  static auto* d = new types::lazy::DeferredInit();
  return *d;
}

namespace {
types::lazy::SyncValue<PolicyScope>& DefaultScopeCell() {
  static auto* c = new types::lazy::SyncValue<PolicyScope>();
  return *c;
}
}  // namespace

// Initialisation goes first so that a SetDefaultScope call made during it lands before the read
// below fixes the value. Its error is discarded here; the device scope is used when nothing was
// stored.
PolicyScope DefaultScope() {
  (void)PolicyInit().Do();
  return DefaultScopeCell().Get([] { return DeviceScope; });
}

bool SetDefaultScope(const PolicyScope& s) { return DefaultScopeCell().Set(s); }

// ---- Errors ---------------------------------------------------------------------------------

base::Error AsError(const ErrorTextPtr& e) {
  if (!e) return nullptr;
  return base::Error(e);
}

ErrorTextPtr MaybeErrorText(const base::Error& err) {
  if (!err) return nullptr;
  // An unregistered key is treated like an unconfigured one: neither leaves an error in the item.
  if (base::Is(err, ErrNotConfigured) || base::Is(err, ErrNoSuchKey)) return nullptr;
  // Reuses the existing object instead of copying its text. shared_from_this requires that the
  // ErrorText is already owned by a shared_ptr, so create these objects with std::make_shared, as
  // done below and in RawItem::FromJSONValue.
  if (auto* et = dynamic_cast<const ErrorText*>(err.Impl())) return et->shared_from_this();
  return std::make_shared<const ErrorText>(err.String());
}

// ---- RawValue -------------------------------------------------------------------------------

RawValue::RawValue() = default;
RawValue::RawValue(const RawValue&) = default;
RawValue::RawValue(RawValue&&) noexcept = default;
RawValue& RawValue::operator=(const RawValue&) = default;
RawValue& RawValue::operator=(RawValue&&) noexcept = default;
RawValue::~RawValue() = default;

std::string RawValue::TypeName() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "<nil>";
        if constexpr (std::is_same_v<T, bool>) return "bool";
        if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
        if constexpr (std::is_same_v<T, std::string>) return "string";
        if constexpr (std::is_same_v<T, StringList>) return "[]string";
        if constexpr (std::is_same_v<T, ptype::PreferenceOption>) return "ptype.PreferenceOption";
        if constexpr (std::is_same_v<T, ptype::Visibility>) return "ptype.Visibility";
        if constexpr (std::is_same_v<T, Duration>) return "time.Duration";
        return "?";
      },
      content());
}

// List elements are joined by spaces without quoting, so {"a", "b"} prints as [a b], the same as a
// single element "a b". The text is for display and cannot be parsed back.
std::string RawValue::String() const {
  if (!IsSet()) return "(empty[interface {}])";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, StringList>) {
          std::string out = "[";
          for (size_t i = 0; i < v.size(); i++) {
            if (i) out += " ";
            out += v[i];
          }
          return out + "]";
        } else {
          return v.String();
        }
      },
      content());
}

// The type is not recorded. Durations, preference options and visibilities are written as strings,
// and FromJSONValue reads them back as std::string content.
void RawValue::MarshalJSON(base::json::Writer& w) const {
  if (!IsSet()) return w.Null();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, StringList>) {
          w.BeginArray();
          for (const auto& s : v) w.String(s);
          w.EndArray();
        } else {
          w.String(v.String());
        }
      },
      content());
}

// Picks the content type from the JSON kind alone and builds it in a local, so v_ is set only once
// the whole input has been accepted. The failing branches reset the value before returning.
base::Error RawValue::FromJSONValue(const base::json::Value& jv) {
  using K = base::json::Value::Kind;
  Content r;
  switch (jv.kind()) {
    case K::kString:
      r = jv.AsString();
      break;
    case K::kNumber: {
      const std::string& t = jv.AsNumber().text;
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      // Both checks are needed: ec catches text with no leading digit, such as -1, and numbers
      // above the uint64 range, while the pointer test catches a partial parse. For 1.5 the parser
      // stops at the dot with n equal to 1 and no error code.
      if (ec != std::errc() || p != t.data() + t.size()) {
        *this = RawValue();
        return base::Errorf("json: cannot unmarshal number %s into a uint64", t);
      }
      r = n;
      break;
    }
    case K::kArray: {
      StringList l;
      for (const auto& e : jv.AsArray()) {
        if (e.kind() != K::kString) {
          *this = RawValue();
          return base::Errorf("json: cannot unmarshal %s into a string list element", e.String());
        }
        l.push_back(e.AsString());
      }
      r = std::move(l);
      break;
    }
    case K::kNull:
      // Null becomes a set, empty string list, not an unset value. An unset value written by
      // MarshalJSON as null therefore comes back set.
      r = StringList{};
      break;
    case K::kBool:
      r = jv.AsBool();
      break;
    case K::kObject:
      *this = RawValue();
      return base::NewError("unexpected token: {");
  }
  v_.Set(std::move(r));
  return nullptr;
}

base::Error RawValue::UnmarshalJSON(std::string_view raw) {
  base::json::Value jv;
  if (auto err = base::json::Unmarshal(raw, jv)) {
    *this = RawValue();
    return err;
  }
  return FromJSONValue(jv);
}

// The set flag and the variant index go in before the content, so equal bytes under different
// types hash differently, for example true and a one-byte option of 1. Reordering the Content
// alternatives changes the hashes.
void RawValue::Hash(util::deephash::Hasher& h) const {
  h.HashUint8(IsSet() ? 1 : 0);
  h.HashUint8(uint8_t(content().index()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, bool>) {
          h.HashUint8(v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          h.HashUint64(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          h.HashUint64(v.size());
          h.HashString(v);
        } else if constexpr (std::is_same_v<T, StringList>) {
          // The element count and each length keep boundaries distinct: {"ab", "c"} and {"a",
          // "bc"} would otherwise feed the same characters.
          h.HashUint64(v.size());
          for (const auto& s : v) {
            h.HashUint64(s.size());
            h.HashString(s);
          }
        } else if constexpr (std::is_same_v<T, Duration>) {
          h.HashUint64(uint64_t(v.Nanoseconds()));
        } else {
          h.HashUint8(v.value());
        }
      },
      content());
}

// ---- Origin ---------------------------------------------------------------------------------

std::string Origin::String() const {
  if (name_.empty()) return scope_.String();
  return base::Sprintf("%s (%v)", name_, scope_.String());
}

void Origin::MarshalJSON(base::json::Writer& w) const {
  w.BeginObject();
  if (!name_.empty()) {
    w.Key("Name");
    w.String(name_);
  }
  w.Key("Scope");
  w.String(scope_.String());
  w.EndObject();
}

// Missing or null members keep their defaults, an empty name and the device scope, so an empty
// object is a valid origin.
base::Error Origin::FromJSONValue(const base::json::Value& v) {
  if (v.kind() != base::json::Value::Kind::kObject) {
    return base::Errorf("json: cannot unmarshal %s into an origin", v.String());
  }
  Origin o;
  if (const auto* n = v.Find("Name"); n && !n->IsNull()) {
    if (n->kind() != base::json::Value::Kind::kString) return base::NewError("origin: bad Name");
    o.name_ = n->AsString();
  }
  if (const auto* s = v.Find("Scope"); s && !s->IsNull()) {
    if (s->kind() != base::json::Value::Kind::kString) return base::NewError("origin: bad Scope");
    if (auto err = o.scope_.UnmarshalText(s->AsString())) return err;
  }
  *this = std::move(o);
  return nullptr;
}

base::Error Origin::UnmarshalJSON(std::string_view raw) {
  base::json::Value jv;
  if (auto err = base::json::Unmarshal(raw, jv)) return err;
  return FromJSONValue(jv);
}

// ---- RawItem --------------------------------------------------------------------------------

std::string RawItem::StringWith(const std::string& valueText) const {
  std::string suffix;
  if (origin_) suffix = " - {" + origin_->String() + "}";
  if (err_) return base::Sprintf("Error{%q}%s", err_->Text(), suffix);
  return valueText + suffix;
}

std::string RawItem::String() const { return StringWith(value_.String()); }
std::string RawItem::RedactedString() const { return StringWith(std::string(kRedacted)); }

void RawItem::WriteJSON(base::json::Writer& w, bool redact) const {
  w.BeginObject();
  // An unset value has no "Value" key whether or not redaction is on, so redacted output still
  // shows if a value exists. When it does, the placeholder is a JSON string whatever the value's
  // type.
  if (value_.IsSet()) {
    w.Key("Value");
    if (redact) {
      w.String(kRedacted);
    } else {
      value_.MarshalJSON(w);
    }
  }
  if (err_) {
    w.Key("Error");
    w.String(err_->Text());
  }
  if (origin_) {
    w.Key("Origin");
    origin_->MarshalJSON(w);
  }
  w.EndObject();
}

base::Error RawItem::FromJSONValue(const base::json::Value& v) {
  if (v.kind() != base::json::Value::Kind::kObject) {
    return base::Errorf("json: cannot unmarshal %s into an item", v.String());
  }
  RawItem it;
  // Unlike the two members below, a null here is not treated as absent; it reaches
  // RawValue::FromJSONValue and yields an empty string list.
  if (const auto* val = v.Find("Value")) {
    if (auto err = it.value_.FromJSONValue(*val)) return err;
  }
  if (const auto* e = v.Find("Error"); e && !e->IsNull()) {
    if (e->kind() != base::json::Value::Kind::kString) return base::NewError("item: bad Error");
    it.err_ = std::make_shared<const ErrorText>(e->AsString());
  }
  if (const auto* o = v.Find("Origin"); o && !o->IsNull()) {
    // The namespace qualifier is required, because inside RawItem the plain name Origin finds the
    // member function.
    setting::Origin origin;
    if (auto err = origin.FromJSONValue(*o)) return err;
    it.origin_ = std::make_shared<const setting::Origin>(std::move(origin));
  }
  *this = std::move(it);
  return nullptr;
}

base::Error RawItem::UnmarshalJSON(std::string_view raw) {
  base::json::Value jv;
  if (auto err = base::json::Unmarshal(raw, jv)) return err;
  return FromJSONValue(jv);
}

// Presence bytes separate an absent error from one with empty text, and an absent origin from a
// default one. The lengths mark where each string ends, so text cannot shift between neighbouring
// fields unnoticed.
void RawItem::Hash(util::deephash::Hasher& h) const {
  value_.Hash(h);
  h.HashUint8(err_ ? 1 : 0);
  if (err_) {
    h.HashUint64(err_->Text().size());
    h.HashString(err_->Text());
  }
  h.HashUint8(origin_ ? 1 : 0);
  if (origin_) {
    h.HashUint64(origin_->Name().size());
    h.HashString(origin_->Name());
    std::string s = origin_->Scope().String();
    h.HashUint64(s.size());
    h.HashString(s);
  }
}

}  // namespace util::syspolicy::setting
