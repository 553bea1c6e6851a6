// The Windows Security Center product lists (IWSCProductList, IWscProduct). No Security Center
// runs here: the class is not registered, so CoCreateInstance of CLSID_WSCProductList answers
// REGDB_E_CLASSNOTREG unless this process registered one (com.h).
#pragma once

#include <cstdint>

#include "winapi/com.h"

namespace winapi {

// WSC_SECURITY_PROVIDER.
enum : uint32_t {
  WSC_SECURITY_PROVIDER_FIREWALL = 0x1,
  WSC_SECURITY_PROVIDER_ANTIVIRUS = 0x4,
  WSC_SECURITY_PROVIDER_ANTISPYWARE = 0x8,
};

// WSC_SECURITY_PRODUCT_STATE.
enum : int32_t {
  WSC_SECURITY_PRODUCT_STATE_ON = 0,
  WSC_SECURITY_PRODUCT_STATE_OFF = 1,
  WSC_SECURITY_PRODUCT_STATE_SNOOZED = 2,
  WSC_SECURITY_PRODUCT_STATE_EXPIRED = 3,
};

inline constexpr GUID CLSID_WSCProductList = {
    0x17072F7B, 0x9ABE, 0x4A74, {0xA2, 0x61, 0x1E, 0xB7, 0x6B, 0x55, 0x10, 0x7A}};
inline constexpr GUID IID_IWSCProductList = {
    0x722A338C, 0x6E8E, 0x4E72, {0xAC, 0x27, 0x14, 0x17, 0xFB, 0x0C, 0x81, 0xC2}};
inline constexpr GUID IID_IWscProduct = {
    0x8C38232E, 0x3A45, 0x4A27, {0x92, 0xB0, 0x1A, 0x16, 0xA9, 0x75, 0xF6, 0x69}};

class IWscProduct : public IUnknown {
 public:
  // *name is a BSTR the caller frees.
  virtual HRESULT get_ProductName(BSTR* name) = 0;
  virtual HRESULT get_ProductState(int32_t* state) = 0;
};

class IWSCProductList : public IUnknown {
 public:
  virtual HRESULT Initialize(uint32_t provider) = 0;
  virtual HRESULT get_Count(int32_t* count) = 0;
  // *item holds one reference the caller releases.
  virtual HRESULT get_Item(uint32_t index, IWscProduct** item) = 0;
};

}  // namespace winapi
