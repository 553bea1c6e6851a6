// Read-only views of records that other records hold by view: a view shares one record that
// nobody changes, so copying a view (or the record holding it) never copies the viewed record.
// The full accessor family of the views comes with the deep copies; these give what the
// records need: validity, a copy out, equality and the JSON form.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "base/json/json.h"
#include "larkcfg/hostinfo.h"

namespace larkcfg {

// Views hold a record behind a shared pointer to const.
template <class T>
class RecordView {
 public:
  // The empty view.
  RecordView() = default;
  // A view of r (null gives the empty view).
  explicit RecordView(std::shared_ptr<const T> r) : p_(std::move(r)) {}

  // Whether the view holds a record.
  bool Valid() const { return p_ != nullptr; }
  // The empty view is the zero value.
  bool IsZero() const { return p_ == nullptr; }
  // A copy of the record; absent for the empty view.
  std::optional<T> AsStruct() const {
    if (!p_) return std::nullopt;
    return *p_;
  }
  // The viewed record, or null. Read-only.
  const T* get() const { return p_.get(); }
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }

  // The record's JSON; the empty view writes null.
  void MarshalJSON(base::json::Writer& w) const {
    if (!p_) return w.Null();
    base::json::detail::Encode(w, *p_);
  }
  // Fails with "already initialized" when the view holds a record. Empty input leaves the view
  // empty; otherwise a fresh record is decoded and, on success only, held.
  base::Error UnmarshalJSON(std::string_view raw) {
    if (p_) return base::NewError("already initialized");
    if (raw.empty()) return nullptr;
    auto fresh = std::make_shared<T>();
    if (base::Error err = base::json::Unmarshal(raw, *fresh)) return err;
    p_ = std::move(fresh);
    return nullptr;
  }

 protected:
  std::shared_ptr<const T> p_;
};

// A read-only view of a Hostinfo.
class HostinfoView : public RecordView<Hostinfo> {
 public:
  using RecordView::RecordView;
  // Equal of the two viewed records (both empty are equal).
  bool Equal(const HostinfoView& o) const { return larkcfg::Equal(get(), o.get()); }
  friend bool operator==(const HostinfoView& a, const HostinfoView& b) { return a.Equal(b); }
};

// A read-only view of a Location.
class LocationView : public RecordView<Location> {
 public:
  using RecordView::RecordView;
  friend bool operator==(const LocationView& a, const LocationView& b) {
    if (!a.Valid() || !b.Valid()) return a.Valid() == b.Valid();
    return a.get() == b.get() || base::reflect::Equal(*a, *b);
  }
};

}  // namespace larkcfg
