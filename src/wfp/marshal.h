// The records callers describe filtering-platform objects in, and their conversion into the
// platform's structures, built in a marshalling arena that lives for one call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/time.h"
#include "winapi/fwpuclnt.h"
#include "winapi/security.h"
#include "winapi/sid.h"
#include "wfp/types.h"

namespace wfp {

// The value kind of each field of one layer, and of every layer of a session.
using FieldTypes = std::map<FieldID, ValueKind, IDLess>;
using LayerTypes = std::map<LayerID, FieldTypes, IDLess>;

// An IP address range, first and last address.
struct IPRange {
  base::netip::Addr From, To;
};
// A hardware (MAC) address.
struct HardwareAddr {
  std::vector<uint8_t> Bytes;
};

struct Value;
// A range of two values.
struct Range {
  std::shared_ptr<const Value> From, To;
};

// A condition value in one of the forms a field can take.
struct Value : std::variant<uint8_t, uint16_t, uint32_t, uint64_t, IPProto, ConditionFlag,
                            std::vector<uint8_t>, std::string, winapi::SID,
                            std::array<uint8_t, 16>, HardwareAddr, base::netip::Addr,
                            base::netip::Prefix, IPRange, winapi::SecurityDescriptor,
                            TokenInformation, Range> {
  using variant::variant;
  Value(const char* s) : variant(std::string(s)) {}
};
inline Value ValueOf(IPProto p) { return p; }
inline Value ValueOf(ConditionFlag f) { return f; }
inline Range MakeRange(Value from, Value to) {
  return {std::make_shared<const Value>(std::move(from)), std::make_shared<const Value>(std::move(to))};
}
// The name of a value's form, for messages.
std::string FormName(const Value& v);
// The value in its default text form.
std::string String(const Value& v);

// One condition of a rule.
struct Match {
  FieldID Field;
  MatchType Op = MatchType::Equal;
  wfp::Value Value;
};
// "<field> <op> <value> (<form>)".
std::string String(const Match& m);

struct SessionOptions {
  std::string Name;
  std::string Description;
  bool Dynamic = false;  // the session's objects go when it ends
  base::Duration TransactionTimeout;
};

struct Provider {
  ProviderID ID;
  std::string Name;
  std::string Description;
  bool Persistent = false;
  std::vector<uint8_t> Data;
  std::string ServiceName;
};

struct Sublayer {
  SublayerID ID;
  std::string Name;
  std::string Description;
  bool Persistent = false;
  ProviderID Provider;  // zero for none
  std::vector<uint8_t> ProviderData;
  uint16_t Weight = 0;
};

// One filter.
struct Rule {
  RuleID ID;
  uint64_t KernelID = 0;  // not sent on add
  std::string Name;
  std::string Description;
  LayerID Layer;
  SublayerID Sublayer;
  uint64_t Weight = 0;
  std::vector<Match> Conditions;
  wfp::Action Action = wfp::Action::Block;
  CalloutID Callout;
  bool PermitIfMissing = false;
  bool HardAction = false;
  bool Persistent = false;
  bool BootTime = false;
  ProviderID Provider;  // zero for none
  std::vector<uint8_t> ProviderData;
  bool Disabled = false;  // not sent on add
};

// Memory for one call's records: 4096-byte blocks of LocalAlloc(LPTR), released together.
// Allocations are aligned for any platform record, so their pointers and 64-bit members are read
// where they belong.
class Arena {
 public:
  static constexpr size_t kBlock = 4096;
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { Dispose(); }

  // n bytes of zeroed memory; n = 0 stops the process. Items above 4096 bytes get a block of
  // their own.
  void* Alloc(size_t n);
  template <class T>
  T* New() {
    static_assert(alignof(T) <= kAlign);
    return static_cast<T*>(Alloc(sizeof(T)));
  }
  // Frees every block; the arena can be used again.
  void Dispose();

 private:
  static constexpr size_t kAlign = alignof(std::max_align_t);
  void grow();
  std::vector<void*> blocks_;
  uint8_t* next_ = nullptr;
  size_t left_ = 0;
};

// NUL-terminated UTF-16 in the arena; null for empty text.
char16_t* toUint16(Arena& a, std::string_view s);
// A copy in the arena; null for no bytes.
uint8_t* toBytes(Arena& a, std::span<const uint8_t> b);
// UTF-16 with its NUL in the arena, also for empty text; *size gets its length in bytes.
uint8_t* toBytesFromString(Arena& a, std::string_view s, uint32_t* size);

winapi::fwp::FWPM_SESSION0* toSession0(Arena& a, const SessionOptions& o);
winapi::fwp::FWPM_PROVIDER0* toProvider0(Arena& a, const Provider& p);
winapi::fwp::FWPM_SUBLAYER0* toSublayer0(Arena& a, const Sublayer& s);
base::Result<winapi::fwp::FWPM_FILTER0*> toFilter0(Arena& a, const Rule& r,
                                                   const LayerTypes& layerTypes);
// The conditions as one array (null when there are none).
base::Result<winapi::fwp::FWPM_FILTER_CONDITION0*> toCondition0(Arena& a,
                                                                const std::vector<Match>& ms,
                                                                const FieldTypes& fields);
// One value for a field of kind k (none: the field is unknown) as the platform's type and word.
base::Result<winapi::fwp::FWP_VALUE0> toValue0(Arena& a, const Value& v,
                                               std::optional<ValueKind> k);
base::Result<winapi::fwp::FWP_VALUE0> toRange0(Arena& a, const Value& from, const Value& to,
                                               std::optional<ValueKind> k);

}  // namespace wfp
