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
  std::optional<larkcfg::VARUMap> VARUMap;      // one pushed to this node alone
  std::optional<larkcfg::DNSConfig> DNSConfig;  // likewise
  LK_RECORD(SavedNode, LK_FIELD(Node), LK_FIELD(Authorized), LK_FIELD(LoggedOut),
            LK_FIELD(VARUMap, ",omitempty"), LK_FIELD(DNSConfig, ",omitempty"));
};

// A node key a machine registered, and the node it is.
struct SavedKey {
  types::key::NodePublic Key;
  types::key::MachinePublic Machine;
  int64_t ID = 0;
  bool Authorized = false;
  int64_t User = 1;
  LK_RECORD(SavedKey, LK_FIELD(Key), LK_FIELD(Machine), LK_FIELD(ID), LK_FIELD(Authorized),
            LK_FIELD(User));
};

struct Saved {
  std::vector<SavedNode> Nodes;
  std::vector<SavedKey> Keys;
  std::vector<std::string> AuthKeys;
  int64_t NextID = 1;
  std::optional<std::vector<larkcfg::FilterRule>> PacketFilter;
  std::optional<larkcfg::VARUMap> VARUMap;
  std::vector<larkcfg::UserProfile> Users;
  std::map<std::string, int64_t> KeyUsers;  // auth key -> the user it logs in as
  LK_RECORD(Saved, LK_FIELD(Nodes), LK_FIELD(Keys, ",omitempty"), LK_FIELD(AuthKeys),
            LK_FIELD(NextID), LK_FIELD(PacketFilter, ",omitempty"), LK_FIELD(VARUMap, ",omitempty"),
            LK_FIELD(Users, ",omitempty"), LK_FIELD(KeyUsers, ",omitempty"));
};

}  // namespace

std::string Control::Snapshot() const {
  Saved s;
  std::lock_guard lock(mu_);
  for (const auto& [m, rec] : nodes_)
    s.Nodes.push_back({rec.node, rec.authorized, rec.loggedOut, rec.varuMap, rec.dnsConfig});
  for (const auto& [k, id] : keys_) {
    s.Keys.push_back({k, id.machine, id.id, id.authorized, id.user.value()});
  }
  for (const auto& [_, u] : users_) s.Users.push_back(u);
  for (const auto& [k, u] : keyUsers_) s.KeyUsers[k] = u.value();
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
    rec.dnsConfig = std::move(n.DNSConfig);
    JoinedLocked(rec);  // the restarted server's streams carry it anew
    keys_[rec.node.Key] =
        KeyIdentity{rec.node.Machine, rec.node.ID.value(), rec.authorized, rec.node.User};
  }
  for (const auto& k : s.Keys) {
    keys_.try_emplace(k.Key, KeyIdentity{k.Machine, k.ID, k.Authorized, larkcfg::UserID(k.User)});
  }
  for (const auto& u : s.Users) users_[u.ID] = u;
  for (const auto& [k, u] : s.KeyUsers) keyUsers_[k] = larkcfg::UserID(u);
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
