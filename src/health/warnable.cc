/*
 * Defines the built-in Warnables as constants, keeps a process-wide table that rejects duplicate
 * codes, and turns a recorded warningState into the UnhealthyState sent to clients. The table is
 * built on first use with the legacy subsystem entries already in it; Register then adds to it
 * under a mutex, while WarnableOf only looks up the legacy ones. For a problem in progress,
 * IsVisible applies the display delay, unhealthyState runs the Warnable's Text function on the
 * reported arguments, and withETag hashes the finished record. Dependencies between Warnables are
 * plain pointers, so the objects must keep their addresses for the life of the process.
 */
#include "health/warnable.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/crypto/sha.h"
#include "base/encoding.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/json/json.h"
#include "envknob/envknob.h"
#include "version/version.h"

namespace health {

namespace {

// The value of a, or "" when missing.
std::string arg(const Args& a, const char* name) {
  // Uses find because a const map has no operator[]. A missing argument and an empty one look the
  // same to callers, and the login and relay texts below use that to choose their wording.
  auto it = a.find(name);
  return it == a.end() ? std::string() : it->second;
}

// Holds pointers only, so a registered Warnable must never be destroyed. legacy needs no lock
// because it is filled while the registry is being built and only read afterwards; writing to it
// later would require one.
struct Registry {
  std::mutex mu;  // guards byCode
  std::unordered_map<WarnableCode, const Warnable*> byCode;
  std::unordered_map<Subsystem, const Warnable*> legacy;
};

// The caller holds r.mu, except during construction in registry(), when no other thread can reach
// r yet.
const Warnable* registerLocked(Registry& r, const Warnable* w) {
  // emplace leaves an existing entry alone and reports false, so one step both checks and inserts.
  // Registering the same pointer twice is fatal too, since only the code is compared.
  if (!r.byCode.emplace(w->Code, w).second) {
    base::Fatal(base::Sprintf("health: a Warnable with code %q was already registered", w->Code));
  }
  return w;
}

// The process-wide registry, with the legacy subsystem Warnables entered first.
Registry& registry() {
  // A function-local static is initialised once, even with concurrent first callers, and is ready
  // when static initialisers in other source files call Register. The object is never deleted, so
  // lookups still work while the program shuts down.
  static Registry* r = [] {
    auto* r = new Registry;
    for (const char* sys : {SysRouter, SysDNS, SysDNSManager, SysLKA}) {
      auto* w = new Warnable{
          .Code = sys,
          .Text = [](const Args& a) { return arg(a, "LegacyError"); },
          .Severity = kSeverityMedium,
      };
      // Legacy names take up codes in the shared table, so a later Register with code "dns", for
      // example, stops the process.
      registerLocked(*r, w);
      r->legacy.emplace(sys, w);
    }
    return r;
  }();
  return *r;
}

// Registers the knob at program start.
const envknob::Knob<std::string> fakeHealthError =
    envknob::RegisterString("LK_DEBUG_FAKE_HEALTH_ERROR");

// The update texts with the command hint, except in builds and programs that update otherwise.
std::string updateText(const char* lead, const Args& a) {
  // With versions 1.2.0 and 1.3.0 and the lead "An update", this gives "An update from version
  // 1.2.0 to 1.3.0 is available."
  std::string s = base::Sprintf("%s from version %s to %s is available.", lead,
                                arg(a, ArgCurrentVersion), arg(a, ArgAvailableVersion));
  if (version::IsMacAppStore() || version::IsAppleTV() || version::IsMacSys() ||
      version::IsWindowsGUI()) {
    return s;
  }
  return s + " Run `larkspire update` or `larkspire set --auto-update` to update now.";
}

constexpr base::Duration kSecond = base::Second;

}  // namespace

std::function<std::string(const Args&)> StaticMessage(std::string msg) {
  // The lambda owns its string and returns a copy on each call, so the text can be built any
  // number of times.
  return [msg = std::move(msg)](const Args&) { return msg; };
}

const Warnable* Register(const Warnable* w) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  return registerLocked(r, w);
}

const Warnable* WarnableOf(std::string_view subsystem) {
  Registry& r = registry();
  auto it = r.legacy.find(std::string(subsystem));
  if (it == r.legacy.end()) {
    // Must not return: the line after this block would otherwise dereference the end iterator.
    base::Fatal(base::Sprintf("health: no Warnable for Subsystem %q", subsystem));
  }
  return it->second;
}

std::string debugFakeHealthError() { return fakeHealthError(); }

bool Warnable::IsVisible(const warningState* ws, base::Clock& clock) const {
  if (ws == nullptr || TimeToVisible == base::Duration()) return true;
  // The bound is inclusive. With a TimeToVisible of 5 seconds, a problem 4 seconds old is hidden
  // and one exactly 5 seconds old is shown.
  return clock.Since(ws->BrokenSince) >= TimeToVisible;
}

UnhealthyState Warnable::unhealthyState(const warningState& ws) const {
  UnhealthyState s;
  s.WarnableCode = Code;
  s.Severity = Severity;
  s.Title = Title;
  // Text must be set on every Warnable, as calling an empty std::function throws. Absent arguments
  // become an empty map here, while the record's own Args stays absent.
  s.Text = Text(ws.Args ? *ws.Args : health::Args{});
  s.BrokenSince = ws.BrokenSince;
  s.Args = ws.Args;
  // Only direct dependencies are listed; chains are not followed. For varuTimeoutWarnable the
  // result is network-status, no-varu-connection, no-varu-home and then warming-up.
  for (const Warnable* d : DependsOn) s.DependsOn.push_back(d->Code);
  // Makes warming-up an implicit dependency of every other Warnable, so definitions need not name
  // it. The test is by address, so a copy of warmingUpWarnable would list itself.
  if (this != &warmingUpWarnable) s.DependsOn.push_back(warmingUpWarnable.Code);
  s.ImpactsConnectivity = ImpactsConnectivity;
  return s;
}

bool Equal(const warningState* a, const warningState* b) {
  // With at least one pointer null, comparing the pointers is true only when both are.
  if (a == nullptr || b == nullptr) return a == b;
  if (!a->BrokenSince.Equal(b->BrokenSince)) return false;
  static const Args empty;
  const Args& x = a->Args ? *a->Args : empty;
  const Args& y = b->Args ? *b->Args : empty;
  return x == y;
}

UnhealthyState withETag(UnhealthyState s) {
  // The tag must not depend on an earlier one. Once cleared, the field is left out of the JSON by
  // omitempty, so tagging an already tagged record gives the same result.
  s.ETag.clear();
  auto j = base::json::Marshal(s);
  if (!j) base::Fatal("health: encoding an UnhealthyState failed");  // plain strings and times
  // The newline is part of the hashed bytes; dropping it would change every ETag. BrokenSince is
  // hashed as well, so a new unhealthy period gets a new tag even when the text is the same.
  j->push_back('\n');
  auto sum =
      base::crypto::Sha256Sum(std::span(reinterpret_cast<const uint8_t*>(j->data()), j->size()));
  s.ETag = base::HexEncode(sum);
  return s;
}

// The extern declarations in the header give these constants external linkage; a namespace-scope
// const would otherwise be private to this file. They also let DependsOn take the address of a
// Warnable defined further down.
const Warnable updateAvailableWarnable{
    .Code = "update-available",
    .Title = "Update available",
    .Text = [](const Args& a) { return updateText("An update", a); },
    .Severity = kSeverityLow,
};

const Warnable securityUpdateAvailableWarnable{
    .Code = "security-update-available",
    .Title = "Security update available",
    .Text = [](const Args& a) { return updateText("A security update", a); },
    .Severity = kSeverityMedium,
};

const Warnable unstableWarnable{
    .Code = "is-using-unstable-version",
    .Title = "Using an unstable version",
    .Text = StaticMessage("This is an unstable version of Larkspire meant for testing and "
                          "development purposes. Please report any issues to Larkspire."),
    .Severity = kSeverityLow,
};

const Warnable NetworkStatusWarnable{
    .Code = "network-status",
    .Title = "Network down",
    .Text = StaticMessage("Larkspire cannot connect because the network is down. Check your "
                          "Internet connection."),
    .Severity = kSeverityMedium,
    .ImpactsConnectivity = true,
    .TimeToVisible = 5 * kSecond,
};

const Warnable IPNStateWarnable{
    .Code = "wantrunning-false",
    .Title = "Larkspire off",
    .Text = StaticMessage("Larkspire is stopped."),
    .Severity = kSeverityLow,
};

const Warnable localLogWarnable{
    .Code = "local-log-config-error",
    .Title = "Local log misconfiguration",
    .Text =
        [](const Args& a) {
          return base::Sprintf("The local log is misconfigured: %v", arg(a, ArgError));
        },
    .Severity = kSeverityLow,
};

// Suppressed while IPNStateWarnable is unhealthy, so a stopped client is not also reported as
// logged out.
const Warnable LoginStateWarnable{
    .Code = "login-state",
    .Title = "Logged out",
    .Text =
        [](const Args& a) {
          std::string e = arg(a, ArgError);
          if (e.empty()) return std::string("You are logged out.");
          return base::Sprintf("You are logged out. The last login error was: %v", e);
        },
    .Severity = kSeverityMedium,
    .DependsOn = {&IPNStateWarnable},
};

// The delay of 480 seconds is 8 minutes, so shorter losses of synchronisation are never shown.
const Warnable notInMapPollWarnable{
    .Code = "not-in-map-poll",
    .Title = "Out of sync",
    .Text = StaticMessage("Unable to connect to the Larkspire coordination server to synchronize "
                          "the state of your larknet. Peer reachability might degrade over time."),
    .Severity = kSeverityMedium,
    .DependsOn = {&NetworkStatusWarnable, &IPNStateWarnable},
    .TimeToVisible = 480 * kSecond,
};

const Warnable noVARUHomeWarnable{
    .Code = "no-varu-home",
    .Title = "No home relay server",
    .Text = StaticMessage("Larkspire could not connect to any relay server. Check your Internet "
                          "connection."),
    .Severity = kSeverityMedium,
    .DependsOn = {&NetworkStatusWarnable},
    .ImpactsConnectivity = true,
    .TimeToVisible = 10 * kSecond,
};

// The text prefers the region name and falls back to the ID when the name is missing or empty, so
// whoever raises this should supply at least one of them.
const Warnable noVARUConnectionWarnable{
    .Code = "no-varu-connection",
    .Title = "Relay server unavailable",
    .Text =
        [](const Args& a) {
          std::string name = arg(a, ArgVARURegionName);
          if (!name.empty()) {
            return base::Sprintf(
                "Larkspire could not connect to the '%s' relay server. Your Internet connection "
                "might be down, or the server might be temporarily unavailable.",
                name);
          }
          return base::Sprintf(
              "Larkspire could not connect to the relay server with ID '%s'. Your Internet "
              "connection might be down, or the server might be temporarily unavailable.",
              arg(a, ArgVARURegionID));
        },
    .Severity = kSeverityMedium,
    .DependsOn = {&NetworkStatusWarnable, &noVARUHomeWarnable},
    .ImpactsConnectivity = true,
    .TimeToVisible = 10 * kSecond,
};

// Has no TimeToVisible, so it shows as soon as it is raised, unless one of its dependencies
// suppresses it. The duration argument is inserted as given, so it must already be formatted for
// reading.
const Warnable varuTimeoutWarnable{
    .Code = "varu-timed-out",
    .Title = "Relay server timed out",
    .Text =
        [](const Args& a) {
          std::string name = arg(a, ArgVARURegionName);
          if (!name.empty()) {
            return base::Sprintf(
                "Larkspire hasn't heard from the '%s' relay server in %v. The server might be "
                "temporarily unavailable, or your Internet connection might be down.",
                name, arg(a, ArgDuration));
          }
          return base::Sprintf(
              "Larkspire hasn't heard from the home relay server (region ID '%v') in %v. The "
              "server might be temporarily unavailable, or your Internet connection might be "
              "down.",
              arg(a, ArgVARURegionID), arg(a, ArgDuration));
        },
    .Severity = kSeverityMedium,
    .DependsOn = {&NetworkStatusWarnable, &noVARUConnectionWarnable, &noVARUHomeWarnable},
};

const Warnable varuRegionErrorWarnable{
    .Code = "varu-region-error",
    .Title = "Relay server error",
    .Text =
        [](const Args& a) {
          return base::Sprintf("The relay server #%v is reporting an issue: %v",
                               arg(a, ArgVARURegionID), arg(a, ArgError));
        },
    .Severity = kSeverityLow,
    .DependsOn = {&NetworkStatusWarnable},
};

const Warnable noUDP4BindWarnable{
    .Code = "no-udp4-bind",
    .Title = "NAT traversal setup failure",
    .Text = StaticMessage("Larkspire couldn't listen for incoming UDP connections."),
    .Severity = kSeverityMedium,
    .DependsOn = {&NetworkStatusWarnable, &IPNStateWarnable},
    .ImpactsConnectivity = true,
};

const Warnable mapResponseTimeoutWarnable{
    .Code = "mapresponse-timeout",
    .Title = "Network map response timeout",
    .Text =
        [](const Args& a) {
          return base::Sprintf(
              "Larkspire hasn't received a network map from the coordination server in %s.",
              arg(a, ArgDuration));
        },
    .Severity = kSeverityMedium,
    .DependsOn = {&NetworkStatusWarnable, &IPNStateWarnable},
};

const Warnable tlsConnectionFailedWarnable{
    .Code = "tls-connection-failed",
    .Title = "Encrypted connection failed",
    .Text =
        [](const Args& a) {
          return base::Sprintf(
              "Larkspire could not establish an encrypted connection with '%q': %v",
              arg(a, ArgServerName), arg(a, ArgError));
        },
    .Severity = kSeverityMedium,
    .DependsOn = {&NetworkStatusWarnable},
};

const Warnable magicsockReceiveFuncWarnable{
    .Code = "magicsock-receive-func-error",
    .Title = "MagicSock function not running",
    .Text =
        [](const Args& a) {
          return base::Sprintf(
              "The MagicSock function %s is not running. You might experience connectivity "
              "issues.",
              arg(a, ArgMagicsockFunctionName));
        },
    .Severity = kSeverityMedium,
};

// Shows the error argument unchanged, so the text is empty when none is given.
const Warnable testWarnable{
    .Code = "test-warnable",
    .Title = "Test warnable",
    .Text = [](const Args& a) { return arg(a, ArgError); },
    .Severity = kSeverityLow,
};

const Warnable applyDiskConfigWarnable{
    .Code = "apply-disk-config",
    .Title = "Could not apply configuration",
    .Text =
        [](const Args& a) {
          return base::Sprintf(
              "An error occurred applying the Larkspire envknob configuration stored on disk: %v",
              arg(a, ArgError));
        },
    .Severity = kSeverityMedium,
};

const Warnable warmingUpWarnable{
    .Code = "warming-up",
    .Title = "Larkspire is starting",
    .Text = StaticMessage("Larkspire is starting. Please wait."),
    .Severity = kSeverityLow,
};

// The only Warnable here with a MapDebugFlag, so its unhealthy state is also signalled to the
// coordination server.
const Warnable IPForwardingWarnable{
    .Code = "ip-forwarding-off",
    .Title = "IP forwarding is off",
    .Text = StaticMessage("Subnet routing is enabled, but IP forwarding is disabled. Check that IP "
                          "forwarding is enabled on your machine."),
    .Severity = kSeverityMedium,
    .MapDebugFlag = "warn-ip-forwarding-off",
    .ImpactsConnectivity = true,
};

}  // namespace health
