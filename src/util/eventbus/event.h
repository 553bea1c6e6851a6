// Event types and the boxed values that travel through a bus, the envelopes of routed and
// delivered events, and the small hook and stop-flag helpers shared by the bus's parts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/json/json.h"
#include "base/reflect.h"
#include "base/typename.h"

namespace util::eventbus {

class Client;

namespace detail {

// What the bus knows of one event type; one static instance per C++ type.
struct TypeInfo {
  std::string qualified;   // "netmon.ChangeDelta", "*larkcfg.ClientVersion"
  std::string short_name;  // "ChangeDelta"; empty for pointer and other unnamed types
  void (*marshal)(const void* v, base::json::Writer& w);
};

// Turns a C++ type name into the bus's two names (see EventType).
void MakeNames(std::string_view cxx_name, TypeInfo* info);

// Whether base::json can encode T (conservative: false where unsure).
template <class T>
constexpr bool Encodable();

template <class T>
struct EncodableT
    : std::bool_constant<
          std::is_arithmetic_v<T> || std::is_enum_v<T> ||
          std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, base::Duration> ||
          base::json::detail::HasMarshalJSON<T> || base::json::detail::HasMarshalJSONBytes<T> ||
          base::json::detail::TextForm<T> || base::reflect::IsRecord<T> ||
          std::is_same_v<T, base::json::Value> || std::is_same_v<T, base::json::RawMessage>> {};
template <class T>
struct EncodableT<std::optional<T>> : std::bool_constant<Encodable<T>()> {};
template <class T>
struct EncodableT<std::shared_ptr<T>> : std::bool_constant<Encodable<std::remove_cv_t<T>>()> {};
template <class T, class A>
struct EncodableT<std::vector<T, A>> : std::bool_constant<Encodable<T>()> {};
template <class V, class C, class A>
struct EncodableT<std::map<std::string, V, C, A>> : std::bool_constant<Encodable<V>()> {};

template <class T>
constexpr bool Encodable() {
  return EncodableT<std::remove_cv_t<T>>::value;
}

template <class T>
void MarshalValue(const void* p, base::json::Writer& w) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (std::is_pointer_v<T>) {
    using U = std::remove_cv_t<std::remove_pointer_t<T>>;
    if (v == nullptr) {
      w.Null();
    } else if constexpr (Encodable<U>()) {
      if (base::Error err = base::json::AppendMarshal(*w.out(), *v, w.options())) w.SetError(err);
    } else {
      w.Null();
    }
  } else if constexpr (Encodable<T>()) {
    std::string out;
    if (base::Error err = base::json::AppendMarshal(out, v, w.options())) {
      w.SetError(err);
    } else {
      w.Raw(out);
    }
  } else {
    // A type without a JSON form (a handle, a function) shows as null in debug output.
    w.Null();
  }
}

template <class T>
const TypeInfo* TypeOf() {
  static const TypeInfo* info = [] {
    auto* t = new TypeInfo{};
    MakeNames(base::TypeName<T>(), t);
    t->marshal = &MarshalValue<T>;
    return t;
  }();
  return info;
}

}  // namespace detail

// The identity of one exact event type. A value type X and a pointer (T* or std::shared_ptr<T>)
// to X are different event types; no conversion or base-class matching takes place.
//
// The qualified name is the innermost namespace and the type joined by a point, a leading "*"
// for a pointer type: net::netmon::ChangeDelta is "netmon.ChangeDelta", a
// std::shared_ptr<larkcfg::ClientVersion> is "*larkcfg.ClientVersion". Built-in types keep their
// short names ("int", "string"), and template arguments stay in C++ spelling.
class EventType {
 public:
  EventType() = default;
  // The identity of T.
  template <class T>
  static EventType Of() {
    return EventType(detail::TypeOf<T>());
  }

  // The qualified name, as in log lines and "double subscription for event %s".
  std::string_view String() const { return t_ ? std::string_view(t_->qualified) : "<nil>"; }
  // The short name: the type name alone; empty for a pointer or another unnamed type.
  std::string_view Name() const { return t_ ? std::string_view(t_->short_name) : ""; }

  bool operator==(const EventType&) const = default;
  const detail::TypeInfo* info() const { return t_; }

 private:
  explicit EventType(const detail::TypeInfo* t) : t_(t) {}
  const detail::TypeInfo* t_ = nullptr;
};

// A published value boxed with its event type. Copies share the value, which never changes.
class Event {
 public:
  Event() = default;
  template <class T>
  static Event Make(T v) {
    Event e;
    e.type_ = EventType::Of<T>();
    e.v_ = std::make_shared<const T>(std::move(v));
    return e;
  }

  EventType Type() const { return type_; }
  // The value when it is of type T, else null.
  template <class T>
  const T* As() const {
    return type_ == EventType::Of<T>() ? static_cast<const T*>(v_.get()) : nullptr;
  }
  // The value in its own type's JSON form (null for a type without one).
  void MarshalJSON(base::json::Writer& w) const {
    if (!v_) {
      w.Null();
      return;
    }
    type_.info()->marshal(v_.get(), w);
  }
  // Debug records travel one way; an event is never read back from JSON.
  base::Error UnmarshalJSON(std::string_view) {
    return base::NewError("eventbus: an event cannot be decoded");
  }

 private:
  EventType type_;
  std::shared_ptr<const void> v_;
};

// An event as a publisher handed it to the bus.
struct PublishedEvent {
  ::util::eventbus::Event Event;
  std::shared_ptr<Client> From;
};

// An event with the clients the router offers it to, in routing order.
struct RoutedEvent {
  ::util::eventbus::Event Event;
  std::shared_ptr<Client> From;
  std::vector<std::shared_ptr<Client>> To;
};

// An event queued for one destination client.
struct DeliveredEvent {
  ::util::eventbus::Event Event;
  std::shared_ptr<Client> From;
  std::shared_ptr<Client> To;
};

// A one-shot signal: Done() is a channel closed when it fires.
class Signal {
 public:
  Signal() : ch_(size_t{0}) {}
  // Fires the signal; later calls do nothing.
  void Fire() {
    std::lock_guard lk(mu_);
    if (fired_) return;
    fired_ = true;
    ch_.Close();
  }
  bool Fired() const {
    std::lock_guard lk(mu_);
    return fired_;
  }
  base::Chan<std::monostate> Done() const { return ch_; }
  void Wait() const { (void)ch_.Recv(); }

 private:
  mutable std::mutex mu_;  // guards fired_
  bool fired_ = false;
  base::Chan<std::monostate> ch_;
};

// A signal that a component has been stopped.
class stopFlag {
 public:
  void Stop() { s_.Fire(); }
  base::Chan<std::monostate> Done() const { return s_.Done(); }
  bool Stopped() const { return s_.Fired(); }
  void Wait() const { s_.Wait(); }

 private:
  Signal s_;
};

namespace detail {
// The process-wide counter of hook function IDs; the first is 1.
uint64_t NextHookID();
}  // namespace detail

// A list of debug functions run at one point of the bus.
template <class T>
class hook {
 public:
  // Adds fn and returns the function that removes it.
  std::function<void()> add(std::function<void(const T&)> fn) {
    std::lock_guard lk(mu_);
    uint64_t id = detail::NextHookID();
    fns_.emplace_back(id, std::move(fn));
    active_.store(true, std::memory_order_release);
    return [this, id] { remove(id); };
  }
  void remove(uint64_t id) {
    std::lock_guard lk(mu_);
    std::erase_if(fns_, [id](const auto& e) { return e.first == id; });
    active_.store(!fns_.empty(), std::memory_order_release);
  }
  // Whether a function is attached. Mirrors the list under its lock, so the router's check on
  // every event is one atomic load.
  bool active() const { return active_.load(std::memory_order_acquire); }
  // Calls every function in order, holding the lock throughout.
  void run(const T& v) {
    std::lock_guard lk(mu_);
    for (const auto& [id, fn] : fns_) fn(v);
  }

 private:
  std::mutex mu_;  // guards fns_
  std::vector<std::pair<uint64_t, std::function<void(const T&)>>> fns_;
  std::atomic<bool> active_{false};
};

}  // namespace util::eventbus
