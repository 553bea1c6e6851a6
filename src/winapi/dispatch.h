// Late-bound COM as far as the system calls it: VARIANT, DISPPARAMS, EXCEPINFO, the identifiers
// of the standard interfaces, calls through an object's method table by slot, and the CLSID
// text conversions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "winapi/com.h"
#include "winapi/guid.h"

namespace winapi {

inline constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = HRESULT(0x80020003);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = HRESULT(0x80020006);
inline constexpr HRESULT CO_E_CLASSSTRING = HRESULT(0x800401F3);

enum : uint16_t { VT_EMPTY = 0, VT_I4 = 3, VT_BSTR = 8, VT_DISPATCH = 9, VT_UNKNOWN = 13 };
enum : uint16_t { DISPATCH_METHOD = 1, DISPATCH_PROPERTYGET = 2 };
inline constexpr int32_t DISPID_NEWENUM = -4;
inline constexpr uint32_t LOCALE_USER_DEFAULT = 0x400;

// VARIANT: a type tag and a value (24 bytes).
struct VARIANT {
  uint16_t vt = VT_EMPTY;
  uint16_t wReserved1 = 0, wReserved2 = 0, wReserved3 = 0;
  union {
    int64_t llVal;
    int32_t lVal;
    BSTR bstrVal;
    void* punkVal;  // VT_UNKNOWN and VT_DISPATCH
  };
  uint64_t pad = 0;
  VARIANT() : llVal(0) {}
};
static_assert(sizeof(VARIANT) == 24);

struct DISPPARAMS {
  VARIANT* rgvarg = nullptr;
  int32_t* rgdispidNamedArgs = nullptr;
  uint32_t cArgs = 0;
  uint32_t cNamedArgs = 0;
};

struct EXCEPINFO {
  uint16_t wCode = 0;
  uint16_t wReserved = 0;
  BSTR bstrSource = nullptr;
  BSTR bstrDescription = nullptr;
  BSTR bstrHelpFile = nullptr;
  uint32_t dwHelpContext = 0;
  void* pvReserved = nullptr;
  void* pfnDeferredFillIn = nullptr;
  HRESULT scode = 0;
};

extern const GUID IID_IUnknown;      // {00000000-0000-0000-C000-000000000046}
extern const GUID IID_IDispatch;     // {00020400-0000-0000-C000-000000000046}
extern const GUID IID_IEnumVARIANT;  // {00020404-0000-0000-C000-000000000046}
extern const GUID IID_NULL;          // the riid that GetIDsOfNames and Invoke take

// Calls method slot of a COM object through its method table: obj points at the table pointer,
// and every method takes the object first.
template <class R = HRESULT, class... A>
R ComCall(void* obj, int slot, A... args) {
  auto* vtbl = *static_cast<void* const* const*>(obj);
  auto* fn = reinterpret_cast<R (*)(void*, A...)>(vtbl[slot]);
  return fn(obj, args...);
}
inline uint32_t ComRelease(void* obj) { return ComCall<uint32_t>(obj, 2); }
inline HRESULT ComQueryInterface(void* obj, const GUID& iid, void** out) {
  return ComCall(obj, 0, &iid, out);
}

// CLSIDFromProgID: no programmatic identifiers are registered here (CO_E_CLASSSTRING).
HRESULT CLSIDFromProgID(std::u16string_view progid, GUID* clsid);
// CLSIDFromString: the braced registry form.
HRESULT CLSIDFromString(std::u16string_view text, GUID* clsid);
// StringFromGUID2: the braced upper-case form into buf with its terminator; the characters
// written (39), or 0 when buf is too small.
int StringFromGUID2(const GUID& g, char16_t* buf, int cch);
// VariantClear: frees a BSTR, releases an interface, leaves VT_EMPTY.
HRESULT VariantClear(VARIANT* v);

}  // namespace winapi
