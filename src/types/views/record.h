// Read-only views of records declared with LK_RECORD. RecordView<T> holds one shared pointer to
// a const T and reads its fields through Get<&T::Field>(), which answers with the view kind
// that fits the field's type, without copying:
//
//   value types (numbers, strings, keys, times, records by value)   const reference
//   std::vector<uint8_t>, optional of one                             ByteSlice
//   list of plain values (optional or not)                            Slice
//   list of optional / shared records that have a view                SliceView
//   map of lists                                                      MapSlice
//   map of optional / shared records that have a view                 MapFn (to the view)
//   other maps                                                        Map
//   optional / shared record that has a view                          that record's view
//   other optional / shared values                                    ValuePointer
//   a view held by the record                                         that view, as held
//
// A record "has a view" when ViewFor<T> names one; a record's own view type derives from
// RecordView<T> and adds the record's named accessors. Sub-views share ownership of the whole
// record, so they stay valid after the view they came from is gone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/errors.h"
#include "base/json/json.h"
#include "base/reflect.h"
#include "types/views/clone.h"
#include "types/views/views.h"

namespace types::views {

template <class T>
class RecordView;

// Names the view type of record T: specialize with `using type = TView;`.
template <class T>
struct ViewFor {};

template <class T>
concept HasView = requires {
  typename ViewFor<T>::type;
};

// A type that is itself a record view (it is copied as it is, never looked into).
template <class T>
concept IsRecordView = requires(const T& v) {
  { v.Valid() } -> std::convertible_to<bool>;
  v.get();
  v.AsStruct();
};

namespace detail {

template <class T>
struct ListElem {};
template <class E, class A>
struct ListElem<std::vector<E, A>> {
  using type = E;
};
template <class E, class A>
struct ListElem<std::optional<std::vector<E, A>>> {
  using type = E;
};
template <class T>
concept IsList = requires {
  typename ListElem<T>::type;
};

template <class T>
struct MapOf {};
template <class M>
requires base::reflect::IsMap<M>::value struct MapOf<M> {
  using type = M;
};
template <class M>
requires base::reflect::IsMap<M>::value struct MapOf<std::optional<M>> {
  using type = M;
};
template <class T>
concept IsAnyMap = requires {
  typename MapOf<T>::type;
};

// The record behind an optional or shared pointer, when it has a view.
template <class T>
struct RefRecord {};
template <class R>
requires HasView<R>
struct RefRecord<std::optional<R>> {
  using type = R;
};
template <class R>
requires HasView<std::remove_const_t<R>>
struct RefRecord<std::shared_ptr<R>> {
  using type = std::remove_const_t<R>;
};
template <class T>
concept IsViewedRef = requires {
  typename RefRecord<T>::type;
};

// The plain value behind an optional or shared pointer.
template <class T>
struct RefValue {};
template <class P>
struct RefValue<std::optional<P>> {
  using type = P;
};
template <class P>
struct RefValue<std::shared_ptr<P>> {
  using type = std::remove_const_t<P>;
};

template <class P, class O>
const P* Deref(const std::optional<P>& r, const O&) {
  return r ? &*r : nullptr;
}
template <class P, class O>
const P* Deref(const std::shared_ptr<P>& r, const O&) {
  return r.get();
}
// A shared reference to what r holds: a shared pointer stands for itself, an optional is
// aliased into its owner.
template <class R, class O>
std::shared_ptr<const std::remove_const_t<typename R::element_type>> Share(
    const R& r, const O&) requires base::reflect::IsSharedPtr<R>::value {
  return r;
}
template <class R, class O>
auto Share(const R& r,
           const std::shared_ptr<O>& owner) requires base::reflect::IsOptional<R>::value {
  using P = typename R::value_type;
  return r ? Alias(owner, &*r) : std::shared_ptr<const P>();
}

// The wrapping function of a map of viewed records.
template <class E>
typename ViewFor<typename RefRecord<E>::type>::type WrapRef(std::shared_ptr<const E> e) {
  using V = typename ViewFor<typename RefRecord<E>::type>::type;
  if (!e || !*e) return V();
  return V(Share(*e, e));
}

// The read-only form of field m of the record that owner holds.
template <class M, class O>
decltype(auto) FieldView(const std::shared_ptr<O>& owner, const M& m) {
  if constexpr (IsRecordView<M>) {
    return M(m);
  } else if constexpr (std::is_same_v<M, std::vector<uint8_t>>) {
    return ByteSlice<M>(Alias(owner, &m));
  } else if constexpr (std::is_same_v<M, std::optional<std::vector<uint8_t>>>) {
    using B = std::vector<uint8_t>;
    return m ? ByteSlice<B>(Alias(owner, &*m)) : ByteSlice<B>();
  } else if constexpr (IsList<M>) {
    using E = typename ListElem<M>::type;
    using L = std::vector<E>;
    std::shared_ptr<const L> list;
    if constexpr (base::reflect::IsOptional<M>::value) {
      if (m) list = Alias(owner, &*m);
    } else {
      list = Alias(owner, &m);
    }
    if constexpr (IsViewedRef<E>) {
      using R = typename RefRecord<E>::type;
      return SliceView<R, typename ViewFor<R>::type, E>(std::move(list));
    } else {
      return Slice<E>(std::move(list));
    }
  } else if constexpr (IsAnyMap<M>) {
    using Mp = typename MapOf<M>::type;
    using K = typename Mp::key_type;
    using Val = typename Mp::mapped_type;
    std::shared_ptr<const Mp> map;
    if constexpr (base::reflect::IsOptional<M>::value) {
      if (m) map = Alias(owner, &*m);
    } else {
      map = Alias(owner, &m);
    }
    if constexpr (IsList<Val> && !std::is_same_v<Val, std::vector<uint8_t>>) {
      return MapSlice<K, typename ListElem<Val>::type, Mp>(std::move(map));
    } else if constexpr (IsViewedRef<Val>) {
      using V = typename ViewFor<typename RefRecord<Val>::type>::type;
      return MapFn<K, Val, V, Mp>(std::move(map), &WrapRef<Val>);
    } else {
      return Map<K, Val, Mp>(std::move(map));
    }
  } else if constexpr (IsViewedRef<M>) {
    using V = typename ViewFor<typename RefRecord<M>::type>::type;
    return V(Share(m, owner));
  } else if constexpr (base::reflect::IsOptional<M>::value ||
                       base::reflect::IsSharedPtr<M>::value) {
    return ValuePointer<typename RefValue<M>::type>(Share(m, owner));
  } else {
    return (m);  // a reference into the record
  }
}

template <class T>
struct MemberOf {};
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Member = M;
};

template <class T>
bool RecordEqual(const T& a, const T& b) {
  if constexpr (requires { a.Equal(b); }) {
    return a.Equal(b);
  } else {
    return base::reflect::Equal(a, b);
  }
}

}  // namespace detail

// A read-only view of one record T; the empty view holds none.
template <class T>
class RecordView {
 public:
  using Record = T;

  // The empty view.
  RecordView() = default;
  // A view of r (null: the empty view).
  explicit RecordView(std::shared_ptr<const T> r) : p_(std::move(r)) {}

  // Whether the view holds a record.
  bool Valid() const { return p_ != nullptr; }
  // The empty view is the zero value (for omitzero).
  bool IsZero() const { return p_ == nullptr; }
  // A deep copy of the record; absent for the empty view.
  std::shared_ptr<T> AsStruct() const { return p_ ? std::make_shared<T>(DeepCopy(*p_)) : nullptr; }
  // The viewed record (null for the empty view) and the shared reference to it.
  const T* get() const { return p_.get(); }
  const std::shared_ptr<const T>& shared() const { return p_; }
  const T& operator*() const { return Must(); }
  const T* operator->() const { return &Must(); }

  // Field F of the record in its read-only form (see the table at the top). The view must be
  // valid.
  template <auto F>
  decltype(auto) Get() const {
    using MO = detail::MemberOf<decltype(F)>;
    static_assert(std::is_base_of_v<typename MO::Class, T>, "Get: not a field of this record");
    return detail::FieldView(p_, Must().*F);
  }

  // The record's equality (its Equal member, else field-wise): both empty are equal, one empty
  // is not.
  bool Equal(const RecordView& o) const {
    if (!p_ || !o.p_) return !p_ && !o.p_;
    return p_ == o.p_ || detail::RecordEqual(*p_, *o.p_);
  }

  // The record's JSON; the empty view writes null.
  void MarshalJSON(base::json::Writer& w) const {
    if (!p_) return w.Null();
    base::json::detail::Encode(w, *p_);
  }
  base::Result<std::string> MarshalJSON() const { return detail::MarshalBytes(*this); }
  void MarshalJSONTo(base::json::Writer& w) const { MarshalJSON(w); }
  // Fails with ErrAlreadyInitialized when the view holds a record. Empty input and JSON null
  // leave the view empty; otherwise a new record is decoded and held, on success only.
  base::Error UnmarshalJSON(std::string_view raw) {
    if (p_) return ErrAlreadyInitialized;
    if (raw.empty() || raw == "null") return nullptr;
    auto fresh = std::make_shared<T>();
    if (base::Error err = base::json::Unmarshal(raw, *fresh)) return err;
    p_ = std::move(fresh);
    return nullptr;
  }
  // As UnmarshalJSON, reading the decoder's next value (always into a new record).
  base::Error UnmarshalJSONFrom(base::json::Decoder& dec) {
    if (p_) return ErrAlreadyInitialized;
    auto fresh = std::make_shared<T>();
    if (base::Error err = dec.Decode(*fresh)) return err;
    p_ = std::move(fresh);
    return nullptr;
  }

 protected:
  const T& Must() const {
    if (!p_) base::Fatal("views: field read through an invalid view");
    return *p_;
  }

  std::shared_ptr<const T> p_;
};

// The view of r; the empty view when r is null.
template <class T>
requires HasView<T>
typename ViewFor<T>::type View(std::shared_ptr<const T> r) {
  return typename ViewFor<T>::type(std::move(r));
}

}  // namespace types::views

// Inside a view class derived from RecordView<X>: names the accessor of field F of X, so that
// view.F() reads as view.Get<&X::F>().
#define LK_VIEW_FIELD(F) \
  decltype(auto) F() const { return this->template Get<&Record::F>(); }
