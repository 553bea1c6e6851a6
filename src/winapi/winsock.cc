#include "winapi/winsock.h"

#include <cstring>

#include "base/endian.h"
#include "winapi/errors.h"
#include "winapi/registry.h"

namespace winapi {
namespace {

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}

constexpr size_t kNameAt = 116;

}  // namespace

std::vector<WSAProtocolInfoW> DecodeProtocolInfos(std::span<const uint8_t> buf) {
  std::vector<WSAProtocolInfoW> out;
  for (size_t at = 0; at + kWSAProtocolInfoWSize <= buf.size(); at += kWSAProtocolInfoWSize) {
    const uint8_t* e = buf.data() + at;
    WSAProtocolInfoW p;
    p.dwServiceFlags1 = base::Le32(e);
    p.dwServiceFlags2 = base::Le32(e + 4);
    p.dwServiceFlags3 = base::Le32(e + 8);
    p.dwServiceFlags4 = base::Le32(e + 12);
    p.dwProviderFlags = base::Le32(e + 16);
    p.ProviderId = GUID::FromBytes(std::span<const uint8_t, 16>(e + 20, 16));
    p.dwCatalogEntryId = base::Le32(e + 36);
    p.ProtocolChain.ChainLen = int32_t(base::Le32(e + 40));
    for (size_t i = 0; i < MAX_PROTOCOL_CHAIN; i++) {
      p.ProtocolChain.ChainEntries[i] = base::Le32(e + 44 + 4 * i);
    }
    int32_t* ints[] = {&p.iVersion,           &p.iAddressFamily,    &p.iMaxSockAddr,
                       &p.iMinSockAddr,       &p.iSocketType,       &p.iProtocol,
                       &p.iProtocolMaxOffset, &p.iNetworkByteOrder, &p.iSecurityScheme};
    for (size_t i = 0; i < std::size(ints); i++) *ints[i] = int32_t(base::Le32(e + 72 + 4 * i));
    p.dwMessageSize = base::Le32(e + 108);
    p.dwProviderReserved = base::Le32(e + 112);
    size_t n = 0;
    while (n < WSAPROTOCOL_LEN + 1 && (e[kNameAt + 2 * n] | e[kNameAt + 2 * n + 1]) != 0) n++;
    p.szProtocol = FromUTF16(std::span<const uint8_t>(e + kNameAt, 2 * n));
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<uint8_t> EncodeProtocolInfo(const WSAProtocolInfoW& p) {
  std::vector<uint8_t> b(kWSAProtocolInfoWSize);
  Put32(b, 0, p.dwServiceFlags1);
  Put32(b, 4, p.dwServiceFlags2);
  Put32(b, 8, p.dwServiceFlags3);
  Put32(b, 12, p.dwServiceFlags4);
  Put32(b, 16, p.dwProviderFlags);
  Put32(b, 20, p.ProviderId.data1);
  b[24] = uint8_t(p.ProviderId.data2), b[25] = uint8_t(p.ProviderId.data2 >> 8);
  b[26] = uint8_t(p.ProviderId.data3), b[27] = uint8_t(p.ProviderId.data3 >> 8);
  std::memcpy(&b[28], p.ProviderId.data4.data(), 8);
  Put32(b, 36, p.dwCatalogEntryId);
  Put32(b, 40, uint32_t(p.ProtocolChain.ChainLen));
  for (size_t i = 0; i < MAX_PROTOCOL_CHAIN; i++) {
    Put32(b, 44 + 4 * i, p.ProtocolChain.ChainEntries[i]);
  }
  const int32_t ints[] = {p.iVersion,           p.iAddressFamily,    p.iMaxSockAddr,
                          p.iMinSockAddr,       p.iSocketType,       p.iProtocol,
                          p.iProtocolMaxOffset, p.iNetworkByteOrder, p.iSecurityScheme};
  for (size_t i = 0; i < std::size(ints); i++) Put32(b, 72 + 4 * i, uint32_t(ints[i]));
  Put32(b, 108, p.dwMessageSize);
  Put32(b, 112, p.dwProviderReserved);
  std::vector<uint8_t> name = ToUTF16(p.szProtocol, false);
  name.resize(std::min(name.size(), 2 * WSAPROTOCOL_LEN));
  std::memcpy(&b[kNameAt], name.data(), name.size());
  return b;
}

int WSCEnumProtocols(std::span<uint8_t> /*buf*/, uint32_t* /*buflen*/, int* err) {
  *err = WSASYSNOTREADY;
  return SOCKET_ERROR;
}

int WSCGetProviderPath(const GUID& /*provider*/, std::u16string* /*path*/, int /*path_len*/,
                       int* err) {
  *err = WSAEINVAL;  // no such provider
  return SOCKET_ERROR;
}

int WSCGetProviderInfo(const GUID& /*provider*/, int /*info_type*/, std::span<uint8_t> /*info*/,
                       size_t* /*size*/, uint32_t /*flags*/, int* err) {
  *err = WSAEINVALIDPROVIDER;
  return SOCKET_ERROR;
}

}  // namespace winapi
