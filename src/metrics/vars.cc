/*
 * Implements the published variables and the registry that finds them by name. Numbers change
 * through atomics inside the variables, so the map and registry locks guard only the lookup and
 * insertion of names. For reading, Do walks the entries in name order, and Map::String uses it to
 * join the JSON texts of its members. The registry starts with two function variables that collect
 * the command line and memory figures afresh at each read.
 */
#include "metrics/vars.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <mutex>
#include <vector>

#include "base/errors.h"
#include "base/json/json.h"
#include "metrics/runtime.h"

namespace metrics {

void Float::Add(double delta) {
  uint64_t old = bits_.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak loads the current bits into old, so the sum is computed again
  // and no concurrent add is lost. Comparing bits instead of doubles lets a NaN match itself, so
  // the loop still ends.
  while (!bits_.compare_exchange_weak(old,
                                      std::bit_cast<uint64_t>(std::bit_cast<double>(old) + delta),
                                      std::memory_order_relaxed)) {
  }
}

std::string Float::String() const { return FloatString(Value()); }

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, size_t(sci.ptr - buf));
  size_t e = s.find('e');
  int exp = 0;
  // from_chars takes a minus sign but no plus, so a plus is skipped: 1e+06 yields 6 and keeps the
  // exponent form, while 1.234565e+05 yields 5 and is written again as 123456.5.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (exp < -4 || exp > 5) {
    out.append(s);
    return;
  }
  // Overwrites buf, so s must not be used from here on.
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, size_t(fix.ptr - buf));
}

std::string FloatString(double v) {
  std::string s;
  AppendFloat(s, v);
  return s;
}

std::string FuncValueTypeName(const FuncValue& v) {
  struct {
    std::string operator()(int) const { return "int"; }
    std::string operator()(int64_t) const { return "int64"; }
    std::string operator()(uint32_t) const { return "uint32"; }
    std::string operator()(uint64_t) const { return "uint64"; }
    std::string operator()(float) const { return "float32"; }
    std::string operator()(double) const { return "float64"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(const OpaqueValue& o) const { return o.type_name; }
  } name;
  return std::visit(name, v);
}

std::string FuncValueJSON(const FuncValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          std::string out;
          base::json::AppendQuoted(out, x);
          return out;
        } else if constexpr (std::is_same_v<T, OpaqueValue>) {
          // Inserted as it stands, so whoever builds an OpaqueValue must supply finished JSON.
          return x.json;
        } else if constexpr (std::is_floating_point_v<T>) {
          return FloatString(double(x));
        } else {
          return std::to_string(x);
        }
      },
      v);
}

std::shared_ptr<Var> Map::Get(std::string_view key) const {
  std::shared_lock lk(mu_);
  auto it = m_.find(key);
  // The shared_ptr is copied under the lock, which keeps the variable alive even if Set replaces
  // it right afterwards.
  return it == m_.end() ? nullptr : it->second;
}

void Map::Set(std::string_view key, std::shared_ptr<Var> v) {
  std::unique_lock lk(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) {
    m_.emplace(std::string(key), std::move(v));
  } else {
    it->second = std::move(v);
  }
}

namespace {
// Returns the variable under key, whatever its kind, or inserts a new T; callers must check Kind
// before they cast. An existing key needs only the shared lock.
template <class T>
std::shared_ptr<Var> GetOrMake(std::shared_mutex& mu,
                               std::map<std::string, std::shared_ptr<Var>, std::less<>>& m,
                               std::string_view key) {
  {
    std::shared_lock lk(mu);
    auto it = m.find(key);
    if (it != m.end()) return it->second;
  }
  std::unique_lock lk(mu);
  // Another thread may have inserted key between the two locks. Without this second look emplace
  // would keep that entry, and the caller would add to a variable outside the map.
  auto it = m.find(key);
  if (it != m.end()) return it->second;
  auto v = std::make_shared<T>();
  m.emplace(std::string(key), v);
  return v;
}
}  // namespace

bool Map::Add(std::string_view key, int64_t delta) {
  std::shared_ptr<Var> v = GetOrMake<Int>(mu_, m_, key);
  if (v->Kind() != VarKind::kInt) return false;
  static_cast<Int&>(*v).Add(delta);
  return true;
}

bool Map::AddFloat(std::string_view key, double delta) {
  std::shared_ptr<Var> v = GetOrMake<Float>(mu_, m_, key);
  if (v->Kind() != VarKind::kFloat) return false;
  static_cast<Float&>(*v).Add(delta);
  return true;
}

void Map::Do(const std::function<void(const std::string&, Var&)>& f) const {
  std::shared_lock lk(mu_);
  for (const auto& [k, v] : m_) f(k, *v);
}

std::string Map::String() const {
  std::string out = "{";
  bool first = true;
  Do([&](const std::string& k, Var& v) {
    if (!first) out += ", ";
    first = false;
    base::json::AppendQuoted(out, k);
    out += ": ";
    out += v.String();
  });
  out += "}";
  return out;
}

namespace {

std::string CmdlineJSON() {
  std::string raw;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, size_t(n));
    ::close(fd);
  }
  std::string out = "[";
  size_t start = 0;
  bool first = true;
  // Each argument ends in a NUL: "prog\0-v\0" has 8 bytes, gives prog at 0 and -v at 5, and start
  // 8 ends the loop without an empty last item. If the read failed, the result is [].
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (!first) out += ",";
    first = false;
    base::json::AppendQuoted(out, std::string_view(raw).substr(start, end - start));
    start = end + 1;
  }
  return out + "]";
}

std::string MemstatsJSON() {
  RuntimeSample s[2] = {{"/memory/classes/heap/objects:bytes", {}},
                        {"/memory/classes/total:bytes", {}}};
  ReadRuntimeStats(s);
  auto num = [](const RuntimeValue& v) {
    const uint64_t* u = std::get_if<uint64_t>(&v);
    // A value of another type reads as 0, so the JSON always has both members.
    return u ? std::to_string(*u) : std::string("0");
  };
  return "{\"HeapAlloc\":" + num(s[0].Value) + ",\"Sys\":" + num(s[1].Value) + "}";
}

struct Registry {
  std::shared_mutex mu;                           // guards vars
  std::map<std::string, Var*, std::less<>> vars;  // never shrinks

  // Inserts directly, because Publish would call Reg again while its static is still being
  // initialised.
  Registry() {
    vars.emplace("cmdline", new Func([] {
                   return FuncValue(OpaqueValue{"[]string", CmdlineJSON()});
                 }));
    vars.emplace("memstats", new Func([] {
                   return FuncValue(OpaqueValue{"metrics.MemStats", MemstatsJSON()});
                 }));
  }
};

Registry& Reg() {
  // Made on first use, so static initialisers can publish in any order, and never destroyed, so it
  // stays usable during exit.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void Publish(std::string_view name, Var* v) {
  Registry& r = Reg();
  std::unique_lock lk(r.mu);
  // For a name already present emplace keeps the old entry and reports false.
  if (!r.vars.emplace(std::string(name), v).second) {
    base::Fatal("Reuse of exported var name: " + std::string(name));
  }
}

Var* Get(std::string_view name) {
  Registry& r = Reg();
  std::shared_lock lk(r.mu);
  auto it = r.vars.find(name);
  return it == r.vars.end() ? nullptr : it->second;
}

void Do(const std::function<void(const std::string&, Var&)>& f) {
  Registry& r = Reg();
  std::shared_lock lk(r.mu);
  // f runs under the shared lock and must not publish, since Publish needs the same mutex
  // exclusively.
  for (const auto& [k, v] : r.vars) f(k, *v);
}

Int* NewInt(std::string_view name) {
  // Never deleted: the registry holds the bare pointer, and callers may keep it without a lock.
  auto* v = new Int;
  Publish(name, v);
  return v;
}

Float* NewFloat(std::string_view name) {
  auto* v = new Float;
  Publish(name, v);
  return v;
}

Map* NewMap(std::string_view name) {
  auto* v = new Map;
  Publish(name, v);
  return v;
}

}  // namespace metrics
