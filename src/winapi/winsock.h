// The Winsock provider catalog: WSAPROTOCOL_INFOW entries and the catalog functions. No provider
// catalog exists here, so WSCEnumProtocols fails with WSASYSNOTREADY (the subsystem that would
// answer is not available) and the per-provider queries find no provider. The entry layout is
// decoded and encoded in full for catalogs that come from elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "winapi/guid.h"

namespace winapi {

inline constexpr int SOCKET_ERROR = -1;
inline constexpr size_t MAX_PROTOCOL_CHAIN = 7;
inline constexpr size_t WSAPROTOCOL_LEN = 255;
// sizeof(WSAPROTOCOL_INFOW).
inline constexpr size_t kWSAProtocolInfoWSize = 628;
// WSC_PROVIDER_INFO_TYPE.
enum : int { ProviderInfoLspCategories = 0, ProviderInfoAudit = 1 };

// WSAPROTOCOLCHAIN.
struct WSAProtocolChain {
  int32_t ChainLen = 0;  // 0: layered protocol, 1: base protocol, >1: a chain
  std::array<uint32_t, MAX_PROTOCOL_CHAIN> ChainEntries{};
};

// WSAPROTOCOL_INFOW.
struct WSAProtocolInfoW {
  uint32_t dwServiceFlags1 = 0;
  uint32_t dwServiceFlags2 = 0;
  uint32_t dwServiceFlags3 = 0;
  uint32_t dwServiceFlags4 = 0;
  uint32_t dwProviderFlags = 0;
  GUID ProviderId;
  uint32_t dwCatalogEntryId = 0;
  WSAProtocolChain ProtocolChain;
  int32_t iVersion = 0;
  int32_t iAddressFamily = 0;
  int32_t iMaxSockAddr = 0;
  int32_t iMinSockAddr = 0;
  int32_t iSocketType = 0;
  int32_t iProtocol = 0;
  int32_t iProtocolMaxOffset = 0;
  int32_t iNetworkByteOrder = 0;
  int32_t iSecurityScheme = 0;
  uint32_t dwMessageSize = 0;
  uint32_t dwProviderReserved = 0;
  std::string szProtocol;  // UTF-8 here; at most 255 UTF-16 units in the layout
};

// The whole entries of a buffer of WSAPROTOCOL_INFOW records (a trailing partial entry is
// ignored).
std::vector<WSAProtocolInfoW> DecodeProtocolInfos(std::span<const uint8_t> buf);
// The 628-byte layout of one entry (the name cut to 255 units).
std::vector<uint8_t> EncodeProtocolInfo(const WSAProtocolInfoW& info);

// WSCEnumProtocols with no protocol filter: fills buf with entries and returns their number, or
// SOCKET_ERROR with *err (WSAENOBUFS with *buflen the size needed).
int WSCEnumProtocols(std::span<uint8_t> buf, uint32_t* buflen, int* err);
// WSCGetProviderPath: the provider's DLL path into path (at most path_len units).
int WSCGetProviderPath(const GUID& provider, std::u16string* path, int path_len, int* err);
// WSCGetProviderInfo with the given info type, into info.
int WSCGetProviderInfo(const GUID& provider, int info_type, std::span<uint8_t> info, size_t* size,
                       uint32_t flags, int* err);

}  // namespace winapi
