/*
 * Turns the caller's records into the platform's C structures, copying nested text, blobs and
 * arrays into one Arena, so a result can be used until that arena is disposed of. The longest path
 * starts in toFilter0: it looks up the field kinds of the rule's layer and passes the conditions
 * to toCondition0, which calls toValue0 for each match; toValue0 and toRange0 call each other for
 * ranges. A value that does not suit its field's kind comes back as an error, whose text FormName
 * and String help to build. A failed allocation instead stops the process.
 */
#include "wfp/marshal.h"

#include <cstring>

#include "base/format.h"
#include "winapi/errors.h"

namespace wfp {

namespace fwp = winapi::fwp;
using base::netip::Addr;
using base::netip::Prefix;

// Cuts the next aligned piece off the current block and starts a new block when padding plus n no
// longer fits, leaving the old remainder unused. Pieces are zeroed because LPTR blocks are and no
// piece is handed out twice; the converters rely on this and set only the fields they need.
void* Arena::Alloc(size_t n) {
  if (n == 0) base::Fatal("can't allocate zero bytes");
  if (n > kBlock) {
    // A long path or name gets a block of its own; the current block stays in use.
    void* big = fwp::LocalAlloc(fwp::LPTR, n);
    if (big == nullptr) {
      base::Fatal(base::Sprintf("memory allocation failed: %v", std::strerror(errno)));
    }
    blocks_.push_back(big);
    return big;
  }
  // Each allocation starts on the platform's strictest alignment; a block starts aligned.
  size_t pad = (kAlign - reinterpret_cast<uintptr_t>(next_) % kAlign) % kAlign;
  // With kAlign 16 and next_ 20 bytes into a block, pad is 12, so a request for 24 bytes takes 36
  // from left_. A fresh block always suffices, since n is at most kBlock here and needs no
  // padding.
  if (next_ == nullptr || left_ < pad + n) {
    grow();
    pad = 0;
  }
  uint8_t* p = next_ + pad;
  next_ = p + n;
  left_ -= pad + n;
  return p;
}

// Earlier blocks stay in blocks_, because pieces of them are still in use; only Dispose frees
// them.
void Arena::grow() {
  void* b = fwp::LocalAlloc(fwp::LPTR, kBlock);
  if (b == nullptr) base::Fatal(base::Sprintf("memory allocation failed: %v", std::strerror(errno)));
  blocks_.push_back(b);
  next_ = static_cast<uint8_t*>(b);
  left_ = kBlock;
}

// Ends the life of every pointer handed out. LocalFree returns null on success, so anything else
// is a failure. Resetting next_ and left_ makes a later Alloc start a new block rather than write
// into freed memory, and a second call finds nothing to free.
void Arena::Dispose() {
  for (void* b : blocks_) {
    if (fwp::LocalFree(b) != nullptr) base::Fatal(base::Sprintf("free failed: %v", std::strerror(errno)));
  }
  blocks_.clear();
  next_ = nullptr;
  left_ = 0;
}

char16_t* toUint16(Arena& a, std::string_view s) {
  if (s.empty()) return nullptr;
  std::u16string u = fwp::ToUTF16(s);
  // The extra unit is the terminator. It is not written, as the arena's memory is already zero:
  // two code units take 6 bytes, of which 4 are copied.
  auto* p = static_cast<char16_t*>(a.Alloc((u.size() + 1) * 2));
  std::memcpy(p, u.data(), u.size() * 2);
  return p;
}

uint8_t* toBytes(Arena& a, std::span<const uint8_t> b) {
  // Alloc stops the process when asked for zero bytes, so empty input must return here.
  if (b.empty()) return nullptr;
  auto* p = static_cast<uint8_t*>(a.Alloc(b.size()));
  std::memcpy(p, b.data(), b.size());
  return p;
}

uint8_t* toBytesFromString(Arena& a, std::string_view s, uint32_t* size) {
  std::u16string u = fwp::ToUTF16(s);
  *size = uint32_t((u.size() + 1) * 2);
  // The size is at least 2 because the NUL is counted, so empty text needs no early return before
  // Alloc.
  auto* p = static_cast<uint8_t*>(a.Alloc(*size));
  std::memcpy(p, u.data(), u.size() * 2);
  return p;
}

namespace {

fwp::FWPM_DISPLAY_DATA0 Display(Arena& a, const std::string& name, const std::string& desc) {
  return {toUint16(a, name), toUint16(a, desc)};
}

// Optional keys are pointers in the platform's records: a zero GUID means "none" and must become
// null, not a pointer to a zero key.
winapi::GUID* GUIDOrNull(Arena& a, const winapi::GUID& g) {
  if (IsZero(g)) return nullptr;
  auto* p = a.New<winapi::GUID>();
  *p = g;
  return p;
}

// For empty input the size is 0 and the pointer null, so the two agree.
fwp::FWP_BYTE_BLOB Blob(Arena& a, std::span<const uint8_t> b) {
  return {uint32_t(b.size()), toBytes(a, b)};
}

uint32_t V4Number(const Addr& a) {
  auto b = a.As4();
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace

fwp::FWPM_SESSION0* toSession0(Arena& a, const SessionOptions& o) {
  auto* s = a.New<fwp::FWPM_SESSION0>();
  s->displayData = Display(a, o.Name, o.Description);
  s->flags = o.Dynamic ? fwp::FWPM_SESSION_FLAG_DYNAMIC : 0;
  // The platform's field is 32 bits wide, which holds timeouts of up to about 49 days.
  s->txnWaitTimeoutInMSec = uint32_t(o.TransactionTimeout.Milliseconds());
  return s;
}

// Empty texts and empty data end up as null pointers in the record.
fwp::FWPM_PROVIDER0* toProvider0(Arena& a, const Provider& p) {
  auto* r = a.New<fwp::FWPM_PROVIDER0>();
  r->providerKey = p.ID;
  r->displayData = Display(a, p.Name, p.Description);
  r->flags = p.Persistent ? fwp::FWPM_PROVIDER_FLAG_PERSISTENT : 0;
  r->providerData = Blob(a, p.Data);
  r->serviceName = toUint16(a, p.ServiceName);
  return r;
}

fwp::FWPM_SUBLAYER0* toSublayer0(Arena& a, const Sublayer& s) {
  auto* r = a.New<fwp::FWPM_SUBLAYER0>();
  r->subLayerKey = s.ID;
  r->displayData = Display(a, s.Name, s.Description);
  r->flags = s.Persistent ? fwp::FWPM_SUBLAYER_FLAG_PERSISTENT : 0;
  r->providerKey = GUIDOrNull(a, s.Provider);
  r->providerData = Blob(a, s.ProviderData);
  r->weight = s.Weight;
  return r;
}

// The steps that can fail, conditions and weight, come before the filter itself is allocated.
// After an error, whatever was already allocated stays in the arena until it is disposed of.
base::Result<fwp::FWPM_FILTER0*> toFilter0(Arena& a, const Rule& r, const LayerTypes& layerTypes) {
  // Stands in for a layer missing from the table; it is static so that the reference below stays
  // valid. A rule with conditions then fails at its first match, while one without conditions
  // still converts.
  static const FieldTypes kNone;
  auto lt = layerTypes.find(r.Layer);
  const FieldTypes& fields = lt == layerTypes.end() ? kNone : lt->second;
  auto conds = toCondition0(a, r.Conditions, fields);
  if (!conds) return base::Unexpected(conds.error());
  // The platform holds a 64-bit weight by pointer, so it takes the same path as a Uint64 condition
  // value.
  auto weight = toValue0(a, Value(r.Weight), ValueKind::Uint64);
  if (!weight) return base::Unexpected(weight.error());
  auto* f = a.New<fwp::FWPM_FILTER0>();
  f->filterKey = r.ID;
  f->displayData = Display(a, r.Name, r.Description);
  // The flags are independent and add up, starting from the zero the arena provides.
  if (r.HardAction) f->flags |= fwp::FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT;
  if (r.PermitIfMissing) f->flags |= fwp::FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED;
  if (r.Persistent) f->flags |= fwp::FWPM_FILTER_FLAG_PERSISTENT;
  if (r.BootTime) f->flags |= fwp::FWPM_FILTER_FLAG_BOOTTIME;
  f->providerKey = GUIDOrNull(a, r.Provider);
  f->providerData = Blob(a, r.ProviderData);
  f->layerKey = r.Layer;
  f->subLayerKey = r.Sublayer;
  f->weight = *weight;
  // Count and array must agree: toCondition0 writes one entry per match and returns null for an
  // empty list.
  f->numFilterConditions = uint32_t(r.Conditions.size());
  f->filterCondition = *conds;
  // The enumerator's number is passed on as it is, so Action's values have to equal the platform's
  // action types.
  f->action.type = uint32_t(r.Action);
  f->action.calloutKey = r.Callout;
  return f;
}

base::Result<fwp::FWPM_FILTER_CONDITION0*> toCondition0(Arena& a, const std::vector<Match>& ms,
                                                        const FieldTypes& fields) {
  // Also keeps Alloc from being asked for zero bytes, which would stop the process.
  if (ms.empty()) return nullptr;
  auto* out = static_cast<fwp::FWPM_FILTER_CONDITION0*>(
      a.Alloc(ms.size() * sizeof(fwp::FWPM_FILTER_CONDITION0)));
  for (size_t i = 0; i < ms.size(); i++) {
    const Match& m = ms[i];
    auto it = fields.find(m.Field);
    // Stays empty for a field the layer does not have; toValue0 then refuses the match, so an
    // unknown field is not passed on.
    std::optional<ValueKind> k;
    if (it != fields.end()) k = it->second;
    auto v = toValue0(a, m.Value, k);
    if (!v) return base::Unexpected(base::Errorf("invalid match %v: %w", String(m), v.error()));
    out[i].fieldKey = m.Field;
    out[i].matchType = uint32_t(m.Op);
    out[i].conditionValue = *v;
  }
  return out;
}

namespace {

// Text on an unknown field, for instance, reads "cannot use a value of type text on a field of
// kind none".
base::Error WrongForm(const Value& v, std::optional<ValueKind> k) {
  return base::Errorf("cannot use a value of type %s on a field of kind %s", FormName(v),
                      k ? String(*k) : std::string("none"));
}

// A bytewise copy, so T must be trivially copyable. Pointers inside v are copied as they are; what
// they point to must already lie in the arena.
template <class T>
T* Copy(Arena& a, const T& v) {
  auto* p = static_cast<T*>(a.Alloc(sizeof(T)));
  std::memcpy(p, &v, sizeof(T));
  return p;
}

// Order is compared only after family and zone are known to match. Equal ends are allowed and make
// a range of one address.
bool ValidRange(const IPRange& r) {
  if (!r.From.IsValid() || !r.To.IsValid()) return false;
  if (r.From.Is4() != r.To.Is4() || r.From.Zone() != r.To.Zone()) return false;
  return r.From.Compare(r.To) <= 0;
}

}  // namespace

// The field's kind selects the platform type, and v must already hold a form which that kind
// takes. Numbers are not widened: a uint8_t on a Uint16 field is an error even though it would
// fit. Values of up to 32 bits sit in the result itself; larger ones are pointed to in the arena.
base::Result<fwp::FWP_VALUE0> toValue0(Arena& a, const Value& v, std::optional<ValueKind> k) {
  fwp::FWP_VALUE0 out{};
  auto fail = [&] { return base::Unexpected(WrongForm(v, k)); };
  if (!k) return fail();
  // A Range is dealt with before the main switch, and both ends are converted with the same k.
  // Kinds not listed here, such as IPAddr, refuse a Range below; address ranges come as an
  // IPRange.
  const auto* rng = std::get_if<Range>(&v);
  switch (*k) {
    case ValueKind::Uint8:
    case ValueKind::Uint16:
    case ValueKind::Uint32:
    case ValueKind::Uint64:
    case ValueKind::ByteBlob:
    case ValueKind::AppIDText:
    case ValueKind::ByteArray16:
    case ValueKind::Range:
      if (rng != nullptr) {
        if (rng->From == nullptr || rng->To == nullptr) return fail();
        return toRange0(a, *rng->From, *rng->To, k);
      }
      break;
    default:
      break;
  }
  switch (*k) {
    case ValueKind::Uint8:
      if (auto* x = std::get_if<uint8_t>(&v)) {
        out.type = fwp::FWP_UINT8, out.uint8 = *x;
      } else if (auto* p = std::get_if<IPProto>(&v)) {
        out.type = fwp::FWP_UINT8, out.uint8 = uint8_t(*p);
      } else {
        return fail();
      }
      return out;
    case ValueKind::Uint16:
      if (auto* x = std::get_if<uint16_t>(&v)) {
        out.type = fwp::FWP_UINT16, out.uint16 = *x;
        return out;
      }
      return fail();
    case ValueKind::Uint32:
      if (auto* x = std::get_if<uint32_t>(&v)) {
        out.type = fwp::FWP_UINT32, out.uint32 = *x;
      } else if (auto* f = std::get_if<ConditionFlag>(&v)) {
        out.type = fwp::FWP_UINT32, out.uint32 = uint32_t(*f);
      } else {
        return fail();
      }
      return out;
    case ValueKind::Uint64:
      if (auto* x = std::get_if<uint64_t>(&v)) {
        out.type = fwp::FWP_UINT64, out.uint64 = Copy(a, *x);
        return out;
      }
      return fail();
    case ValueKind::ByteBlob:
      if (auto* b = std::get_if<std::vector<uint8_t>>(&v)) {
        // Two allocations: the bytes, then the record pointing at them. An empty vector still gets
        // a record, with size 0 and null data.
        out.type = fwp::FWP_BYTE_BLOB_TYPE, out.byteBlob = Copy(a, Blob(a, *b));
        return out;
      }
      return fail();
    case ValueKind::AppIDText:
      if (auto* s = std::get_if<std::string>(&v)) {
        fwp::FWP_BYTE_BLOB blob{};
        // The blob's size counts the NUL, so text of two code units makes a blob of 6 bytes.
        blob.data = toBytesFromString(a, *s, &blob.size);
        out.type = fwp::FWP_BYTE_BLOB_TYPE, out.byteBlob = Copy(a, blob);
        return out;
      }
      return fail();
    case ValueKind::ByteArray16:
      if (auto* b = std::get_if<std::array<uint8_t, 16>>(&v)) {
        fwp::FWP_BYTE_ARRAY16 arr;
        std::memcpy(arr.byteArray16, b->data(), 16);
        out.type = fwp::FWP_BYTE_ARRAY16_TYPE, out.byteArray16 = Copy(a, arr);
        return out;
      }
      return fail();
    case ValueKind::SID:
      if (auto* sid = std::get_if<winapi::SID>(&v)) {
        // The form is right but the content is not, so the platform's own error code is returned
        // instead of the wrong-form message.
        if (!sid->IsValid()) return base::Unexpected(winapi::MakeErrno(winapi::ERROR_INVALID_SID));
        std::vector<uint8_t> bin = sid->Binary();
        out.type = fwp::FWP_SID, out.sid = toBytes(a, bin);
        return out;
      }
      return fail();
    case ValueKind::HardwareAddr:
      if (auto* hw = std::get_if<HardwareAddr>(&v)) {
        // The platform type has room for exactly 6 bytes; longer hardware addresses are refused,
        // not cut.
        if (hw->Bytes.size() != 6) return fail();
        fwp::FWP_BYTE_ARRAY6 arr;
        std::memcpy(arr.byteArray6, hw->Bytes.data(), 6);
        out.type = fwp::FWP_BYTE_ARRAY6_TYPE, out.byteArray6 = Copy(a, arr);
        return out;
      }
      return fail();
    case ValueKind::IPAddr:
      if (auto* ip = std::get_if<Addr>(&v)) {
        // The family decides the type: IPv4 is a plain 32-bit number, IPv6 a pointer to 16 bytes.
        if (ip->Is4()) {
          out.type = fwp::FWP_UINT32, out.uint32 = V4Number(*ip);
          return out;
        }
        if (ip->Is6()) {
          fwp::FWP_BYTE_ARRAY16 arr;
          auto b = ip->As16();
          std::memcpy(arr.byteArray16, b.data(), 16);
          out.type = fwp::FWP_BYTE_ARRAY16_TYPE, out.byteArray16 = Copy(a, arr);
          return out;
        }
        return fail();
      }
      if (auto* p = std::get_if<Prefix>(&v)) {
        if (!p->IsValid()) return fail();
        if (p->Addr().Is4()) {
          fwp::FWP_V4_ADDR_AND_MASK m{V4Number(p->Masked().Addr()),
                                      p->Bits() == 0 ? 0u : 0xFFFFFFFFu << (32 - p->Bits())};
          out.type = fwp::FWP_V4_ADDR_MASK, out.v4AddrMask = Copy(a, m);
          return out;
        }
        fwp::FWP_V6_ADDR_AND_MASK m{};
        auto b = p->Addr().As16();
        std::memcpy(m.addr, b.data(), 16);
        m.prefixLength = uint8_t(p->Bits());
        out.type = fwp::FWP_V6_ADDR_MASK, out.v6AddrMask = Copy(a, m);
        return out;
      }
      if (auto* r = std::get_if<IPRange>(&v)) {
        if (!ValidRange(*r)) return base::Unexpected(base::Errorf("invalid IPRange %v", String(v)));
        return toRange0(a, Value(r->From), Value(r->To), k);
      }
      return fail();
    case ValueKind::SecurityDescriptor:
      if (auto* sd = std::get_if<winapi::SecurityDescriptor>(&v)) {
        // The self-relative form holds offsets instead of pointers, so it can be copied as flat
        // bytes.
        std::vector<uint8_t> rel = sd->SelfRelative();
        fwp::FWP_BYTE_BLOB blob{uint32_t(rel.size()), toBytes(a, rel)};
        out.type = fwp::FWP_SECURITY_DESCRIPTOR_TYPE, out.sd = Copy(a, blob);
        return out;
      }
      return fail();
    case ValueKind::Range:
      return fail();  // only a Range, handled above
    case ValueKind::TokenInformation:
    case ValueKind::Prefix:
      return fail();
  }
  return fail();
}

base::Result<fwp::FWP_VALUE0> toRange0(Arena& a, const Value& from, const Value& to,
                                       std::optional<ValueKind> k) {
  // Without this check an end that is itself a Range would lead toValue0 back here and nest one
  // range record in another.
  if (std::holds_alternative<Range>(from) || std::holds_alternative<Range>(to)) {
    return base::Unexpected(base::Errorf("can't have a Range of Ranges"));
  }
  auto lo = toValue0(a, from, k);
  if (!lo) return lo;
  auto hi = toValue0(a, to, k);
  if (!hi) return hi;
  // One kind can still give two types: under IPAddr an IPv4 end is a number and an IPv6 end a byte
  // array, which cannot bound one range.
  if (lo->type != hi->type) {
    return base::Unexpected(
        base::Errorf("range type mismatch: %s vs. %s", FormName(from), FormName(to)));
  }
  fwp::FWP_RANGE0 r{*lo, *hi};
  fwp::FWP_VALUE0 out{};
  out.type = fwp::FWP_RANGE_TYPE;
  out.rangeValue = Copy(a, r);
  return out;
}

// The variant's index selects the name, so the table must follow the order of Value's
// alternatives: index 7, std::string, reads "text". The assertion checks the number of names, not
// their order.
std::string FormName(const Value& v) {
  static constexpr const char* kNames[] = {
      "uint8",  "uint16",  "uint32",     "uint64",       "IPProto",          "ConditionFlag",
      "bytes",  "text",    "SID",        "byte array 16", "HardwareAddr",    "Addr",
      "Prefix", "IPRange", "SecurityDescriptor", "TokenInformation", "Range"};
  static_assert(std::size(kNames) == std::variant_size_v<Value::variant>);
  return kNames[v.index()];
}

std::string String(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                      std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, IPProto> || std::is_same_v<T, ConditionFlag>) {
          return wfp::String(x);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>> ||
                             std::is_same_v<T, std::array<uint8_t, 16>>) {
          std::string s = "[";
          // The bytes 1 and 255 print as "[1 255]".
          for (size_t i = 0; i < x.size(); i++) s += (i ? " " : "") + std::to_string(x[i]);
          return s + "]";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, winapi::SID> || std::is_same_v<T, Addr> ||
                             std::is_same_v<T, Prefix>) {
          return x.String();
        } else if constexpr (std::is_same_v<T, HardwareAddr>) {
          std::string s;
          for (size_t i = 0; i < x.Bytes.size(); i++) s += base::Sprintf(i ? ":%02x" : "%02x", x.Bytes[i]);
          return s;
        } else if constexpr (std::is_same_v<T, IPRange>) {
          return x.From.String() + "-" + x.To.String();
        } else if constexpr (std::is_same_v<T, winapi::SecurityDescriptor>) {
          return x.SDDL();
        } else if constexpr (std::is_same_v<T, TokenInformation>) {
          return "{}";
        } else {
          // Calls itself for the ends, so a range from 80 to 90 prints as "{80 90}"; a missing end
          // prints as "<nil>".
          return "{" + (x.From ? String(*x.From) : "<nil>") + " " + (x.To ? String(*x.To) : "<nil>") + "}";
        }
      },
      static_cast<const Value::variant&>(v));
}

// The form is named next to the value because the text 80 and the number 80 print alike.
std::string String(const Match& m) {
  return base::Sprintf("%s %s %v (%s)", wfp::String(m.Field), wfp::String(m.Op), String(m.Value),
                       FormName(m.Value));
}

}  // namespace wfp
