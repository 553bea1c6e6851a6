// The Windows Security Center product lists over COM (IWSCProductList, IWscProduct). Each call
// returns its value and an error made from a failing result code; every COM object is released
// when its wrapper goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/errors.h"
#include "winapi/wscapi.h"

namespace util::osdiag::internal::wsc {

// One registered product.
class WSCProduct {
 public:
  explicit WSCProduct(winapi::IWscProduct* p) : p_(p) {}  // takes the reference
  ~WSCProduct();
  WSCProduct(WSCProduct&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  WSCProduct& operator=(WSCProduct&& o) noexcept;

  // The product name, with an error also for a success code other than S_OK.
  std::pair<std::string, base::Error> GetProductName() const;
  // The WSC_SECURITY_PRODUCT_STATE; any code other than S_OK is an error.
  base::Result<int32_t> GetProductState() const;

 private:
  winapi::IWscProduct* p_;
};

// The product list of one provider kind.
class WSCProductList {
 public:
  // CoCreateInstance of CLSID_WSCProductList (in-process server, IWSCProductList).
  static base::Result<WSCProductList> New();
  ~WSCProductList();
  WSCProductList(WSCProductList&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  WSCProductList& operator=(WSCProductList&& o) noexcept;

  // Fills the list with the products of a WSC_SECURITY_PROVIDER kind.
  base::Error Initialize(uint32_t provider) const;
  base::Result<int32_t> GetCount() const;
  // The product at index, with an error also for a success code other than S_OK.
  std::pair<std::optional<WSCProduct>, base::Error> GetItem(uint32_t index) const;

 private:
  explicit WSCProductList(winapi::IWSCProductList* p) : p_(p) {}
  winapi::IWSCProductList* p_;
};

}  // namespace util::osdiag::internal::wsc
