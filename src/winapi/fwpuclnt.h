// The filtering platform's management calls (sessions, providers, sublayers, filters, application
// IDs), kept in the process and enforced with nftables in the caller's network namespace.
//
// A session is one nftables table of family inet with two chains: the inbound authorisation
// layers (RECV_ACCEPT) hook input, the outbound ones (CONNECT) hook output. Its filters become
// rules in the order the platform evaluates them (higher sublayer weight, then higher filter
// weight, then the order they were added), each with the filter's display name as its comment.
// Each filter is one rule added in JSON at its place and deleted by its handle, so a change
// leaves every other rule as it was.
// The layers authorise flows, not packets: packets of a flow already admitted pass. A dynamic
// session's table is owned by the session's netlink socket, so the kernel removes it, and every
// filter with it, when the session closes or its process ends.
//
// The program's own traffic: an application ID condition matches sockets that carry that
// application's mark (SO_MARK), which TagSocket gives the sockets of this program.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "winapi/guid.h"

namespace winapi::fwp {

// Codes of the platform.
inline constexpr uint32_t FWP_E_FILTER_NOT_FOUND = 0x80320003;
inline constexpr uint32_t FWP_E_LAYER_NOT_FOUND = 0x80320004;
inline constexpr uint32_t FWP_E_PROVIDER_NOT_FOUND = 0x80320005;
inline constexpr uint32_t FWP_E_SUBLAYER_NOT_FOUND = 0x80320007;
inline constexpr uint32_t FWP_E_ALREADY_EXISTS = 0x80320009;
inline constexpr uint32_t FWP_E_CONDITION_NOT_FOUND = 0x80320012;
inline constexpr uint32_t FWP_E_INVALID_PARAMETER = 0x80320035;

// Layers the stand-in enforces.
inline constexpr GUID FWPM_LAYER_ALE_AUTH_CONNECT_V4{
    0xC38D57D1, 0x05A7, 0x4C33, {0x90, 0x4F, 0x7F, 0xBC, 0xEE, 0xE6, 0x0E, 0x82}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_CONNECT_V6{
    0x4A72393B, 0x319F, 0x44BC, {0x84, 0xC3, 0xBA, 0x54, 0xDC, 0xB3, 0xB6, 0xB4}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4{
    0xE1CD9FE7, 0xF4B5, 0x4273, {0x96, 0xC0, 0x59, 0x2E, 0x48, 0x7B, 0x86, 0x50}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6{
    0xA3B42C97, 0x9F04, 0x4672, {0xB8, 0x7E, 0xCE, 0xE9, 0xC4, 0x83, 0x25, 0x7F}};
// Condition fields the stand-in enforces on those layers.
inline constexpr GUID FWPM_CONDITION_ALE_APP_ID{
    0xD78E1E87, 0x8644, 0x4EA5, {0x94, 0x37, 0xD8, 0x09, 0xEC, 0xEF, 0xC9, 0x71}};
inline constexpr GUID FWPM_CONDITION_FLAGS{
    0x632CE23B, 0x5167, 0x435C, {0x86, 0xD7, 0xE9, 0x03, 0x68, 0x4A, 0xA8, 0x0C}};
inline constexpr GUID FWPM_CONDITION_IP_LOCAL_ADDRESS{
    0xD9EE00DE, 0xC1EF, 0x4617, {0xBF, 0xE3, 0xFF, 0xD8, 0xF5, 0xA0, 0x89, 0x57}};
inline constexpr GUID FWPM_CONDITION_IP_LOCAL_INTERFACE{
    0x4CD62A49, 0x59C3, 0x4969, {0xB7, 0xF3, 0xBD, 0xA5, 0xD3, 0x28, 0x90, 0xA4}};
inline constexpr GUID FWPM_CONDITION_IP_LOCAL_PORT{
    0x0C1BA1AF, 0x5765, 0x453F, {0xAF, 0x22, 0xA8, 0xF7, 0x91, 0xAC, 0x77, 0x5B}};
inline constexpr GUID FWPM_CONDITION_IP_PROTOCOL{
    0x3971EF2B, 0x623E, 0x4F9A, {0x8C, 0xB1, 0x6E, 0x79, 0xB8, 0x06, 0xB9, 0xA7}};
inline constexpr GUID FWPM_CONDITION_IP_REMOTE_ADDRESS{
    0xB235AE9A, 0x1D64, 0x49B8, {0xA4, 0x4C, 0x5F, 0xF3, 0xD9, 0x09, 0x50, 0x45}};
inline constexpr GUID FWPM_CONDITION_IP_REMOTE_PORT{
    0xC35A604D, 0xD22B, 0x4E1A, {0x91, 0xB4, 0x68, 0xF6, 0x74, 0xEE, 0x67, 0x4B}};

// Actions and match types.
inline constexpr uint32_t FWP_ACTION_BLOCK = 0x1001;
inline constexpr uint32_t FWP_ACTION_PERMIT = 0x1002;
inline constexpr uint32_t FWP_ACTION_CALLOUT_TERMINATING = 0x5003;
inline constexpr uint32_t FWP_ACTION_CALLOUT_INSPECTION = 0x6004;
inline constexpr uint32_t FWP_ACTION_CALLOUT_UNKNOWN = 0x4005;
inline constexpr uint32_t FWP_MATCH_EQUAL = 0;
inline constexpr uint32_t FWP_MATCH_GREATER = 1;
inline constexpr uint32_t FWP_MATCH_LESS = 2;
inline constexpr uint32_t FWP_MATCH_GREATER_OR_EQUAL = 3;
inline constexpr uint32_t FWP_MATCH_LESS_OR_EQUAL = 4;
inline constexpr uint32_t FWP_MATCH_RANGE = 5;
inline constexpr uint32_t FWP_MATCH_FLAGS_ALL_SET = 6;
inline constexpr uint32_t FWP_MATCH_FLAGS_ANY_SET = 7;
inline constexpr uint32_t FWP_MATCH_FLAGS_NONE_SET = 8;
inline constexpr uint32_t FWP_MATCH_EQUAL_CASE_INSENSITIVE = 9;
inline constexpr uint32_t FWP_MATCH_NOT_EQUAL = 10;
inline constexpr uint32_t FWP_MATCH_PREFIX = 11;
inline constexpr uint32_t FWP_MATCH_NOT_PREFIX = 12;
// The loopback flag of FWPM_CONDITION_FLAGS.
inline constexpr uint32_t FWP_CONDITION_FLAG_IS_LOOPBACK = 0x1;

// FWP_DATA_TYPE.
inline constexpr uint32_t FWP_EMPTY = 0;
inline constexpr uint32_t FWP_UINT8 = 1;
inline constexpr uint32_t FWP_UINT16 = 2;
inline constexpr uint32_t FWP_UINT32 = 3;
inline constexpr uint32_t FWP_UINT64 = 4;
inline constexpr uint32_t FWP_BYTE_ARRAY16_TYPE = 11;
inline constexpr uint32_t FWP_BYTE_BLOB_TYPE = 12;
inline constexpr uint32_t FWP_SID = 13;
inline constexpr uint32_t FWP_SECURITY_DESCRIPTOR_TYPE = 14;
inline constexpr uint32_t FWP_TOKEN_INFORMATION_TYPE = 15;
inline constexpr uint32_t FWP_TOKEN_ACCESS_INFORMATION_TYPE = 16;
inline constexpr uint32_t FWP_BYTE_ARRAY6_TYPE = 18;
inline constexpr uint32_t FWP_BITMAP_INDEX_TYPE = 19;
inline constexpr uint32_t FWP_V4_ADDR_MASK = 256;
inline constexpr uint32_t FWP_V6_ADDR_MASK = 257;
inline constexpr uint32_t FWP_RANGE_TYPE = 258;
// FWPM_FIELD_TYPE.
inline constexpr uint32_t FWPM_FIELD_RAW_DATA = 0;
inline constexpr uint32_t FWPM_FIELD_IP_ADDRESS = 1;
inline constexpr uint32_t FWPM_FIELD_FLAGS = 2;

// Flags of the records.
inline constexpr uint32_t FWPM_SESSION_FLAG_DYNAMIC = 0x1;
inline constexpr uint32_t FWPM_PROVIDER_FLAG_PERSISTENT = 0x1;
inline constexpr uint32_t FWPM_SUBLAYER_FLAG_PERSISTENT = 0x1;
inline constexpr uint32_t FWPM_FILTER_FLAG_PERSISTENT = 0x1;
inline constexpr uint32_t FWPM_FILTER_FLAG_BOOTTIME = 0x2;
inline constexpr uint32_t FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT = 0x8;
inline constexpr uint32_t FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED = 0x10;
// The authentication service FwpmEngineOpen0 takes.
inline constexpr uint32_t RPC_C_AUTHN_WINNT = 10;

// The platform's records, in their C layouts (natural alignment, 64-bit pointers).
using HANDLE = void*;

struct FWP_BYTE_BLOB {
  uint32_t size;
  uint8_t* data;
};
struct FWP_BYTE_ARRAY16 {
  uint8_t byteArray16[16];
};
struct FWP_BYTE_ARRAY6 {
  uint8_t byteArray6[6];
};
struct FWP_V4_ADDR_AND_MASK {
  uint32_t addr;
  uint32_t mask;
};
struct FWP_V6_ADDR_AND_MASK {
  uint8_t addr[16];
  uint8_t prefixLength;
};
struct FWP_RANGE0;
// FWP_VALUE0 and FWP_CONDITION_VALUE0 share this layout: the type, then one word.
struct FWP_VALUE0 {
  uint32_t type;
  union {
    uint8_t uint8;
    uint16_t uint16;
    uint32_t uint32;
    uint64_t* uint64;
    FWP_BYTE_ARRAY16* byteArray16;
    FWP_BYTE_ARRAY6* byteArray6;
    FWP_BYTE_BLOB* byteBlob;
    void* sid;
    FWP_BYTE_BLOB* sd;
    FWP_V4_ADDR_AND_MASK* v4AddrMask;
    FWP_V6_ADDR_AND_MASK* v6AddrMask;
    FWP_RANGE0* rangeValue;
  };
};
using FWP_CONDITION_VALUE0 = FWP_VALUE0;
struct FWP_RANGE0 {
  FWP_VALUE0 valueLow;
  FWP_VALUE0 valueHigh;
};
struct FWPM_DISPLAY_DATA0 {
  char16_t* name;
  char16_t* description;
};
struct FWPM_SESSION0 {
  GUID sessionKey;
  FWPM_DISPLAY_DATA0 displayData;
  uint32_t flags;
  uint32_t txnWaitTimeoutInMSec;
  uint32_t processId;
  void* sid;
  char16_t* username;
  int32_t kernelMode;
};
struct FWPM_PROVIDER0 {
  GUID providerKey;
  FWPM_DISPLAY_DATA0 displayData;
  uint32_t flags;
  FWP_BYTE_BLOB providerData;
  char16_t* serviceName;
};
struct FWPM_SUBLAYER0 {
  GUID subLayerKey;
  FWPM_DISPLAY_DATA0 displayData;
  uint32_t flags;
  GUID* providerKey;
  FWP_BYTE_BLOB providerData;
  uint16_t weight;
};
struct FWPM_FILTER_CONDITION0 {
  GUID fieldKey;
  uint32_t matchType;
  FWP_CONDITION_VALUE0 conditionValue;
};
struct FWPM_ACTION0 {
  uint32_t type;
  union {
    GUID filterType;
    GUID calloutKey;
  };
};
struct FWPM_FILTER0 {
  GUID filterKey;
  FWPM_DISPLAY_DATA0 displayData;
  uint32_t flags;
  GUID* providerKey;
  FWP_BYTE_BLOB providerData;
  GUID layerKey;
  GUID subLayerKey;
  FWP_VALUE0 weight;
  uint32_t numFilterConditions;
  FWPM_FILTER_CONDITION0* filterCondition;
  FWPM_ACTION0 action;
  union {
    uint64_t rawContext;
    GUID providerContextKey;
  };
  GUID* reserved;
  uint64_t filterId;
  FWP_VALUE0 effectiveWeight;
};
struct FWPM_FIELD0 {
  GUID* fieldKey;
  uint32_t type;
  uint32_t dataType;
};
struct FWPM_LAYER0 {
  GUID layerKey;
  FWPM_DISPLAY_DATA0 displayData;
  uint32_t flags;
  uint32_t numFields;
  FWPM_FIELD0* field;
  GUID defaultSubLayerKey;
  uint16_t layerId;
};
static_assert(sizeof(FWP_VALUE0) == 16 && sizeof(FWPM_FILTER_CONDITION0) == 40);
static_assert(sizeof(FWPM_FILTER0) == 200 && sizeof(FWPM_LAYER0) == 72);

// The management calls. Each returns 0 or a Windows error code.
uint32_t FwpmEngineOpen0(const char16_t* serverName, uint32_t authnService, void* authIdentity,
                         const FWPM_SESSION0* session, HANDLE* engineHandle);
uint32_t FwpmEngineClose0(HANDLE engineHandle);
uint32_t FwpmLayerCreateEnumHandle0(HANDLE engineHandle, const void* enumTemplate,
                                    HANDLE* enumHandle);
uint32_t FwpmLayerEnum0(HANDLE engineHandle, HANDLE enumHandle, uint32_t numEntriesRequested,
                        FWPM_LAYER0*** entries, uint32_t* numEntriesReturned);
uint32_t FwpmLayerDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle);
// Frees what the calls above returned and sets *p to null.
void FwpmFreeMemory0(void** p);
uint32_t FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider, void* sd);
uint32_t FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, void* sd);
uint32_t FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, void* sd, uint64_t* id);
uint32_t FwpmFilterDeleteByKey0(HANDLE engineHandle, const GUID* key);
uint32_t FwpmGetAppIdFromFileName0(const char16_t* fileName, FWP_BYTE_BLOB** appId);

// LocalAlloc / LocalFree of the marshalling memory; LPTR is fixed, zero-filled memory.
inline constexpr uint32_t LPTR = 0x40;
void* LocalAlloc(uint32_t flags, size_t bytes);
// Null on success, else the memory back (as LocalFree does).
void* LocalFree(void* mem);

// A condition value: a number (ports, protocols, flags, the interface LUID), text (an
// application ID), an address or a prefix.
using Value = std::variant<uint8_t, uint16_t, uint32_t, uint64_t, std::string, base::netip::Addr,
                           base::netip::Prefix>;

struct FilterCondition {
  GUID fieldKey;
  uint32_t matchType = FWP_MATCH_EQUAL;
  Value conditionValue;
};

// FWPM_FILTER0, the members the stand-in reads.
struct Filter {
  GUID filterKey;
  std::string name;
  GUID layerKey;
  GUID subLayerKey;
  uint64_t weight = 0;
  std::vector<FilterCondition> conditions;
  uint32_t action = FWP_ACTION_BLOCK;
};

// An open session with the filter engine (FwpmEngineOpen0 .. FwpmEngineClose0).
class Engine {
 public:
  // Opens a session; a dynamic one's objects go when it closes. Needs CAP_NET_ADMIN.
  static base::Result<std::unique_ptr<Engine>> Open(const std::string& name, bool dynamic);
  // Closes the session (FwpmEngineClose0).
  ~Engine();

  // FwpmProviderAdd0; FWP_E_ALREADY_EXISTS for a key in use.
  base::Error AddProvider(const GUID& key, const std::string& name);
  // FwpmSubLayerAdd0.
  base::Error AddSublayer(const GUID& key, const std::string& name, uint16_t weight);
  // FwpmFilterAdd0: FWP_E_SUBLAYER_NOT_FOUND, FWP_E_LAYER_NOT_FOUND for a layer not enforced
  // here, FWP_E_CONDITION_NOT_FOUND for a condition field the layer lacks.
  base::Error AddFilter(const Filter& f);
  // FwpmFilterDeleteByKey0; FWP_E_FILTER_NOT_FOUND when absent.
  base::Error DeleteFilterByKey(const GUID& key);
  // The filters in force, in evaluation order.
  std::vector<Filter> Filters() const;
  // The nftables table of the session, made with its first filter.
  const std::string& Table() const { return table_; }
  // The runtime ID of the filter added last (they count from 1 per session).
  uint64_t LastFilterID() const {
    std::lock_guard<base::Mutex> lock(mu_);
    return lastID_;
  }

 private:
  Engine() = default;
  // Runs nftables commands; the output is what they echo.
  base::Result<std::string> RunLocked(const std::string& cmds);
  base::Error CreateLocked();  // the table, its chains and their flow rules
  // Adds a rule after the rule at index after of the chain (none: at the end); returns its
  // handle. (This nftables release places a JSON rule by index only.)
  base::Result<uint64_t> AddRuleLocked(const char* chain, std::optional<size_t> after,
                                       const std::string& expr, const std::string& comment);
  uint16_t SublayerWeightLocked(const GUID& key) const;

  std::string table_, name_;
  bool dynamic_ = false;
  mutable base::Mutex mu_;  // guards everything below
  void* nft_ = nullptr;     // struct nft_ctx*, holding the socket that owns the table
  bool created_ = false;
  struct Sublayer {
    GUID key;
    uint16_t weight;
  };
  std::vector<GUID> providers_;
  std::vector<Sublayer> sublayers_;
  struct Installed {
    Filter f;
    const char* chain;
    uint64_t handle;
  };
  std::vector<Installed> filters_;  // in evaluation order
  uint64_t lastID_ = 0;
};

// Reads a filter record as FwpmFilterAdd0 receives it: FWP_E_INVALID_PARAMETER for a value whose
// type does not fit its field or is not enforced here, or a missing pointer the record needs.
base::Result<Filter> DecodeFilter(const FWPM_FILTER0& f);
// A NUL-terminated UTF-16 text as UTF-8 (empty for null); unpaired surrogates become U+FFFD.
std::string FromUTF16(const char16_t* s);
// UTF-8 as UTF-16, without a NUL; invalid bytes become U+FFFD.
std::u16string ToUTF16(std::string_view s);
// The engine behind an open handle (tests read its filters back), or null.
const Engine* EngineOf(HANDLE engineHandle);

// FwpmGetAppIdFromFileName0: the application ID of an executable, its absolute path with links
// resolved; ERROR_FILE_NOT_FOUND for no such file.
base::Result<std::string> GetAppIdFromFileName(const std::string& path);
// The socket mark of an application ID (upper 16 bits; the lower stay the caller's).
uint32_t AppMark(const std::string& appID);
inline constexpr uint32_t kAppMarkMask = 0xFFFF0000;
// Gives fd the mark of this program's application ID, so application-ID filters know it. Sockets
// of an unprivileged process stay unmarked.
void TagSocket(int fd);

}  // namespace winapi::fwp
