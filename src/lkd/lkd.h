// The daemon's registry of subsystems: one typed, set-once slot per component, filled by the
// start-up code and read by the backend, the LocalAPI and the backend extensions.
//
//   auto sys = lkd::NewSystem();
//   sys->Set(monitor);                       // std::shared_ptr<net::netmon::Monitor>
//   auto eng = sys->Engine.Get();            // stops the process when unset
//   if (auto tun = sys->Tun.GetOK()) ...     // for optional components
//
// A slot takes one value; the same value again is accepted, a different one stops the process.
// The System has no lock: the single start-up task fills it before the readers start.
//
// The component types belong to later subsystems and are only declared here; a slot holds a
// std::shared_ptr to its component (for interfaces, to the interface type). Set is a template
// and must be called where the component's type is complete.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/typename.h"
#include "util/eventbus/bus.h"

namespace net::lkdial {
class Dialer;
}
namespace net::dns {
class Manager;
}
namespace wgengine {
class Engine;
}
namespace net::netmon {
class Monitor;
}
namespace wgengine::magicsock {
class Conn;
}
namespace wgengine::router {
class Router;
}
namespace wireguard::tun {
class Device;
}
namespace net::lktun {
class Wrapper;
// Whether d is the fake TUN device (or a wrapper around it).
bool IsFakeTun(wireguard::tun::Device& d);
}  // namespace net::lktun
namespace vav {
class StateStore;
}
namespace drive {
class FileSystemForLocal;
class FileSystemForRemote;
}  // namespace drive
namespace util::syspolicy::policyclient {
class Client;
}
namespace health {
class Tracker;
}
namespace base::http {
class RoundTripper;
}
namespace base::tls {
class CertPool;
}
namespace vav::conffile {
struct Config;
}
namespace control::controlknobs {
struct Knobs;
}
namespace proxymap {
class Mapper;
}
namespace util::usermetric {
class Registry;
}
namespace types::netmap {
struct NetworkMap;
struct IPServiceMappings;
}  // namespace types::netmap

namespace lkd {

// The userspace network stack as the registry holds it.
class NetstackImpl {
 public:
  virtual ~NetstackImpl() = default;
  // Starts the stack; the argument is the local backend.
  virtual base::Error Start(std::any backend) = 0;
  // The names of the VIP services this node currently advertises.
  virtual void UpdateActiveVIPServices(const std::vector<std::string>& names) = 0;
  // The mapping of service addresses to service names.
  virtual void UpdateIPServiceMappings(const types::netmap::IPServiceMappings& m) = 0;
  // A new network map, from which the stack takes the node's addresses.
  virtual void UpdateNetstackIPs(std::shared_ptr<const types::netmap::NetworkMap> nm) = 0;
};

// How a slot names its type in messages.
enum class SlotKind { kPointer, kInterface, kValue };

// One set-once slot holding a T.
template <class T, SlotKind K = SlotKind::kValue>
class SubSystem {
 public:
  // The stored value; stops the process with "<type> is not set" when unset.
  const T& Get() const {
    if (!set_) base::Fatal(base::Sprintf("%v is not set", Name()));
    return v_;
  }
  // The stored value, or nullopt when unset.
  std::optional<T> GetOK() const {
    if (!set_) return std::nullopt;
    return v_;
  }
  // Stores v once. The same value again is accepted; a different one stops the process with
  // "<type> is already set". Pointer and interface slots compare the object's identity.
  void Set(T v) {
    if (!set_) {
      v_ = std::move(v);
      set_ = true;
      return;
    }
    if (v_ == v) return;
    base::Fatal(base::Sprintf("%v is already set", Name()));
  }
  bool IsSet() const { return set_; }

  // The type name printed in messages: "*net::netmon::Monitor" for a pointer slot,
  // "wgengine::Engine" for an interface slot, "bool" for the bool slot.
  static std::string_view Name() {
    if constexpr (K == SlotKind::kInterface) {
      return base::TypeName<typename T::element_type>();
    } else {
      return base::TypeName<T>();
    }
  }

 private:
  bool set_ = false;
  T v_{};
};

template <class T>
using PointerSlot = SubSystem<std::shared_ptr<T>, SlotKind::kPointer>;
template <class T>
using InterfaceSlot = SubSystem<std::shared_ptr<T>, SlotKind::kInterface>;

class System;

// Constructors that the owning subsystems install from their start-up code, so that lkd can
// build a System before it can include those subsystems. Unset providers leave the component
// absent (a null tracker still counts as a set slot; the by-value records read as null).
struct Providers {
  // NewTracker of the health subsystem, given the System's bus.
  std::function<std::shared_ptr<health::Tracker>(const std::shared_ptr<util::eventbus::Bus>&)>
      NewTracker;
  // Get of the policy client package: the process-wide default client.
  std::function<std::shared_ptr<util::syspolicy::policyclient::Client>()> DefaultPolicyClient;
  // Zero values of the three records a System holds by value.
  std::function<std::shared_ptr<control::controlknobs::Knobs>()> NewControlKnobs;
  std::function<std::shared_ptr<proxymap::Mapper>()> NewProxyMapper;
  std::function<std::shared_ptr<util::usermetric::Registry>()> NewUserMetricsRegistry;
};
// The process-wide providers; filled during program start only.
Providers& SubsystemProviders();

namespace detail {
template <class I, class T>
constexpr bool Implements() {
  return std::is_same_v<I, T> || std::is_base_of_v<I, T>;
}
}  // namespace detail

class System {
 public:
  PointerSlot<util::eventbus::Bus> Bus;
  PointerSlot<net::lkdial::Dialer> Dialer;
  PointerSlot<net::dns::Manager> DNSManager;
  InterfaceSlot<wgengine::Engine> Engine;
  PointerSlot<net::netmon::Monitor> NetMon;
  PointerSlot<wgengine::magicsock::Conn> MagicSock;
  SubSystem<bool> NetstackRouter;
  InterfaceSlot<wgengine::router::Router> Router;
  PointerSlot<net::lktun::Wrapper> Tun;
  InterfaceSlot<vav::StateStore> StateStore;
  InterfaceSlot<NetstackImpl> Netstack;
  InterfaceSlot<drive::FileSystemForLocal> DriveForLocal;
  InterfaceSlot<drive::FileSystemForRemote> DriveForRemote;
  InterfaceSlot<util::syspolicy::policyclient::Client> PolicyClient;
  PointerSlot<health::Tracker> HealthTracker;
  InterfaceSlot<base::http::RoundTripper> NoiseRoundTripper;
  // Extra trusted root certificates for the engine and the coordination client; may be null.
  std::shared_ptr<base::tls::CertPool> ExtraRootCAs;
  // The configuration file loaded at start; may be null.
  std::shared_ptr<vav::conffile::Config> InitialConfig;
  // The path of the LocalAPI pipe the daemon listens on.
  std::string SocketPath;

  // An empty System with its by-value records; use NewSystem or NewSystemWithBus.
  System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // Stores a component in the slot its type selects: first by exact type (bus, TUN wrapper,
  // DNS manager, network monitor, magic socket, health tracker, dialer), then by the first
  // interface it implements, in the order engine, router, state store, netstack, local drive,
  // remote drive, policy client. Any other type stops the process with "unknown type %T".
  template <class T>
  void Set(const std::shared_ptr<T>& v);
  // An empty value: stops the process with "unknown type <nil>".
  void Set(std::nullptr_t);

  // The PolicyClient slot's value, else the process-wide default policy client.
  std::shared_ptr<util::syspolicy::policyclient::Client> PolicyClientOrDefault() const;
  // Whether a TUN wrapper around the fake TUN device was stored.
  bool IsNetstack() const { return onlyNetstack_; }
  // NetstackRouter when set and true, else IsNetstack.
  bool IsNetstackRouter() const;
  control::controlknobs::Knobs* ControlKnobs() const { return controlKnobs_.get(); }
  proxymap::Mapper* ProxyMapper() const { return proxyMap_.get(); }
  util::usermetric::Registry* UserMetricsRegistry() const { return userMetricsRegistry_.get(); }

 private:
  bool onlyNetstack_ = false;
  std::shared_ptr<control::controlknobs::Knobs> controlKnobs_;
  std::shared_ptr<proxymap::Mapper> proxyMap_;
  std::shared_ptr<util::usermetric::Registry> userMetricsRegistry_;
};

// NewSystemWithBus on a new bus with the default options.
std::shared_ptr<System> NewSystem();
// A System with Bus set to bus and HealthTracker to a new tracker on it. A null bus stops the
// process with "nil eventbus".
std::shared_ptr<System> NewSystemWithBus(std::shared_ptr<util::eventbus::Bus> bus);

template <class T>
void System::Set(const std::shared_ptr<T>& v) {
  using U = std::remove_cv_t<T>;
  using detail::Implements;
  if constexpr (std::is_same_v<U, util::eventbus::Bus>) {
    Bus.Set(v);
  } else if constexpr (std::is_same_v<U, net::lktun::Wrapper>) {
    if (v && net::lktun::IsFakeTun(v->Unwrap())) onlyNetstack_ = true;
    Tun.Set(v);
  } else if constexpr (std::is_same_v<U, net::dns::Manager>) {
    DNSManager.Set(v);
  } else if constexpr (std::is_same_v<U, net::netmon::Monitor>) {
    NetMon.Set(v);
  } else if constexpr (std::is_same_v<U, wgengine::magicsock::Conn>) {
    MagicSock.Set(v);
  } else if constexpr (std::is_same_v<U, health::Tracker>) {
    HealthTracker.Set(v);
  } else if constexpr (std::is_same_v<U, net::lkdial::Dialer>) {
    Dialer.Set(v);
  } else if constexpr (Implements<wgengine::Engine, U>()) {
    Engine.Set(v);
  } else if constexpr (Implements<wgengine::router::Router, U>()) {
    Router.Set(v);
  } else if constexpr (Implements<vav::StateStore, U>()) {
    StateStore.Set(v);
  } else if constexpr (Implements<NetstackImpl, U>()) {
    Netstack.Set(v);
  } else if constexpr (Implements<drive::FileSystemForLocal, U>()) {
    DriveForLocal.Set(v);
  } else if constexpr (Implements<drive::FileSystemForRemote, U>()) {
    DriveForRemote.Set(v);
  } else if constexpr (Implements<util::syspolicy::policyclient::Client, U>()) {
    PolicyClient.Set(v);
  } else {
    base::Fatal(base::Sprintf("unknown type %s", base::TypeName<std::shared_ptr<T>>()));
  }
}

}  // namespace lkd
