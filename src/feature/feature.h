// Optional features: a registry of feature names with a veto list from LK_DISABLE_FEATURE, and
// the hook slots (Hook, Hooks) through which core code calls into optional packages.
//
//   // in feature/useproxy/useproxy.cc, at program start:
//   static const bool kInit = [] {
//     if (!feature::Register("useproxy")) return false;   // vetoed: install nothing
//     feature::HookProxyInvalidateCache.Set(&InvalidateCache);
//     return true;
//   }();
//
// A hook operation made from the code of a disabled feature (a source file below
// src/feature/<name>/) is ignored; one made from core code never is. The registry and the hooks
// have no lock: they are written by the start-up task before anything reads them.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace feature {

// Records the feature as present and returns true; returns false, recording nothing, when
// LK_DISABLE_FEATURE vetoes it. A second registration of a name stops the process.
bool Register(std::string_view name);
// Whether the normalised name is in LK_DISABLE_FEATURE.
bool Disabled(std::string_view name);
// The disabled names, normalised and sorted.
std::vector<std::string> EnvDisabled();
// Whether exactly this name was registered.
bool IsRegistered(std::string_view name);
// Every registered (not vetoed) name, sorted.
std::vector<std::string> Registered();
// Whether Register refused exactly this name (the feature exists and was vetoed).
bool Vetoed(std::string_view name);
// True when LK_TEST_ALLOW_AUTO_UPDATE is exactly "1", else HookCanAutoUpdate's answer, else false.
bool CanAutoUpdate();
// HookTPMAvailable's answer, or false.
bool TPMAvailable();

namespace detail {
// Trims, lower-cases, drops a leading "lk_omit_" and turns "_" into "-".
std::string Normalize(std::string_view name);
// The disabled set of a knob value, sorted.
std::vector<std::string> ParseDisabled(std::string_view value);
// The feature a source file belongs to: the path element after "src/feature/", cut at the first
// "/" or "."; empty for core code and for package feature itself.
std::string FeatureOfFile(std::string_view path);
// Whether a hook operation from this feature is ignored.
bool Ignored(std::string_view feature);
}  // namespace detail

// A single function slot that one optional package fills.
template <class F>
class Hook {
 public:
  // Installs f. Ignored from a disabled feature's code; stops the process when already set
  // ("Set on already-set feature hook") or when f is empty ("Set with zero value").
  void Set(std::function<F> f, std::source_location loc = std::source_location::current()) {
    SetFrom(detail::FeatureOfFile(loc.file_name()), std::move(f));
  }
  // Set on behalf of the named feature ("" for core code).
  void SetFrom(std::string_view feature, std::function<F> f) {
    if (detail::Ignored(feature)) return;
    if (ok_) base::Fatal("Set on already-set feature hook");
    if (!f) base::Fatal("Set with zero value");
    f_ = std::move(f);
    ok_ = true;
  }
  bool IsSet() const { return ok_; }
  // The installed function, or nullopt when none is.
  std::optional<std::function<F>> GetOk() const {
    if (!ok_) return std::nullopt;
    return f_;
  }

 private:
  std::function<F> f_;
  bool ok_ = false;
};

// An ordered list of callbacks that several packages append to; the owner calls them in order.
template <class F>
class Hooks {
 public:
  // Appends f. Ignored from a disabled feature's code; an empty f stops the process
  // ("Add with zero value").
  void Add(std::function<F> f, std::source_location loc = std::source_location::current()) {
    AddFrom(detail::FeatureOfFile(loc.file_name()), std::move(f));
  }
  void AddFrom(std::string_view feature, std::function<F> f) {
    if (detail::Ignored(feature)) return;
    if (!f) base::Fatal("Add with zero value");
    fns_.push_back(std::move(f));
  }
  const std::vector<std::function<F>>& Funcs() const { return fns_; }
  auto begin() const { return fns_.begin(); }
  auto end() const { return fns_.end(); }
  size_t size() const { return fns_.size(); }

 private:
  std::vector<std::function<F>> fns_;
};

}  // namespace feature
