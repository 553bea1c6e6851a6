// Capability maps: node and peer capability names with their JSON arguments, and the reader
// that decodes a capability's arguments.
#pragma once

#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/json.h"
#include "larkcfg/nodecap/nodecap.h"
#include "larkcfg/peercap/peercap.h"

namespace larkcfg {

// One JSON value exactly as it appeared on the wire; the empty text writes null.
using RawMessage = base::json::RawMessage;

// A node's capabilities with their arguments (a null list writes null). A name that is present
// is granted, with or without arguments.
using NodeCapMap = std::map<nodecap::Cap, std::optional<std::vector<RawMessage>>, std::less<>>;

// What one peer may do to this node: peer capabilities with their arguments.
using PeerCapMap = std::map<peercap::Cap, std::optional<std::vector<RawMessage>>, std::less<>>;

// Whether name is a key of m, whatever its list holds.
inline bool Contains(const NodeCapMap& m, std::string_view name) { return m.contains(name); }
inline bool Contains(const std::optional<NodeCapMap>& m, std::string_view name) {
  return m && m->contains(name);
}
// Whether name is a key of the peer's map, whatever its list holds.
inline bool HasCapability(const PeerCapMap& m, std::string_view name) {
  return m.contains(name);
}

// The same names, each with as many raw values, byte-equal in order; a null list equals an
// empty one.
bool Equal(const NodeCapMap& a, const NodeCapMap& b);

// Decodes each value of capability name into a T, in order. A name that is absent gives an
// empty list. At the first value that fails to decode, returns that error and no values.
template <class T>
base::Result<std::vector<T>> UnmarshalNodeCapViewJSON(const NodeCapMap& m,
                                                      std::string_view name) {
  std::vector<T> out;
  auto it = m.find(name);
  if (it == m.end() || !it->second) return out;
  out.reserve(it->second->size());
  for (const RawMessage& raw : *it->second) {
    T v{};
    if (base::Error err = base::json::Unmarshal(raw.bytes(), v)) return base::Unexpected(err);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace larkcfg
