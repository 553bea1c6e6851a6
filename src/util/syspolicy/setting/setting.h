// The vocabulary of system policy: scopes, value types, setting definitions and their
// process-wide registry, the item that carries one setting's value with its error and origin,
// and the default scope. Snapshots are in snapshot.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/json/json.h"
#include "base/time.h"
#include "types/lazy/lazy.h"
#include "types/opt/opt.h"
#include "util/deephash/deephash.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/ptype/ptype.h"

namespace util::syspolicy::setting {

using pkey::Key;

// A kind of scope, broadest first.
enum class Scope : int8_t { Device = 0, Profile = 1, User = 2 };

// "Device", "Profile" or "User".
std::string ScopeString(Scope s);
// Parses a scope name in any letter case; "%q is not a valid scope" otherwise.
base::Result<Scope> ParseScope(std::string_view text);

// The value type of a setting.
enum class Type : int {
  Invalid = 0,
  Boolean = 1,
  Integer = 2,
  String = 3,
  StringList = 4,
  PreferenceOption = 5,
  Visibility = 6,
  Duration = 7,
};
std::string TypeString(Type t);

// The scope at which policy is read or a source applies: a kind and, for profile and user
// scopes, the profile and the user (SID text). Empty ids mean "the current one".
class PolicyScope {
 public:
  constexpr PolicyScope() = default;
  static PolicyScope UserScopeOf(std::string userID);
  static PolicyScope ProfileScopeOf(std::string profileID);

  Scope Kind() const { return kind_; }
  const std::string& UserID() const { return userID_; }
  const std::string& ProfileID() const { return profileID_; }

  // "Device", "User", "User(u)", "Profile(p)", "Profile(p)/User(u)", ...
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Parses the text form; the result replaces the whole scope.
  base::Error UnmarshalText(std::string_view text);

  // Whether other lies within this scope (a scope contains itself).
  bool Contains(const PolicyScope& other) const;
  bool StrictlyContains(const PolicyScope& other) const;
  // Whether a setting of the given narrowest scope may be configured at this scope.
  bool IsConfigurableSetting(Scope settingScope) const { return settingScope >= kind_; }

  friend bool operator==(const PolicyScope&, const PolicyScope&) = default;

 private:
  PolicyScope(Scope k, std::string u, std::string p)
      : kind_(k), userID_(std::move(u)), profileID_(std::move(p)) {}
  Scope kind_ = Scope::Device;
  std::string userID_;
  std::string profileID_;
};

// The whole machine (the zero value).
inline const PolicyScope DeviceScope{};
// The user the process runs as.
extern const PolicyScope CurrentUserScope;

// Operating systems on which a setting is supported; empty means every one.
class PlatformList {
 public:
  PlatformList() = default;
  PlatformList(std::initializer_list<std::string> l) : l_(l) {}
  explicit PlatformList(std::vector<std::string> l) : l_(std::move(l)) {}
  // Whether the list is empty or names the current operating system (any letter case).
  bool HasCurrent() const;
  // Merges other into this list (empty stays or becomes empty; else the sorted union).
  void mergeFrom(const PlatformList& other);
  const std::vector<std::string>& list() const { return l_; }

 private:
  std::vector<std::string> l_;
};

// One registered setting.
class Definition {
 public:
  // secret marks a setting whose value must not leave the process in logs or printed forms.
  Definition(Key key, Scope scope, Type typ, PlatformList platforms = {}, bool secret = false)
      : key_(std::move(key)),
        scope_(scope),
        typ_(typ),
        platforms_(std::move(platforms)),
        secret_(secret) {}

  const Key& GetKey() const { return key_; }
  Scope GetScope() const { return scope_; }
  Type GetType() const { return typ_; }
  const PlatformList& SupportedPlatforms() const { return platforms_; }
  bool IsSecret() const { return secret_; }
  // Same key, type and scope; platforms are not compared.
  bool Equal(const Definition* other) const;
  // Device("AlwaysOn.Enabled", Boolean).
  std::string String() const;

 private:
  friend class DefinitionRegistry;
  friend base::Result<std::map<Key, std::shared_ptr<Definition>>> DefinitionMapOf(
      const std::vector<std::shared_ptr<Definition>>&);
  Key key_;
  Scope scope_;
  Type typ_;
  PlatformList platforms_;
  bool secret_;
};

using DefinitionPtr = std::shared_ptr<const Definition>;
using DefinitionMap = std::map<Key, std::shared_ptr<Definition>>;

// Adds a definition; only during PolicyInit. After the first read it stops the process with
// "policy definitions are already in use".
void RegisterDefinition(std::shared_ptr<Definition> d);
// All registered definitions (running PolicyInit first), or the registry's error.
base::Result<std::vector<DefinitionPtr>> Definitions();
// The definition of key, if one is registered (running PolicyInit first).
base::Result<DefinitionPtr> DefinitionOf(const Key& key);
// Builds a map from the list; "duplicate policy definition: %q" on a conflicting duplicate.
base::Result<DefinitionMap> DefinitionMapOf(const std::vector<std::shared_ptr<Definition>>& list);
// Whether a registered definition marks key secret. Does not run PolicyInit.
bool IsSecretKey(std::string_view key);
// The text that stands in for a secret value wherever it leaves the process.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// The one-time policy initialisation shared by the policy packages.
types::lazy::DeferredInit& PolicyInit();

// The scope that reads use when the caller names none (runs PolicyInit first).
PolicyScope DefaultScope();
// Stores the default scope once; false when one was already stored or read.
bool SetDefaultScope(const PolicyScope& s);

// Errors.
inline const base::Error& ErrNotConfigured = base::Sentinel("not configured");
inline const base::Error& ErrNoSuchKey = base::Sentinel("no such key");
inline const base::Error& ErrTypeMismatch = base::Sentinel("type mismatch");

// A text that stands for an error: an error whose text is the stored text; JSON: a string.
class ErrorText final : public base::ErrorBase, public std::enable_shared_from_this<ErrorText> {
 public:
  explicit ErrorText(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};
using ErrorTextPtr = std::shared_ptr<const ErrorText>;
// The error form of an ErrorText.
base::Error AsError(const ErrorTextPtr& e);
// What a snapshot item stores for err: none for no error and for not-configured errors, the
// same ErrorText when err is one, else a new ErrorText with err's text.
ErrorTextPtr MaybeErrorText(const base::Error& err);

// A duration value as policy holds it.
using Duration = base::Duration;

// An optional, dynamically typed setting value.
class RawValue {
 public:
  using StringList = std::vector<std::string>;
  using Content = std::variant<std::monostate, bool, uint64_t, std::string, StringList,
                               ptype::PreferenceOption, ptype::Visibility, Duration>;

  // Out of line: inlined copies of the variant trip GCC 12's maybe-uninitialized analysis.
  RawValue();
  RawValue(const RawValue&);
  RawValue(RawValue&&) noexcept;
  RawValue& operator=(const RawValue&);
  RawValue& operator=(RawValue&&) noexcept;
  ~RawValue();
  // A set value.
  template <class T>
  static RawValue Of(T v) {
    RawValue r;
    r.v_.Set(Content(std::move(v)));
    return r;
  }
  static RawValue Of(const char* s) { return Of(std::string(s)); }

  bool IsSet() const { return v_.IsSet(); }
  const Content& content() const { return v_.Get(); }
  template <class T>
  const T* Get() const {
    return std::get_if<T>(&v_.Get());
  }
  // The name of the content's type, for %T in messages.
  std::string TypeName() const;
  // The value's default text form.
  std::string String() const;
  // JSON: null when unset or without content, else the value (duration, PreferenceOption and
  // Visibility as strings of their texts).
  void MarshalJSON(base::json::Writer& w) const;
  // Decides by the value's first token; on failure the value is left unset.
  base::Error UnmarshalJSON(std::string_view raw);
  base::Error FromJSONValue(const base::json::Value& v);

  friend bool operator==(const RawValue& a, const RawValue& b) { return a.v_.Equal(b.v_); }
  void Hash(util::deephash::Hasher& h) const;

 private:
  types::opt::Value<Content> v_;
};

// Where a value came from: the source's registered name and scope.
class Origin {
 public:
  Origin() = default;
  Origin(std::string name, PolicyScope scope) : name_(std::move(name)), scope_(std::move(scope)) {}
  const std::string& Name() const { return name_; }
  const PolicyScope& Scope() const { return scope_; }
  // "Platform (Device)", or the scope's text when the name is empty.
  std::string String() const;
  void MarshalJSON(base::json::Writer& w) const;
  base::Error UnmarshalJSON(std::string_view raw);
  base::Error FromJSONValue(const base::json::Value& v);
  friend bool operator==(const Origin&, const Origin&) = default;

 private:
  std::string name_;
  PolicyScope scope_;
};
using OriginPtr = std::shared_ptr<const Origin>;

// One setting as a source or a snapshot holds it.
class RawItem {
 public:
  RawItem() = default;
  RawItem(RawValue value, ErrorTextPtr err, OriginPtr origin)
      : value_(std::move(value)), err_(std::move(err)), origin_(std::move(origin)) {}
  static RawItem Of(RawValue value, const OriginPtr& origin = nullptr) {
    return RawItem(std::move(value), nullptr, origin);
  }

  const RawValue& Value() const { return value_; }
  // The ErrorText as an error, or null.
  base::Error Error() const { return AsError(err_); }
  const ErrorTextPtr& ErrorTextPtrOf() const { return err_; }
  const OriginPtr& Origin() const { return origin_; }

  // "true - {Platform (Device)}", or "Error{\"text\"} - {...}".
  std::string String() const;
  // The same with the value replaced by the redaction text.
  std::string RedactedString() const;
  void MarshalJSON(base::json::Writer& w) const { WriteJSON(w, false); }
  void WriteJSON(base::json::Writer& w, bool redact) const;
  base::Error UnmarshalJSON(std::string_view raw);
  base::Error FromJSONValue(const base::json::Value& v);
  void Hash(util::deephash::Hasher& h) const;

 private:
  std::string StringWith(const std::string& valueText) const;
  RawValue value_;
  ErrorTextPtr err_;
  OriginPtr origin_;
};

}  // namespace util::syspolicy::setting
