#include "wgengine/winnet/winnet.h"

#include "base/format.h"

#include "winapi/netlist.h"

namespace wgengine::winnet {

using winapi::ComCall;
using winapi::HRESULT;

namespace {

// Slots of the method tables, as the SDK orders them.
constexpr int kGetIDsOfNames = 5, kInvoke = 6;
constexpr int kEnumNext = 3;
constexpr int kGetNetwork = 7, kGetAdapterId = 12;
constexpr int kGetCategory = 18, kSetCategory = 19;

class OleError final : public base::ErrorBase {
 public:
  OleError(HRESULT hr, std::string description) : hr_(hr), description_(std::move(description)) {}
  std::string Message() const override {
    std::string s = winapi::MakeHResult(hr_).String();
    if (!description_.empty()) s += " (" + description_ + ")";
    return s;
  }
  bool Is(const base::Error& target) const override {
    return base::Is(winapi::MakeHResult(hr_), target);
  }

 private:
  HRESULT hr_;
  std::string description_;
};

// Invoke of id with flags and no arguments; the exception's description goes into the error.
base::Error Invoke(void* d, int32_t id, uint16_t flags, winapi::VARIANT* result) {
  winapi::DISPPARAMS params;
  winapi::EXCEPINFO ei;
  uint32_t argErr = 0;
  HRESULT hr = ComCall(d, kInvoke, id, &winapi::IID_NULL, winapi::LOCALE_USER_DEFAULT, flags,
                       &params, result, &ei, &argErr);
  std::string desc = winapi::BSTRToUTF8(ei.bstrDescription);
  winapi::SysFreeString(ei.bstrSource);
  winapi::SysFreeString(ei.bstrDescription);
  winapi::SysFreeString(ei.bstrHelpFile);
  if (hr != winapi::S_OK) return ComError(hr, desc);
  return nullptr;
}

// The item's reference as iid; the item's own reference is released either way.
base::Result<void*> asIID(void* unknown, const winapi::GUID& iid) {
  if (unknown == nullptr) return base::Unexpected(base::Errorf("asIID: nil UnknownLike"));
  void* out = nullptr;
  HRESULT hr = winapi::ComQueryInterface(unknown, iid, &out);
  winapi::ComRelease(unknown);
  if (hr != winapi::S_OK) return base::Unexpected(ComError(hr));
  return out;
}

}  // namespace

base::Error ComError(HRESULT hr, const std::string& description) {
  return base::MakeError<OleError>(hr, description);
}

base::Result<NetworkListManager> NewNetworkListManager() {
  const std::u16string text = u"{DCB00C01-570F-4A9B-8D69-199FDBA5723B}";
  winapi::GUID clsid;
  if (HRESULT hr = winapi::CLSIDFromProgID(text, &clsid); hr != winapi::S_OK) {
    if (hr = winapi::CLSIDFromString(text, &clsid); hr != winapi::S_OK) {
      return base::Unexpected(ComError(hr));
    }
  }
  void* unknown = nullptr;
  HRESULT hr = winapi::CoCreateInstance(clsid, nullptr, 0x15, winapi::IID_IUnknown, &unknown);
  if (hr != winapi::S_OK) return base::Unexpected(ComError(hr));
  void* disp = nullptr;
  hr = winapi::ComQueryInterface(unknown, winapi::IID_IDispatch, &disp);
  winapi::ComRelease(unknown);
  if (hr != winapi::S_OK) return base::Unexpected(ComError(hr));
  return NetworkListManager(disp);
}

void NetworkListManager::Release() {
  if (d_ != nullptr) winapi::ComRelease(d_);
  d_ = nullptr;
}

base::Result<ConnectionList> NetworkListManager::GetNetworkConnections() const {
  std::u16string name = u"GetNetworkConnections";
  char16_t* names[] = {name.data()};
  int32_t id = 0;
  HRESULT hr = ComCall(d_, kGetIDsOfNames, &winapi::IID_NULL, names, uint32_t(1),
                       winapi::LOCALE_USER_DEFAULT, &id);
  if (hr != winapi::S_OK) return base::Unexpected(ComError(hr));
  winapi::VARIANT result;
  if (auto err = Invoke(d_, id, winapi::DISPATCH_METHOD, &result)) return base::Unexpected(err);
  if (result.vt != winapi::VT_DISPATCH) {
    winapi::VariantClear(&result);
    return base::Unexpected(base::Errorf("GetNetworkConnections: not IDispatch"));
  }
  void* collection = result.punkVal;
  winapi::VARIANT en;
  auto err = Invoke(collection, winapi::DISPID_NEWENUM, winapi::DISPATCH_PROPERTYGET, &en);
  if (!err && (en.vt != winapi::VT_UNKNOWN || en.punkVal == nullptr)) {
    err = base::Errorf("GetNetworkConnections: _NewEnum is not IUnknown");
  }
  if (err) {
    winapi::VariantClear(&en);
    winapi::ComRelease(collection);
    return base::Unexpected(err);
  }
  auto enumerator = asIID(en.punkVal, winapi::IID_IEnumVARIANT);
  if (!enumerator) {
    winapi::ComRelease(collection);
    return base::Unexpected(enumerator.error());
  }
  ConnectionList list;
  for (;;) {
    winapi::VARIANT item;
    uint32_t fetched = 0;
    hr = ComCall(*enumerator, kEnumNext, uint32_t(1), &item, &fetched);
    if (fetched == 0) break;
    void* unknown =
        item.vt == winapi::VT_UNKNOWN || item.vt == winapi::VT_DISPATCH ? item.punkVal : nullptr;
    if (unknown == nullptr) winapi::VariantClear(&item);
    auto conn = asIID(unknown, winapi::IID_INetworkConnection);
    if (!conn) {
      err = conn.error();
      break;
    }
    list.items.emplace_back(*conn);
    if (hr != winapi::S_OK) break;
  }
  winapi::ComRelease(*enumerator);
  winapi::ComRelease(collection);
  if (err) {
    list.Release();
    return base::Unexpected(err);
  }
  return list;
}

void ConnectionList::Release() {
  for (auto& c : items) c.Release();
  items.clear();
}

base::Result<std::string> INetworkConnection::GetAdapterId() const {
  winapi::GUID g;
  HRESULT hr = ComCall(p_, kGetAdapterId, &g);
  if (hr != winapi::S_OK) {
    return base::Unexpected(base::Errorf("GetAdapterId failed: %08x", uint32_t(hr)));
  }
  return g.String();
}

base::Result<INetwork> INetworkConnection::GetNetwork() const {
  void* nw = nullptr;
  HRESULT hr = ComCall(p_, kGetNetwork, &nw);
  if (hr < 0) return base::Unexpected(ComError(hr));
  return INetwork(nw);
}

void INetworkConnection::Release() {
  if (p_ != nullptr) winapi::ComRelease(p_);
  p_ = nullptr;
}

base::Result<int32_t> INetwork::GetCategory() const {
  int32_t c = 0;
  HRESULT hr = ComCall(p_, kGetCategory, &c);
  if (hr < 0) return base::Unexpected(ComError(hr));
  return c;
}

base::Error INetwork::SetCategory(int32_t category) const {
  HRESULT hr = ComCall(p_, kSetCategory, category);
  if (hr < 0) return ComError(hr);
  return nullptr;
}

void INetwork::Release() {
  if (p_ != nullptr) winapi::ComRelease(p_);
  p_ = nullptr;
}

}  // namespace wgengine::winnet
