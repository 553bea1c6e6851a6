// The Network List Manager: a COM class whose connections are the machine's up adapters (one
// network each), late-bound through IDispatch like the system's. A network's category is kept
// where the system keeps it, the DWORD "Category" of
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\NetworkList\Profiles\{adapter GUID}
// (0 public when absent). Adapters without a GUID of their own get one made from their LUID.
//
// Method slots, as the SDK orders them: INetworkConnection 7 GetNetwork, 12 GetAdapterId;
// INetwork 18 GetCategory, 19 SetCategory; the collection answers DISPID_NEWENUM with an
// IEnumVARIANT of VT_DISPATCH connections.
#pragma once

#include <cstdint>
#include <vector>

#include "winapi/dispatch.h"

namespace winapi {

extern const GUID CLSID_NetworkListManager;  // {DCB00C01-570F-4A9B-8D69-199FDBA5723B}
extern const GUID IID_INetworkConnection;    // {DCB00005-570F-4A9B-8D69-199FDBA5723B}
extern const GUID IID_INetwork;              // {DCB00002-570F-4A9B-8D69-199FDBA5723B}

// NLM_NETWORK_CATEGORY.
enum : int32_t {
  NLM_NETWORK_CATEGORY_PUBLIC = 0,
  NLM_NETWORK_CATEGORY_PRIVATE = 1,
  NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED = 2,
};

// The key below HKEY_LOCAL_MACHINE that holds the profiles.
inline constexpr const char* kNetworkListProfiles =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";

// One up adapter (loopback left out) with the category of its network.
struct AdapterCategory {
  uint32_t ifindex = 0;
  GUID adapter;
  int32_t category = NLM_NETWORK_CATEGORY_PUBLIC;
};
// The adapters the manager lists, in its order, in the calling thread's network namespace.
std::vector<AdapterCategory> AdapterCategories();

namespace netlist_detail {
// CoCreateInstance of the system's classes this stand-in has: the Network List Manager.
// REGDB_E_CLASSNOTREG for any other class.
HRESULT CreateSystemClass(const GUID& clsid, const GUID& iid, void** out);
}  // namespace netlist_detail

}  // namespace winapi
