#include "util/osdiag/internal/wsc/wsc.h"

namespace util::osdiag::internal::wsc {

using winapi::HRESULT;
using winapi::MakeHResult;

WSCProduct::~WSCProduct() {
  if (p_ != nullptr) p_->Release();
}

WSCProduct& WSCProduct::operator=(WSCProduct&& o) noexcept {
  if (this != &o) {
    if (p_ != nullptr) p_->Release();
    p_ = std::exchange(o.p_, nullptr);
  }
  return *this;
}

std::pair<std::string, base::Error> WSCProduct::GetProductName() const {
  winapi::BSTR name = nullptr;
  HRESULT hr = p_->get_ProductName(&name);
  // The text is ours to free even when the call failed.
  std::string s = winapi::SUCCEEDED(hr) ? winapi::BSTRToUTF8(name) : "";
  winapi::SysFreeString(name);
  return {s, MakeHResult(hr)};
}

base::Result<int32_t> WSCProduct::GetProductState() const {
  int32_t state = 0;
  if (HRESULT hr = p_->get_ProductState(&state); hr != winapi::S_OK) {
    return base::Unexpected(MakeHResult(hr));
  }
  return state;
}

base::Result<WSCProductList> WSCProductList::New() {
  void* out = nullptr;
  HRESULT hr =
      winapi::CoCreateInstance(winapi::CLSID_WSCProductList, nullptr, winapi::CLSCTX_INPROC_SERVER,
                               winapi::IID_IWSCProductList, &out);
  if (hr != winapi::S_OK) {
    if (out != nullptr) static_cast<winapi::IWSCProductList*>(out)->Release();
    return base::Unexpected(MakeHResult(hr));
  }
  return WSCProductList(static_cast<winapi::IWSCProductList*>(out));
}

WSCProductList::~WSCProductList() {
  if (p_ != nullptr) p_->Release();
}

WSCProductList& WSCProductList::operator=(WSCProductList&& o) noexcept {
  if (this != &o) {
    if (p_ != nullptr) p_->Release();
    p_ = std::exchange(o.p_, nullptr);
  }
  return *this;
}

base::Error WSCProductList::Initialize(uint32_t provider) const {
  return MakeHResult(p_->Initialize(provider));
}

base::Result<int32_t> WSCProductList::GetCount() const {
  int32_t n = 0;
  if (HRESULT hr = p_->get_Count(&n); hr != winapi::S_OK) return base::Unexpected(MakeHResult(hr));
  return n;
}

std::pair<std::optional<WSCProduct>, base::Error> WSCProductList::GetItem(uint32_t index) const {
  winapi::IWscProduct* item = nullptr;
  HRESULT hr = p_->get_Item(index, &item);
  if (!winapi::SUCCEEDED(hr)) {
    if (item != nullptr) item->Release();
    return {std::nullopt, MakeHResult(hr)};
  }
  std::optional<WSCProduct> p;
  if (item != nullptr) p.emplace(item);
  return {std::move(p), MakeHResult(hr)};
}

}  // namespace util::osdiag::internal::wsc
