/*
 * Walks a service and its dependencies, reads the configuration, run state and triggers, and logs
 * the lot as one indented JSON text. LogSvcState drives it: WalkServices gathers the entries,
 * EntriesJSON renders them, and the result goes out in one log call. A service handle is no more
 * than a name, so later steps look the service up again. A failed status or trigger query still
 * yields an entry, whereas a failed open or configuration query ends the walk and drops what was
 * gathered.
 */
#include "util/winutil/svcstate.h"

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json/json.h"
#include "winapi/errors.h"
#include "winapi/registry.h"

namespace util::winutil {

namespace {

// Ends in a backslash, so a service name can be appended directly.
constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";
// Trigger data longer than this is cut in the log.
constexpr size_t kMaxTriggerData = 128;

std::string Unknown(uint64_t v) { return base::Sprintf("Unknown constant %d", v); }

// The braced upper-case text of a GUID held in memory order.
std::string GUIDText(const std::array<uint8_t, 16>& b) {
  // Reads n bytes from off as a little-endian number by folding in the last byte first: 78 56 34
  // 12 gives 0x12345678. The first three GUID fields are stored this way; the last eight bytes are
  // printed in stored order.
  auto le = [&](int off, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | b[size_t(off + i)];
    return v;
  };
  return base::Sprintf("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", le(0, 4), le(4, 2),
                       le(6, 2), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

void WriteDataItem(base::json::Writer& w, const detail::TriggerDataItem& item) {
  w.BeginObject();
  w.Key("dataType");
  w.Uint(item.dataType);
  // An empty item keeps its dataType but gets no "data" key.
  if (!item.data.empty()) {
    size_t n = std::min(item.data.size(), kMaxTriggerData);
    std::string hex;
    // Two digits per byte, plus room for the truncation note.
    hex.reserve(2 * n + 40);
    base::AppendHexEncode(hex, std::span<const uint8_t>(item.data).first(n));
    // The note counts the bytes left out, not hex digits: 200 bytes give 256 digits and "...
    // (truncated 72 bytes)". Exactly 128 bytes are written whole.
    if (item.data.size() > kMaxTriggerData) {
      base::Appendf(hex, "... (truncated %d bytes)", item.data.size() - kMaxTriggerData);
    }
    w.Key("data");
    w.String(hex);
  }
  w.EndObject();
}

void WriteTrigger(base::json::Writer& w, const detail::Trigger& t) {
  w.BeginObject();
  w.Key("triggerType");
  w.Uint(t.triggerType);
  w.Key("action");
  w.Uint(t.action);
  if (t.subtype) {
    w.Key("triggerSubtype");
    w.String(GUIDText(*t.subtype));
  }
  w.Key("dataItems");
  // Null stands for a trigger without data items. The key is written either way, unlike
  // triggerSubtype, which is left out when unset.
  if (!t.dataItems) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& item : *t.dataItems) WriteDataItem(w, item);
    w.EndArray();
  }
  w.EndObject();
}

base::Result<winapi::Key> OpenServiceKey(std::string_view name, std::string_view sub = "") {
  std::string path = std::string(kServicesKey) + std::string(name);
  if (!sub.empty()) path += "\\" + std::string(sub);
  return winapi::Key::Open(winapi::HKEY::kLocalMachine, path, winapi::KEY_READ);
}

// Whether an automatic-start service is marked for a delayed start (its DelayedAutostart value).
bool DelayedAutoStart(const ServiceHandle& svc) {
  auto k = OpenServiceKey(svc.name);
  // A key that cannot be opened and a missing value both count as not delayed.
  if (!k) return false;
  auto v = k->GetIntegerValue("DelayedAutostart");
  return v && *v != 0;
}

// The Windows error code an error carries, ERROR_GEN_FAILURE (31) when it has none.
uint32_t CodeOf(const base::Error& err) { return winapi::ErrnoOf(err).value_or(31); }

struct Visited {
  ServiceHandle svc;
  winapi::ServiceConfig config;
};

detail::SvcStateLogEntry Visit(const types::logger::Logf& logf, const Visited& v) {
  winapi::ServiceStatus status{};
  if (auto st = winapi::QueryServiceStatus(v.svc.name)) {
    status = *st;
  } else {
    logf("Failed retrieving Status for service %q: %v", v.svc.name, st.error());
    // The walk goes on without a status; state 0 is in no table and so appears as "Unknown
    // constant 0".
    status = winapi::ServiceStatus{.state = 0};
  }
  detail::SvcStateLogEntry e;
  e.serviceName = v.svc.name;
  e.serviceType = detail::ServiceTypeText(v.config.service_type);
  e.state = detail::StateText(status.state);
  // The registry is consulted for the delay only when the start type is 2 (automatic).
  e.startupType = detail::StartupTypeText(v.config.start_type,
                                          v.config.start_type == 2 && DelayedAutoStart(v.svc));
  // Triggers are queried for demand-start services (3) only; other entries carry neither
  // "triggers" nor "triggersError".
  if (v.config.start_type == 3) {
    auto t = detail::QueryTriggerInfo(v.svc);
    if (t) {
      e.hasTriggers = true;
      // May still be empty after a successful query; with hasTriggers set, that is written as
      // null.
      e.triggers = std::move(*t);
    } else {
      e.triggersError = CodeOf(t.error());
    }
  }
  return e;
}

// Depth first over the service and its dependencies. A service is marked visited when it is
// taken off the stack, so one that two services depend on can be visited twice.
base::Result<std::vector<detail::SvcStateLogEntry>> WalkServices(const types::logger::Logf& logf,
                                                                 std::string_view name) {
  auto scm = ConnectToLocalSCMForRead();
  if (!scm) {
    return base::Unexpected(base::Errorf("connecting to Service Control Manager: %w", scm.error()));
  }
  auto first = OpenServiceForRead(*scm, name);
  if (!first) {
    return base::Unexpected(base::Errorf("opening service %q: %w", name, first.error()));
  }
  std::vector<ServiceHandle> stack{std::move(*first)};
  std::set<std::string> seen;
  std::vector<detail::SvcStateLogEntry> out;
  while (!stack.empty()) {
    ServiceHandle svc = std::move(stack.back());
    stack.pop_back();
    // Marking before the dependencies are examined is what ends cycles: with A -> B -> A, B finds
    // A already seen and does not push it again.
    seen.insert(svc.name);
    auto config = winapi::QueryServiceConfig(svc.name);
    if (!config) {
      return base::Unexpected(
          base::Errorf("retrieving Config for service %q: %w", svc.name, config.error()));
    }
    out.push_back(Visit(logf, Visited{svc, *config}));
    // Pushed in listed order and popped from the back, so the last dependency is visited first,
    // together with its own dependencies, before the earlier ones.
    for (const auto& dep : config->dependencies) {
      if (seen.contains(dep)) continue;
      auto h = OpenServiceForRead(*scm, dep);
      // One dependency that cannot be opened fails the whole walk, and the entries in out are
      // lost.
      if (!h) return base::Unexpected(base::Errorf("opening service %q: %w", dep, h.error()));
      stack.push_back(std::move(*h));
    }
  }
  return out;
}

}  // namespace

// Always succeeds with an empty value; the lookups themselves happen in OpenServiceForRead.
base::Result<SCManager> ConnectToLocalSCMForRead() { return SCManager{}; }

// Opening the service's registry key serves as the test of existence. The key is closed again on
// return, so the handle does not keep the service from disappearing before a later query.
base::Result<ServiceHandle> OpenServiceForRead(const SCManager&, std::string_view name) {
  auto k = OpenServiceKey(name);
  if (!k) {
    // A missing key becomes the error a service lookup would give; other errors, such as denied
    // access, pass through unchanged.
    if (base::Is(k.error(), winapi::ErrFileNotFound)) {
      return base::Unexpected(winapi::MakeErrno(winapi::ERROR_SERVICE_DOES_NOT_EXIST));
    }
    return base::Unexpected(k.error());
  }
  return ServiceHandle{std::string(name)};
}

void LogSvcState(const types::logger::Logf& logf, std::string_view name) {
  auto entries = WalkServices(logf, name);
  if (!entries) {
    logf("LogSvcState error: %v", entries.error());
    return;
  }
  auto compact = detail::EntriesJSON(*entries);
  std::string indented;
  // Either step can fail, and both failures end in the same log line; Indent runs only when there
  // is JSON to indent.
  base::Error err = compact ? base::json::Indent(indented, *compact, "", "  ") : compact.error();
  if (err) {
    logf("Error marshaling service log entries: %v", err);
    return;
  }
  std::string text = "State of service ";
  base::Appendf(text, "%q", name);
  text += " and its dependencies:\n" + indented + "\n";
  // The text is passed as an argument, not as the format, so a percent sign in a service name or
  // error cannot be taken for a directive.
  logf("%s", text);
}

namespace detail {

std::string StateText(uint32_t state) {
  switch (state) {
    case 1:
      return "STOPPED";
    case 2:
      return "START_PENDING";
    case 3:
      return "STOP_PENDING";
    case 4:
      return "RUNNING";
    case 5:
      return "CONTINUE_PENDING";
    case 6:
      return "PAUSE_PENDING";
    case 7:
      return "PAUSED";
    case 0xFFFFFFFF:
      return "NO_CHANGE";
    default:
      return Unknown(state);
  }
}

std::string ServiceTypeText(uint32_t type) {
  // Compares the whole value, not single bits, so combined flags fall through: 272 (256 + 16)
  // gives "Unknown constant 272", not "WIN32".
  switch (type) {
    case 1:
      return "KERNEL_DRIVER";
    case 2:
      return "FILE_SYSTEM_DRIVER";
    case 16:
    case 32:
      return "WIN32";
    default:
      return Unknown(type);
  }
}

std::string StartupTypeText(uint32_t start, bool delayed) {
  switch (start) {
    case 0:
      return "BOOT_START";
    case 1:
      return "SYSTEM_START";
    case 2:
      // The delayed flag has a meaning for start type 2 alone and is ignored for the others.
      return delayed ? "DELAYED_AUTO_START" : "AUTO_START";
    case 3:
      return "DEMAND_START";
    case 4:
      return "DISABLED";
    default:
      return Unknown(start);
  }
}

base::Result<std::string> EntriesJSON(const std::vector<SvcStateLogEntry>& entries) {
  std::string out;
  base::json::Writer w(&out);
  w.BeginArray();
  for (const auto& e : entries) {
    w.BeginObject();
    w.Key("serviceName");
    w.String(e.serviceName);
    w.Key("serviceType");
    w.String(e.serviceType);
    w.Key("state");
    w.String(e.state);
    w.Key("startupType");
    w.String(e.startupType);
    // Three outcomes: no key when triggers were not obtained, null when the service has none,
    // otherwise an array.
    if (e.hasTriggers) {
      w.Key("triggers");
      if (!e.triggers) {
        w.Null();
      } else {
        w.BeginArray();
        for (const auto& t : *e.triggers) WriteTrigger(w, t);
        w.EndArray();
      }
    }
    if (e.triggersError) {
      w.Key("triggersError");
      w.Uint(*e.triggersError);
    }
    w.EndObject();
  }
  w.EndArray();
  // Writer errors are checked once, after the array is closed; on failure the partial text is
  // discarded.
  if (w.error()) return base::Unexpected(w.error());
  return out;
}

// Windows keeps a service's triggers under its key as TriggerInfo\<n>, each with the values
// Type, Action, Guid (16 bytes) and, per data item i, Data<i> and DataType<i>.
base::Result<std::optional<std::vector<Trigger>>> QueryTriggerInfo(const ServiceHandle& svc) {
  // Opening the service's own key first separates a service that does not exist, an error, from
  // one without a TriggerInfo subkey, which simply has no triggers.
  if (auto k = OpenServiceKey(svc.name); !k) {
    return base::Unexpected(base::Is(k.error(), winapi::ErrFileNotFound)
                                ? winapi::MakeErrno(winapi::ERROR_SERVICE_DOES_NOT_EXIST)
                                : k.error());
  }
  auto info = OpenServiceKey(svc.name, "TriggerInfo");
  if (!info) {
    if (base::Is(info.error(), winapi::ErrFileNotFound)) return std::nullopt;
    return base::Unexpected(info.error());
  }
  auto names = info->ReadSubKeyNames();
  if (!names) return base::Unexpected(names.error());
  // Subkeys are numbered; case-insensitive order puts "10" before "2", so order by number.
  std::vector<std::pair<uint64_t, std::string>> numbered;
  for (const auto& n : *names) {
    uint64_t v = 0;
    // At most nine digits, so the number cannot overflow. For other names v may hold nonsense, but
    // ok is then false and the name is skipped.
    bool ok = !n.empty() && n.size() < 10;
    for (char c : n) ok = ok && c >= '0' && c <= '9', v = v * 10 + uint64_t(c - '0');
    if (ok) numbered.emplace_back(v, n);
  }
  std::sort(numbered.begin(), numbered.end());
  // No usable subkey counts as no triggers, so a returned vector is never empty.
  if (numbered.empty()) return std::nullopt;
  std::vector<Trigger> out;
  for (const auto& [_, n] : numbered) {
    auto k = info->OpenSubKey(n, winapi::KEY_READ);
    if (!k) return base::Unexpected(k.error());
    Trigger t;
    auto type = k->GetIntegerValue("Type");
    // Type is required, and its absence fails the whole query, including triggers already read. A
    // missing Action just stays 0.
    if (!type) return base::Unexpected(type.error());
    t.triggerType = uint32_t(*type);
    if (auto action = k->GetIntegerValue("Action")) t.action = uint32_t(*action);
    // A Guid of another length, or one with all bytes zero, leaves the subtype unset.
    if (auto guid = k->GetValue("Guid"); guid && guid->data.size() == 16) {
      std::array<uint8_t, 16> g;
      std::copy(guid->data.begin(), guid->data.end(), g.begin());
      if (g != std::array<uint8_t, 16>{}) t.subtype = g;
    }
    for (int i = 0;; i++) {
      auto data = k->GetValue(base::Sprintf("Data%d", i));
      // Items end at the first gap: with Data0 and Data2 but no Data1, only Data0 is read.
      if (!data) break;
      // Created with the first item, so a trigger without Data0 keeps dataItems unset instead of
      // an empty list.
      if (!t.dataItems) t.dataItems.emplace();
      TriggerDataItem item;
      item.data = std::move(data->data);
      if (auto dt = k->GetIntegerValue(base::Sprintf("DataType%d", i))) {
        item.dataType = uint32_t(*dt);
      }
      t.dataItems->push_back(std::move(item));
    }
    out.push_back(std::move(t));
  }
  return std::optional<std::vector<Trigger>>(std::move(out));
}

}  // namespace detail

}  // namespace util::winutil
