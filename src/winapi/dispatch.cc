/*
 * Converts class ids to and from text, defines the standard interface ids and clears VARIANTs. The
 * text functions rest on GUID::Parse and GUID::String; UTF-16 input is first narrowed to UTF-8,
 * and a failed conversion leaves the output untouched.
 */
#include "winapi/dispatch.h"

#include "winapi/registry.h"

namespace winapi {

const GUID IID_IUnknown = *GUID::Parse("{00000000-0000-0000-C000-000000000046}");
const GUID IID_IDispatch = *GUID::Parse("{00020400-0000-0000-C000-000000000046}");
const GUID IID_IEnumVARIANT = *GUID::Parse("{00020404-0000-0000-C000-000000000046}");
const GUID IID_NULL{};

namespace {

std::string Narrow(std::u16string_view s) {
  return FromUTF16(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()),
                                            s.size() * sizeof(char16_t)));
}

}  // namespace

HRESULT CLSIDFromProgID(std::u16string_view, GUID* clsid) {
  if (clsid == nullptr) return E_INVALIDARG;
  return CO_E_CLASSSTRING;
}

HRESULT CLSIDFromString(std::u16string_view text, GUID* clsid) {
  if (clsid == nullptr) return E_INVALIDARG;
  auto g = GUID::Parse(Narrow(text));
  if (!g) return CO_E_CLASSSTRING;
  *clsid = *g;
  return S_OK;
}

int StringFromGUID2(const GUID& g, char16_t* buf, int cch) {
  std::string s = g.String();
  // The braced form has 38 characters, so cch must be at least 39 to leave room for the
  // terminator.
  if (buf == nullptr || cch < int(s.size()) + 1) return 0;
  for (size_t i = 0; i < s.size(); i++) buf[i] = char16_t(s[i]);
  buf[s.size()] = 0;
  return int(s.size()) + 1;
}

HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal != nullptr) {
    ComRelease(v->punkVal);
  }
  // Resetting the tag means that a second call finds nothing to free or release.
  v->vt = VT_EMPTY;
  v->llVal = 0;
  return S_OK;
}

}  // namespace winapi
