// COM as far as the system uses it: result codes, IUnknown, in-process class creation and BSTR.
// The system's classes here are the Network List Manager (winapi/netlist.h); CoCreateInstance
// answers REGDB_E_CLASSNOTREG for any other class this process did not register with
// CoRegisterClassObject, which comes before the system's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "winapi/guid.h"

namespace winapi {

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002);
inline constexpr HRESULT E_POINTER = HRESULT(0x80004003);
inline constexpr HRESULT E_FAIL = HRESULT(0x80004005);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = HRESULT(0x80040154);
inline constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057);
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }

// An HRESULT as an error value; two with the same code are the same error for base::Is.
class HResultError final : public base::ErrorBase {
 public:
  explicit HResultError(HRESULT hr) : hr_(hr) {}
  HRESULT Code() const { return hr_; }
  std::string Message() const override;
  bool Is(const base::Error& target) const override;

 private:
  HRESULT hr_;
};
// The error of any code other than S_OK (success codes such as S_FALSE included); null for S_OK.
base::Error MakeHResult(HRESULT hr);

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

enum : uint32_t { CLSCTX_INPROC_SERVER = 0x1 };

// Creates an instance answering interface iid into *out (with one reference).
using ClassFactory = std::function<HRESULT(const GUID& iid, void** out)>;

// CoCreateInstance of an in-process server.
HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, uint32_t clsctx, const GUID& iid,
                         void** out);
// CoRegisterClassObject: makes clsid creatable in this process until CoRevokeClassObject.
HRESULT CoRegisterClassObject(const GUID& clsid, ClassFactory factory, uint32_t* cookie);
HRESULT CoRevokeClassObject(uint32_t cookie);

// BSTR: a UTF-16 text owned by the caller once returned, freed with SysFreeString.
using BSTR = char16_t*;
BSTR SysAllocString(std::u16string_view s);
void SysFreeString(BSTR s);
// The text of a BSTR as UTF-8; "" for null.
std::string BSTRToUTF8(BSTR s);

}  // namespace winapi
