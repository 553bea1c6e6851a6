/*
 * Serves the Network List Manager as hand-built COM objects: one struct stands for all five kinds,
 * and a method table chosen by kind decides what a caller can reach. A caller goes from the
 * manager through Invoke to a collection, then an enumerator, a connection and its network. Only
 * adapter GUIDs travel along that path; categories stay in the registry, so separate network
 * objects for one adapter agree. AdapterCategories gives the same adapters and categories without
 * COM.
 */
#include "winapi/netlist.h"

#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "winapi/firewallrules.h"
#include "winapi/iphlpapi_netlink.h"
#include "winapi/registry.h"

namespace winapi {

const GUID CLSID_NetworkListManager = *GUID::Parse("{DCB00C01-570F-4A9B-8D69-199FDBA5723B}");
const GUID IID_INetworkConnection = *GUID::Parse("{DCB00005-570F-4A9B-8D69-199FDBA5723B}");
const GUID IID_INetwork = *GUID::Parse("{DCB00002-570F-4A9B-8D69-199FDBA5723B}");

namespace netlist_detail {
namespace {

// GetIDsOfNames hands this id out and Invoke accepts it, so both must use the same constant.
constexpr int32_t kDispGetNetworkConnections = 1;

// The values index the tables in New: a new kind needs its table there at the same position.
enum class Kind { Manager, Collection, Enumerator, Connection, Network };

// One object of the class. The method table pointer comes first, as COM lays objects out.
struct Object {
  const void* const* vtbl;
  std::atomic<uint32_t> refs{1};
  Kind kind;
  GUID adapter;                // Connection, Network
  std::vector<GUID> adapters;  // Collection, Enumerator
  size_t next = 0;             // Enumerator
};

// Declared early because the methods below create objects, while its tables need the addresses of
// those methods.
Object* New(Kind k);

// Unchecked: p must come from New. An object has one table for all its interfaces, so an interface
// pointer is the object's own address.
Object* Self(void* p) { return static_cast<Object*>(p); }

HRESULT NotImpl() { return E_NOTIMPL; }

// The kind alone decides which interfaces are granted. *out is cleared before the check, so a
// refused caller finds null there.
HRESULT QueryInterface(void* p, const GUID* iid, void** out) {
  if (out == nullptr || iid == nullptr) return E_POINTER;
  *out = nullptr;
  Object* o = Self(p);
  bool ok = *iid == IID_IUnknown;
  switch (o->kind) {
    case Kind::Manager:
    case Kind::Collection:
      ok = ok || *iid == IID_IDispatch;
      break;
    case Kind::Enumerator:
      ok = ok || *iid == IID_IEnumVARIANT;
      break;
    case Kind::Connection:
      ok = ok || *iid == IID_IDispatch || *iid == IID_INetworkConnection;
      break;
    case Kind::Network:
      ok = ok || *iid == IID_IDispatch || *iid == IID_INetwork;
      break;
  }
  if (!ok) return E_NOINTERFACE;
  // This reference belongs to the caller, who gives it back with Release.
  o->refs++;
  *out = o;
  return S_OK;
}
uint32_t AddRef(void* p) { return ++Self(p)->refs; }
uint32_t Release(void* p) {
  // The count is kept in a local because the object may be gone by the return. The atomic
  // decrement yields 0 to just one caller, so the delete runs once.
  uint32_t n = --Self(p)->refs;
  if (n == 0) delete Self(p);
  return n;
}

// The up adapters, loopback left out, with their GUIDs.
std::vector<std::pair<uint32_t, GUID>> UpAdapterIds() {
  std::vector<std::pair<uint32_t, GUID>> out;
  auto ifs = GetAdaptersAddresses(AF_UNSPEC_WIN, GAA_FLAG_INCLUDE_ALL_INTERFACES);
  // A failed listing looks like a machine without up adapters; callers get no error.
  if (!ifs) return out;
  for (const auto& a : *ifs) {
    if (a.OperStatus != IfOperStatusUp || a.IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    if (auto g = ConvertInterfaceLuidToGuid(a.Luid)) {
      out.emplace_back(a.IfIndex, *g);
      continue;
    }
    // Bytes 0 to 7 stay zero and the LUID fills 8 to 15, so the same LUID leads to the same GUID
    // and thus to the same profile key.
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data() + 8, &a.Luid.Value, sizeof a.Luid.Value);
    out.emplace_back(a.IfIndex, GUID::FromBytes(b));
  }
  return out;
}

std::vector<GUID> UpAdapters() {
  std::vector<GUID> out;
  for (const auto& [index, g] : UpAdapterIds()) out.push_back(g);
  return out;
}

HRESULT GetIDsOfNames(void* p, const GUID*, char16_t** names, uint32_t n, uint32_t, int32_t* ids) {
  if (names == nullptr || ids == nullptr || n == 0) return E_INVALIDARG;
  if (Self(p)->kind == Kind::Manager && std::u16string_view(names[0]) == u"GetNetworkConnections") {
    // The manager has this one name; the other kinds answer that they know none.
    ids[0] = kDispGetNetworkConnections;
    return S_OK;
  }
  ids[0] = -1;
  return DISP_E_UNKNOWNNAME;
}

// The object put into the VARIANT carries the reference it was created with, so the caller must
// release it. Flags are tested as bits: 3, method and property get together, passes either test.
HRESULT Invoke(void* p, int32_t id, const GUID*, uint32_t, uint16_t flags, DISPPARAMS*,
               VARIANT* result, EXCEPINFO*, uint32_t*) {
  Object* o = Self(p);
  if (result == nullptr) return E_POINTER;
  if (o->kind == Kind::Manager && id == kDispGetNetworkConnections && (flags & DISPATCH_METHOD)) {
    Object* c = New(Kind::Collection);
    // A snapshot: adapters that come up or go down later do not change this collection or its
    // enumerators.
    c->adapters = UpAdapters();
    result->vt = VT_DISPATCH;
    result->punkVal = c;
    return S_OK;
  }
  if (o->kind == Kind::Collection && id == DISPID_NEWENUM && (flags & DISPATCH_PROPERTYGET)) {
    Object* e = New(Kind::Enumerator);
    // With its own copy and position, an enumerator works independently of others and after the
    // collection is released.
    e->adapters = o->adapters;
    result->vt = VT_UNKNOWN;
    result->punkVal = e;
    return S_OK;
  }
  return DISP_E_MEMBERNOTFOUND;
}

// IEnumVARIANT::Next.
HRESULT Next(void* p, uint32_t n, VARIANT* items, uint32_t* fetched) {
  Object* o = Self(p);
  if (items == nullptr) return E_POINTER;
  // With three adapters and n = 2, the calls return 2 items with S_OK, then 1 with S_FALSE, then 0
  // with S_FALSE.
  uint32_t got = 0;
  while (got < n && o->next < o->adapters.size()) {
    Object* c = New(Kind::Connection);
    c->adapter = o->adapters[o->next++];
    items[got].vt = VT_DISPATCH;
    items[got].punkVal = c;
    got++;
  }
  if (fetched != nullptr) *fetched = got;
  return got == n ? S_OK : S_FALSE;
}

// INetworkConnection::GetNetwork and GetAdapterId.
HRESULT GetNetwork(void* p, void** out) {
  if (out == nullptr) return E_POINTER;
  Object* nw = New(Kind::Network);
  nw->adapter = Self(p)->adapter;
  *out = nw;
  return S_OK;
}
HRESULT GetAdapterId(void* p, GUID* out) {
  if (out == nullptr) return E_POINTER;
  *out = Self(p)->adapter;
  return S_OK;
}

std::string ProfileKey(const GUID& g) {
  return std::string(kNetworkListProfiles) + "\\" + g.String();
}

int32_t CategoryOf(const GUID& adapter) {
  auto k = Key::Open(HKEY::kLocalMachine, ProfileKey(adapter), KEY_READ);
  // A profile that is absent or cannot be opened counts as public, as does one without the value.
  if (!k) return NLM_NETWORK_CATEGORY_PUBLIC;
  auto v = k->GetIntegerValue("Category");
  return v ? int32_t(*v) : NLM_NETWORK_CATEGORY_PUBLIC;
}

// INetwork::GetCategory and SetCategory.
HRESULT GetCategory(void* p, int32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = CategoryOf(Self(p)->adapter);
  return S_OK;
}
HRESULT SetCategory(void* p, int32_t category) {
  // Checked before the key is created, so a refused category leaves no empty profile behind.
  if (category < NLM_NETWORK_CATEGORY_PUBLIC ||
      category > NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED) {
    return E_INVALIDARG;
  }
  auto k = Key::Create(HKEY::kLocalMachine, ProfileKey(Self(p)->adapter), KEY_ALL_ACCESS);
  if (!k) return HRESULT(0x80070005);  // E_ACCESSDENIED
  // An error converts to true, so this branch is the failure. The value is stored before the
  // firewall is brought in line; a failure there returns E_FAIL with the new category already
  // kept.
  if (k->SetDWordValue("Category", uint32_t(category))) return E_FAIL;
  // The firewall's profile of the adapter follows its category.
  if (firewall::Enforce()) return E_FAIL;
  return S_OK;
}

using Table = std::array<const void*, 20>;

// The signature is lost here, so nothing but the slot number ties a function to the arguments its
// callers pass.
template <class F>
const void* Slot(F* f) {
  return reinterpret_cast<const void*>(f);
}

Table Make(Kind k) {
  Table t;
  // Slots not set below keep this filler: for the IDispatch kinds that includes 3 and 4,
  // GetTypeInfoCount and GetTypeInfo.
  t.fill(Slot(&NotImpl));
  t[0] = Slot(&QueryInterface);
  t[1] = Slot(&AddRef);
  t[2] = Slot(&Release);
  // IEnumVARIANT derives straight from IUnknown, so its own methods start at slot 3. The other
  // kinds have IDispatch in 3 to 6 and start at 7.
  if (k == Kind::Enumerator) {
    t[3] = Slot(&Next);
    return t;
  }
  t[5] = Slot(&GetIDsOfNames);
  t[6] = Slot(&Invoke);
  if (k == Kind::Connection) {
    t[7] = Slot(&GetNetwork);
    t[12] = Slot(&GetAdapterId);
  }
  if (k == Kind::Network) {
    t[18] = Slot(&GetCategory);
    // Slot 19 is the last of the 20 entries; a method beyond it needs a larger Table.
    t[19] = Slot(&SetCategory);
  }
  return t;
}

Object* New(Kind k) {
  // Built once, on the first call, and kept for the life of the program, since objects point into
  // these arrays.
  static const std::array<Table, 5> tables = {Make(Kind::Manager), Make(Kind::Collection),
                                              Make(Kind::Enumerator), Make(Kind::Connection),
                                              Make(Kind::Network)};
  auto* o = new Object{};
  o->kind = k;
  o->vtbl = tables[size_t(k)].data();
  return o;
}

}  // namespace

HRESULT CreateSystemClass(const GUID& clsid, const GUID& iid, void** out) {
  if (clsid != CLSID_NetworkListManager) return REGDB_E_CLASSNOTREG;
  Object* m = New(Kind::Manager);
  // On success the count goes from 1 to 2 and the Release below leaves the caller's one. On
  // failure that Release takes it to 0 and frees the manager.
  HRESULT hr = QueryInterface(m, &iid, out);
  Release(m);
  return hr;
}

}  // namespace netlist_detail

std::vector<AdapterCategory> AdapterCategories() {
  std::vector<AdapterCategory> out;
  // Keeps the interface index, which the COM objects do not carry.
  for (const auto& [index, g] : netlist_detail::UpAdapterIds()) {
    out.push_back({.ifindex = index, .adapter = g, .category = netlist_detail::CategoryOf(g)});
  }
  return out;
}

}  // namespace winapi
