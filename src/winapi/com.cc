/*
 * Runs class factories for in-process COM objects, turns result codes into error values and
 * converts UTF-16 strings. Registration stores a factory under a fresh cookie in a map guarded by
 * one mutex; creation searches that map by class id first and falls back to the system classes of
 * netlist. Revoking needs the cookie that registration handed out.
 */
#include "winapi/com.h"

#include <cstring>
#include <map>
#include <mutex>

#include "base/format.h"
#include "winapi/netlist.h"
#include "winapi/registry.h"

namespace winapi {
namespace {

struct ClassEntry {
  GUID clsid;
  ClassFactory factory;
};
std::mutex classMu;  // guards Classes()
std::map<uint32_t, ClassEntry>& Classes() {
  static auto* m = new std::map<uint32_t, ClassEntry>();
  return *m;
}
uint32_t nextCookie = 1;  // guarded by classMu

}  // namespace

std::string HResultError::Message() const {
  switch (hr_) {
    case S_FALSE:
      return "Incorrect function.";
    case E_NOINTERFACE:
      return "No such interface supported";
    case E_POINTER:
      return "Invalid pointer";
    case E_FAIL:
      return "Unspecified error";
    case REGDB_E_CLASSNOTREG:
      return "Class not registered";
    case E_INVALIDARG:
      return "The parameter is incorrect.";
    case HRESULT(0x80004001):
      return "Not implemented";
  }
  // The cast to unsigned prints a failure code in its usual hex form: CO_E_CLASSSTRING gives
  // "HRESULT 0x800401F3".
  return base::Sprintf("HRESULT 0x%08X", uint32_t(hr_));
}

bool HResultError::Is(const base::Error& target) const {
  auto* other = dynamic_cast<const HResultError*>(target.Impl());
  return other != nullptr && other->hr_ == hr_;
}

base::Error MakeHResult(HRESULT hr) {
  if (hr == S_OK) return nullptr;
  return base::MakeError<HResultError>(hr);
}

HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, uint32_t clsctx, const GUID& iid,
                         void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return E_INVALIDARG;  // aggregation is not offered
  if ((clsctx & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  ClassFactory factory;
  {
    std::lock_guard lk(classMu);
    for (const auto& [cookie, e] : Classes()) {
      // There is no break: the map runs in ascending cookie order, so with cookies 1 and 4 for the
      // same class the factory of 4, the later one, is used. It is copied so that it can run after
      // the lock is released and may itself register or create classes.
      if (e.clsid == clsid) factory = e.factory;
    }
  }
  if (!factory) return netlist_detail::CreateSystemClass(clsid, iid, out);
  return factory(iid, out);
}

HRESULT CoRegisterClassObject(const GUID& clsid, ClassFactory factory, uint32_t* cookie) {
  if (!factory || cookie == nullptr) return E_INVALIDARG;
  std::lock_guard lk(classMu);
  *cookie = nextCookie++;
  Classes()[*cookie] = {clsid, std::move(factory)};
  return S_OK;
}

HRESULT CoRevokeClassObject(uint32_t cookie) {
  std::lock_guard lk(classMu);
  return Classes().erase(cookie) ? S_OK : E_INVALIDARG;
}

BSTR SysAllocString(std::u16string_view s) {
  // Unlike on Windows, no length prefix is stored, so an embedded zero ends the text for
  // BSTRToUTF8.
  auto* p = new char16_t[s.size() + 1];
  std::memcpy(p, s.data(), s.size() * sizeof(char16_t));
  p[s.size()] = 0;
  return p;
}

void SysFreeString(BSTR s) { delete[] s; }

std::string BSTRToUTF8(BSTR s) {
  if (s == nullptr) return "";
  size_t n = 0;
  while (s[n] != 0) n++;
  return FromUTF16(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s), n * 2));
}

}  // namespace winapi
