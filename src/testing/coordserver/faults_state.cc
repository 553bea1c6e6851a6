// What the test coordination server keeps across a restart, and the relay map it hands out, so
// that tests can stop the server and bring it back with its nodes still registered.
#include "base/json/json.h"
#include "testing/coordserver/control.h"

namespace testing::coordserver {
namespace {

struct SavedNode {
  larkcfg::Node Node;
  bool Authorized = false;
  bool LoggedOut = false;
  std::optional<larkcfg::VARUMap> VARUMap;  // one pushed to this node alone
  LK_RECORD(SavedNode, LK_FIELD(Node), LK_FIELD(Authorized), LK_FIELD(LoggedOut),
            LK_FIELD(VARUMap, ",omitempty"));
};

// A node key a machine registered, and the node it is.
struct SavedKey {
  types::key::NodePublic Key;
  types::key::MachinePublic Machine;
  int64_t ID = 0;
  bool Authorized = false;
  LK_RECORD(SavedKey, LK_FIELD(Key), LK_FIELD(Machine), LK_FIELD(ID), LK_FIELD(Authorized));
};

struct Saved {
  std::vector<SavedNode> Nodes;
  std::vector<SavedKey> Keys;
  std::vector<std::string> AuthKeys;
  int64_t NextID = 1;
  std::optional<std::vector<larkcfg::FilterRule>> PacketFilter;
  std::optional<larkcfg::VARUMap> VARUMap;
  LK_RECORD(Saved, LK_FIELD(Nodes), LK_FIELD(Keys, ",omitempty"), LK_FIELD(AuthKeys),
            LK_FIELD(NextID), LK_FIELD(PacketFilter, ",omitempty"),
            LK_FIELD(VARUMap, ",omitempty"));
};

}  // namespace

std::string Control::Snapshot() const {
  Saved s;
  std::lock_guard lock(mu_);
  for (const auto& [m, rec] : nodes_)
    s.Nodes.push_back({rec.node, rec.authorized, rec.loggedOut, rec.varuMap});
  for (const auto& [k, id] : keys_) s.Keys.push_back({k, id.machine, id.id, id.authorized});
  s.AuthKeys.assign(authKeys_.begin(), authKeys_.end());
  s.NextID = nextID_;
  s.PacketFilter = filter_;
  s.VARUMap = varuMap_;
  return base::json::Marshal(s).value_or("");
}

base::Error Control::Restore(std::string_view json) {
  Saved s;
  if (auto err = base::json::Unmarshal(json, s)) return err;
  std::lock_guard lock(mu_);
  for (auto& n : s.Nodes) {
    NodeRecord& rec = nodes_[n.Node.Machine];
    rec.node = std::move(n.Node);
    rec.authorized = n.Authorized;
    rec.loggedOut = n.LoggedOut;
    rec.varuMap = std::move(n.VARUMap);
    JoinedLocked(rec);  // the restarted server's streams carry it anew
    keys_[rec.node.Key] = KeyIdentity{rec.node.Machine, rec.node.ID.value(), rec.authorized};
  }
  for (const auto& k : s.Keys) keys_.try_emplace(k.Key, KeyIdentity{k.Machine, k.ID, k.Authorized});
  authKeys_.insert(s.AuthKeys.begin(), s.AuthKeys.end());
  nextID_ = std::max(nextID_, s.NextID);
  if (s.PacketFilter) {
    filter_ = std::move(s.PacketFilter);
    filterVersion_++;
  }
  varuMap_ = std::move(s.VARUMap);
  version_++;
  changed_.notify_all();
  return {};
}

uint64_t Control::SnapshotVersion() const {
  std::lock_guard lock(mu_);
  return version_ + authKeys_.size() + savedVersion_;
}

void Control::SetVARUMap(larkcfg::VARUMap m) {
  std::lock_guard lock(mu_);
  varuMap_ = m;
  larkcfg::MapResponse msg;
  msg.VARUMap = std::move(m);
  for (auto& [machine, rec] : nodes_) {
    rec.varuMap.reset();  // the server's map replaces any pushed to one node
    pushes_[rec.node.Key].push_back(msg);
  }
  savedVersion_++;
  version_++;
  changed_.notify_all();
}

}  // namespace testing::coordserver
