/*
 * Turns the platform's numbers and GUIDs into display text and settles which kind of value a layer
 * field takes. The GUID, action, flag and protocol texts fall back to the raw value when it has no
 * name. One table of data types answers both the text and the kind lookups through the same row
 * search. fieldType checks the field type and key first and asks that table last. Session::Layers
 * reaches it for the fields it reads, so an error here also makes Session::New fail.
 */
#include "wfp/types.h"

#include <map>

#include "base/format.h"

namespace wfp {

namespace fwp = winapi::fwp;

namespace {

// Names of well-known GUIDs, with the FWPM_, CONDITION_ and LAYER_ prefixes dropped.
const std::map<std::string, std::string>& Names() {
  // The initializer runs once, on the first call, and the language makes that safe between
  // threads. The map is never freed, so names can still be looked up while other statics are
  // destroyed at exit.
  static const auto* m = [] {
    const std::pair<const winapi::GUID*, const char*> rows[] = {
        {&fwp::FWPM_LAYER_ALE_AUTH_CONNECT_V4, "ALE_AUTH_CONNECT_V4"},
        {&fwp::FWPM_LAYER_ALE_AUTH_CONNECT_V6, "ALE_AUTH_CONNECT_V6"},
        {&fwp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, "ALE_AUTH_RECV_ACCEPT_V4"},
        {&fwp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, "ALE_AUTH_RECV_ACCEPT_V6"},
        {&fwp::FWPM_CONDITION_ALE_APP_ID, "ALE_APP_ID"},
        {&fwp::FWPM_CONDITION_FLAGS, "FLAGS"},
        {&fwp::FWPM_CONDITION_IP_LOCAL_ADDRESS, "IP_LOCAL_ADDRESS"},
        {&fwp::FWPM_CONDITION_IP_LOCAL_INTERFACE, "IP_LOCAL_INTERFACE"},
        {&fwp::FWPM_CONDITION_IP_LOCAL_PORT, "IP_LOCAL_PORT"},
        {&fwp::FWPM_CONDITION_IP_PROTOCOL, "IP_PROTOCOL"},
        {&fwp::FWPM_CONDITION_IP_REMOTE_ADDRESS, "IP_REMOTE_ADDRESS"},
        {&fwp::FWPM_CONDITION_IP_REMOTE_PORT, "IP_REMOTE_PORT"},
    };
    auto* out = new std::map<std::string, std::string>();
    // The key is the GUID's own String() form, the same text that String(GUID) searches for. Both
    // sides must keep using one form or no name would be found.
    for (const auto& [g, name] : rows) out->emplace(g->String(), name);
    return out;
  }();
  return *m;
}

}  // namespace

std::string String(const winapi::GUID& id) {
  std::string s = id.String();
  auto it = Names().find(s);
  return it == Names().end() ? s : it->second;
}

// The null test has to come first, since the right side dereferences the pointer.
bool IsZero(const FieldID* id) { return id == nullptr || IsZero(*id); }

std::string String(Action a) {
  // There is no default case: a number outside the enumeration leaves the switch and gets the
  // numeric text, so 7 gives "Action(7)".
  switch (a) {
    case Action::Block:
      return "Block";
    case Action::Permit:
      return "Permit";
    case Action::CalloutUnknown:
      return "CalloutUnknown";
    case Action::CalloutTerminating:
      return "CalloutTerminating";
    case Action::CalloutInspection:
      return "CalloutInspection";
  }
  return base::Sprintf("Action(%d)", uint32_t(a));
}

std::string String(MatchType m) {
  // The position is the enumerator's number, so the order must follow MatchType: 5 is "in" and 11
  // is "pfx".
  static constexpr const char* kTexts[] = {"==",     ">",      "<",       ">=",  "<=",
                                           "in",     "F[all]", "F[any]",  "F[none]",
                                           "i==",    "!=",     "pfx",     "!pfx"};
  // A number past the table gives an empty text rather than a numeric one; 13 is the first of
  // these.
  return uint32_t(m) < std::size(kTexts) ? kTexts[uint32_t(m)] : "";
}

std::string String(ConditionFlag f) {
  // Spelled as the platform's display texts have them.
  static const std::map<uint32_t, const char*> kTexts = {
      {0x1, "IsLoopback"},
      {0x2, "IsIPSecSecured"},
      {0x4, "IsReauthorize"},
      {0x8, "IsWildcardBind"},
      {0x10, "IsRawEndpoint"},
      {0x20, "IsFragmant"},
      {0x40, "IsFragmantGroup"},
      {0x80, "IsIPSecNATTReclassify"},
      {0x100, "IsRequiresALEClassify"},
      {0x200, "IsImplicitBind"},
      {0x400, "IsReassembled"},
      {0x4000, "IsNameAppSpecified"},
      {0x8000, "IsPromiscuous"},
      {0x10000, "IsAuthFW"},
      {0x20000, "IsReclassify"},
      {0x40000, "IsOutboundPassThru"},
      {0x80000, "IsInboundPassThru"},
      {0x100000, "IsConnectionRedirected"},
  };
  // Only a single listed bit matches. A combination is not split up: 0x1 and 0x2 together are 3,
  // which gives "ConditionFlag(3)", and the unlisted 0x800 gives "ConditionFlag(2048)".
  auto it = kTexts.find(uint32_t(f));
  return it != kTexts.end() ? it->second : base::Sprintf("ConditionFlag(%d)", uint32_t(f));
}

std::string String(IPProto p) {
  switch (p) {
    case IPProto::ICMP:
      return "ICMP";
    case IPProto::TCP:
      return "TCP";
    case IPProto::UDP:
      return "UDP";
    case IPProto::ICMPV6:
      return "ICMPV6";
  }
  return base::Sprintf("IPProto(%d)", uint8_t(p));
}

namespace {

struct DataTypeRow {
  uint32_t value;
  const char* text;
  // Empty for a data type that has a text but cannot be the kind of a field.
  std::optional<ValueKind> kind;
};
// Rows are found by value and not by position, because the platform's numbers have gaps. Several
// data types may share one kind: both address masks give Prefix.
const DataTypeRow kDataTypes[] = {
    {fwp::FWP_EMPTY, "Empty", std::nullopt},
    {fwp::FWP_UINT8, "Uint8", ValueKind::Uint8},
    {fwp::FWP_UINT16, "Uint16", ValueKind::Uint16},
    {fwp::FWP_UINT32, "Uint32", ValueKind::Uint32},
    {fwp::FWP_UINT64, "Uint64", ValueKind::Uint64},
    {fwp::FWP_BYTE_ARRAY16_TYPE, "ByteArray16", ValueKind::ByteArray16},
    {fwp::FWP_BYTE_BLOB_TYPE, "ByteBlob", ValueKind::ByteBlob},
    {fwp::FWP_SID, "SID", ValueKind::SID},
    {fwp::FWP_SECURITY_DESCRIPTOR_TYPE, "SecurityDescriptor", ValueKind::SecurityDescriptor},
    {fwp::FWP_TOKEN_INFORMATION_TYPE, "TokenInformation", ValueKind::TokenInformation},
    {fwp::FWP_TOKEN_ACCESS_INFORMATION_TYPE, "TokenAccessInformation",
     ValueKind::SecurityDescriptor},
    {fwp::FWP_BYTE_ARRAY6_TYPE, "Array6", ValueKind::HardwareAddr},
    {fwp::FWP_BITMAP_INDEX_TYPE, "BitmapIndex", ValueKind::Uint8},
    {fwp::FWP_V4_ADDR_MASK, "V4AddrMask", ValueKind::Prefix},
    {fwp::FWP_V6_ADDR_MASK, "V6AddrMask", ValueKind::Prefix},
    {fwp::FWP_RANGE_TYPE, "Range", ValueKind::Range},
};

// The result points into the constant table and stays valid; null means that no row has this
// number.
const DataTypeRow* RowOf(DataType t) {
  for (const auto& r : kDataTypes) {
    if (r.value == uint32_t(t)) return &r;
  }
  return nullptr;
}

}  // namespace

std::string String(DataType t) {
  const DataTypeRow* r = RowOf(t);
  return r ? r->text : base::Sprintf("dataType(%d)", uint32_t(t));
}

std::optional<ValueKind> KindOf(DataType t) {
  const DataTypeRow* r = RowOf(t);
  // None covers two cases, an unknown number and the known type Empty.
  return r ? r->kind : std::nullopt;
}

std::string String(ValueKind k) {
  // Indexed by the enumerator's position, so a new kind needs its text at the same place:
  // AppIDText is 6 and gives "application ID text".
  static constexpr const char* kTexts[] = {
      "uint8",  "uint16",        "uint32",          "uint64",      "byte array 16",
      "byte blob", "application ID text", "SID",    "security descriptor",
      "token information", "hardware address", "IP address", "prefix", "range"};
  return kTexts[size_t(k)];
}

base::Result<ValueKind> fieldType(const winapi::fwp::FWPM_FIELD0& f) {
  auto dt = DataType(f.dataType);
  // This must precede the table lookup, which would turn an IPv4 address field stored as
  // FWP_UINT32 into a plain Uint32 kind.
  if (f.type == fwp::FWPM_FIELD_IP_ADDRESS) {
    if (f.dataType == fwp::FWP_UINT32 || f.dataType == fwp::FWP_BYTE_ARRAY16_TYPE) {
      return ValueKind::IPAddr;
    }
    return base::Unexpected(base::Errorf(
        "field has IP address type, but underlying datatype is %s (want Uint32 or ByteArray16)",
        String(dt)));
  }
  if (f.type == fwp::FWPM_FIELD_FLAGS) {
    if (f.dataType == fwp::FWP_UINT32) return ValueKind::Uint32;
    return base::Unexpected(base::Errorf(
        "field has flag type, but underlying datatype is %s (want Uint32)", String(dt)));
  }
  // The key is optional, so it is tested before it is read. The application ID is told from other
  // blobs by its key alone; without a key the field stays a ByteBlob.
  if (f.dataType == fwp::FWP_BYTE_BLOB_TYPE && f.fieldKey != nullptr &&
      *f.fieldKey == fwp::FWPM_CONDITION_ALE_APP_ID) {
    return ValueKind::AppIDText;
  }
  // Reports Empty as unknown too, since its row holds no kind.
  if (auto k = KindOf(dt)) return *k;
  return base::Unexpected(base::Errorf("unknown data type %s", String(dt)));
}

}  // namespace wfp
