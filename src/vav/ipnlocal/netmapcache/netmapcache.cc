/*
 * Splits a network map into small JSON entries in a key-value store and builds a map from them
 * again. writeJSON hashes the marshalled bytes and skips the store when they match the hash in
 * lastWrote_, which readJSON and Load fill as well. wantKeys_ names the entries that belong to the
 * current map: a full Store empties it, refills it while writing, then deletes whatever it does
 * not name. The self entry is the anchor, as Load and UpdatePeers refuse to work without it.
 */
#include "vav/ipnlocal/netmapcache/netmapcache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "atomicfile/atomicfile.h"
#include "base/crypto/sha.h"
#include "base/encoding.h"
#include "base/errno.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json/json.h"
#include "lka/aum_hash.h"
#include "wgengine/filter/rules.h"

namespace vav::ipnlocal::netmapcache {
namespace {

using types::netmap::NetworkMap;

// Serves the self entry and the peer entries alike, so a change to its fields alters the stored
// form of both.
struct netmapNode {
  larkcfg::NodeView Node;
  LK_RECORD(netmapNode, LK_FIELD(Node));
};

struct netmapMisc {
  types::key::MachinePublic MachineKey;
  bool CollectServices = false;
  std::map<larkcfg::DisplayMessageID, larkcfg::DisplayMessage> DisplayMessages;
  bool LKAEnabled = false;
  lka::AUMHash LKAHead;
  std::string Domain;
  std::string DomainAuditLogID;
  LK_RECORD(netmapMisc, LK_FIELD(MachineKey), LK_FIELD(CollectServices), LK_FIELD(DisplayMessages),
            LK_FIELD(LKAEnabled), LK_FIELD(LKAHead), LK_FIELD(Domain), LK_FIELD(DomainAuditLogID));
};

struct netmapDNS {
  larkcfg::DNSConfig DNS;
  LK_RECORD(netmapDNS, LK_FIELD(DNS));
};

struct netmapVARUMap {
  std::shared_ptr<const larkcfg::VARUMap> VARUMap;
  LK_RECORD(netmapVARUMap, LK_FIELD(VARUMap));
};

// Holds the source rules and not the matches, which Load works out again.
struct netmapPacketFilter {
  std::vector<larkcfg::FilterRule> Rules;
  LK_RECORD(netmapPacketFilter, LK_FIELD(Rules));
};

struct netmapSSH {
  std::shared_ptr<const larkcfg::SSHPolicy> SSHPolicy;
  LK_RECORD(netmapSSH, LK_FIELD(SSHPolicy));
};

struct netmapUserProfile {
  larkcfg::UserProfileView UserProfile;
  LK_RECORD(netmapUserProfile, LK_FIELD(UserProfile));
};

// Comparing SHA-256 digests spares the cache from keeping the bytes of its entries in memory.
std::array<uint8_t, 32> Digest(std::string_view b) {
  auto d = base::crypto::Sha256Sum(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), d.data(), 32);
  return out;
}

std::string PeerKey(const larkcfg::StableNodeID& id) { return "peer-" + id.value(); }

}  // namespace

// ---- FileStore ----

std::string FileStore::path(std::string_view key) const {
  // Hex keeps a slash or dots in a key from naming another path, and lets List recover the key
  // from the file name: "dns" becomes 646e73.
  return dir_ + "/" + base::HexEncode(key);
}

void FileStore::List(const base::Context&, std::string_view prefix,
                     const std::function<bool(std::string, base::Error)>& yield) {
  DIR* d = opendir(dir_.c_str());
  if (d == nullptr) {
    // A directory that does not exist lists as empty; other failures to open reach yield once.
    if (errno != ENOENT) yield("", base::Errorf("open %s: %w", dir_, base::ErrnoErr(errno)));
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // Passes over temporary files. Hex names contain no dot, so this test cannot hide a stored
    // key.
    if (n == "." || n == ".." || n.find(".tmp") != std::string::npos) continue;
    names.push_back(std::move(n));
  }
  closedir(d);
  // The directory is already closed, so yield may add or remove entries without disturbing the
  // scan. Lowercase hex sorts like the bytes it encodes, which puts user-10 before user-9.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto key = base::HexDecode(n);
    // A file name that is not hex ends the listing with an error, whatever the prefix.
    if (!key) {
      yield("", key.error());
      return;
    }
    std::string k(key->begin(), key->end());
    if (!k.starts_with(prefix)) continue;
    if (!yield(std::move(k), nullptr)) return;
  }
}

base::Result<std::string> FileStore::Load(const base::Context&, std::string_view key) {
  // O_NOFOLLOW makes the open fail if the entry itself is a symbolic link. Only ENOENT becomes
  // ErrStorageKeyNotFound; other errors pass through unchanged.
  auto b = base::ReadWholeFile(path(key), O_NOFOLLOW);
  if (!b && base::ErrnoOf(b.error()) == ENOENT) {
    return base::Unexpected(base::Errorf("key %q not found: %w", key, ErrStorageKeyNotFound));
  }
  return b;
}

base::Error FileStore::Save(const base::Context&, std::string_view key, std::string_view bytes) {
  return atomicfile::WriteFile(path(key), bytes, 0600);
}

base::Error FileStore::Remove(const base::Context&, std::string_view key) {
  if (unlink(path(key).c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("remove %s: %w", path(key), base::ErrnoErr(errno));
  }
  return nullptr;
}

// ---- Cache ----

template <class T>
base::Error Cache::writeJSON(const base::Context& ctx, const std::string& key, const T& v) {
  auto js = base::json::Marshal(v);
  if (!js) return base::Errorf("JSON marshalling %q: %w", key, js.error());
  auto digest = Digest(*js);
  auto it = lastWrote_.find(key);
  if (it != lastWrote_.end() && it->second.digest == digest) {
    // A skipped entry must still be marked as wanted, or removeUnwantedKeys would delete it for
    // not having changed.
    wantKeys_.insert(key);
    return nullptr;
  }
  // The tables are updated only after Save succeeds, so a failed write is not mistaken for a
  // finished one on the next call.
  if (base::Error err = store_->Save(ctx, key, *js)) return err;
  wantKeys_.insert(key);
  lastWrote_[key] = lastWrote{digest, base::Now()};
  return nullptr;
}

template <class T>
base::Error Cache::readJSON(const base::Context& ctx, const std::string& key, T& dst) {
  auto b = store_->Load(ctx, key);
  if (!b) {
    // A missing entry counts as success and leaves dst at its defaults; an absent ssh entry thus
    // loads as no policy.
    if (base::Is(b.error(), ErrStorageKeyNotFound)) return nullptr;
    return b.error();
  }
  if (base::Error err = base::json::Unmarshal(*b, dst)) return err;
  wantKeys_.insert(key);
  // Recording the hash of the stored bytes lets the first Store after a Load skip entries that
  // marshal to the same bytes.
  lastWrote_[key] = lastWrote{Digest(*b), base::Now()};
  return nullptr;
}

base::Error Cache::updateSelfOnly(const base::Context& ctx, const NetworkMap& nm) {
  netmapMisc misc;
  misc.MachineKey = nm.MachineKey;
  misc.CollectServices = nm.CollectServices;
  misc.DisplayMessages = nm.DisplayMessages;
  misc.LKAEnabled = nm.LKAEnabled;
  misc.LKAHead = lka::AUMHash(nm.LKAHead);
  misc.Domain = nm.Domain;
  misc.DomainAuditLogID = nm.DomainAuditLogID;
  if (base::Error err = writeJSON(ctx, "msic", misc)) return err;
  if (base::Error err = writeJSON(ctx, "dns", netmapDNS{nm.DNS})) return err;
  if (base::Error err = writeJSON(ctx, "varumap", netmapVARUMap{nm.VARUMap})) return err;
  if (base::Error err = writeJSON(ctx, "self", netmapNode{nm.SelfNode})) return err;
  netmapPacketFilter pf;
  if (auto rules = nm.PacketFilterRules.AsSlice()) pf.Rules = std::move(*rules);
  if (base::Error err = writeJSON(ctx, "filter", pf)) return err;
  // With no policy, ssh does not enter wantKeys_ here, so a full Store, which starts from an empty
  // set, deletes an older ssh entry.
  if (nm.SSHPolicy) {
    if (base::Error err = writeJSON(ctx, "ssh", netmapSSH{nm.SSHPolicy})) return err;
  }
  return nullptr;
}

namespace {
base::Error CheckUser(const NetworkMap& nm) {
  // Both callers run this before touching any state, so a rejected map leaves the entries and the
  // tables as they were.
  if (!nm.SelfNode.Valid() || nm.SelfNode->User == larkcfg::UserID()) {
    return base::NewError("no user in netmap");
  }
  return nullptr;
}
}  // namespace

base::Error Cache::UpdateSelfOnly(const base::Context& ctx, const NetworkMap* nm) {
  if (nm == nullptr || nm->Cached) return nullptr;
  if (base::Error err = CheckUser(*nm)) return err;
  // wantKeys_ is not cleared on this path, so peers and users already known stay wanted.
  return updateSelfOnly(ctx, *nm);
}

base::Error Cache::Store(const base::Context& ctx, const NetworkMap* nm) {
  if (nm == nullptr || nm->Cached) return nullptr;
  if (base::Error err = CheckUser(*nm)) return err;
  // Cleared so that it ends up naming just this map's entries, while lastWrote_ is kept so that
  // unchanged ones are skipped. If peers A and B were stored and the new map has only an unchanged
  // A, A is not rewritten but is wanted, and B is deleted.
  wantKeys_.clear();
  if (base::Error err = updateSelfOnly(ctx, *nm)) return err;
  for (const auto& p : nm->Peers) {
    if (base::Error err = writeJSON(ctx, PeerKey(p->StableID), netmapNode{p})) return err;
  }
  for (const auto& [id, up] : nm->UserProfiles) {
    if (base::Error err =
            writeJSON(ctx, base::Sprintf("user-%d", id.value()), netmapUserProfile{up})) {
      return err;
    }
  }
  // Reached only when the writes above succeeded; after a failed one, old entries stay in place.
  return removeUnwantedKeys(ctx);
}

base::Error Cache::removeUnwantedKeys(const base::Context& ctx) {
  std::vector<base::Error> errs;
  std::vector<std::string> unwanted;
  // Keys are collected first and removed afterwards, so the store is not changed during its own
  // listing. The empty prefix matches every key, so the store must hold nothing but this cache's
  // entries: others would be deleted.
  store_->List(ctx, "", [&](std::string key, base::Error err) {
    if (err) {
      errs.push_back(err);
      return false;
    }
    if (!wantKeys_.contains(key)) unwanted.push_back(std::move(key));
    return true;
  });
  for (const auto& key : unwanted) {
    if (base::Error err = store_->Remove(ctx, key)) {
      errs.push_back(base::Errorf("remove key %q: %w", key, err));
    }
    // Forgotten even if the removal failed, so a key that returns later is written again and not
    // skipped on an old hash.
    lastWrote_.erase(key);
  }
  return base::Join(std::move(errs));
}

base::Error Cache::UpdatePeers(const base::Context& ctx,
                               const std::vector<larkcfg::NodeView>& changed,
                               const std::vector<larkcfg::StableNodeID>& removed) {
  // The key is present once Store, UpdateSelfOnly or Load has handled the self entry.
  if (!wantKeys_.contains("self")) return base::NewError("no netmap is cached to apply an update");
  std::vector<base::Error> errs;
  // Errors are gathered so that one failing peer does not hold up the rest. Removals come second,
  // so an ID in both lists ends up deleted.
  for (const auto& p : changed) {
    if (!p.Valid()) continue;
    if (base::Error err = writeJSON(ctx, PeerKey(p->StableID), netmapNode{p})) errs.push_back(err);
  }
  for (const auto& id : removed) {
    std::string key = PeerKey(id);
    if (base::Error err = store_->Remove(ctx, key)) errs.push_back(err);
    // Dropped even if Remove failed: the key is then unwanted, and the next full Store tries to
    // delete it again.
    wantKeys_.erase(key);
    lastWrote_.erase(key);
  }
  return base::Join(std::move(errs));
}

base::Result<std::shared_ptr<NetworkMap>> Cache::Load(const base::Context& ctx) {
  auto nm = std::make_shared<NetworkMap>();
  nm->Cached = true;

  // Read directly because readJSON would report a missing entry as success, and here it must
  // become ErrNetmapCacheUnavailable.
  auto self = store_->Load(ctx, "self");
  if (!self) {
    if (base::Is(self.error(), ErrStorageKeyNotFound)) {
      return base::Unexpected(ErrNetmapCacheUnavailable);
    }
    return base::Unexpected(self.error());
  }
  netmapNode sn;
  if (base::Error err = base::json::Unmarshal(*self, sn)) return base::Unexpected(err);
  nm->SelfNode = sn.Node;
  wantKeys_.insert("self");
  lastWrote_["self"] = lastWrote{Digest(*self), base::Now()};
  if (nm->SelfNode.Valid()) {
    // NodeKey and AllCaps have no entry of their own and are derived from the self node. A
    // capability may stand in Capabilities, in CapMap or in both; the set merges them.
    nm->NodeKey = nm->SelfNode->Key;
    util::set::Set<std::string> caps;
    caps.Make();
    if (nm->SelfNode->Capabilities) {
      for (const auto& c : *nm->SelfNode->Capabilities) caps.Add(std::string(c));
    }
    for (const auto& [k, v] : nm->SelfNode->CapMap) caps.Add(std::string(k));
    nm->AllCaps = std::move(caps);
  }

  netmapMisc misc;
  if (base::Error err = readJSON(ctx, "msic", misc)) return base::Unexpected(err);
  nm->MachineKey = misc.MachineKey;
  nm->CollectServices = misc.CollectServices;
  nm->DisplayMessages = std::move(misc.DisplayMessages);
  nm->LKAEnabled = misc.LKAEnabled;
  nm->LKAHead = misc.LKAHead.Bytes();
  nm->Domain = std::move(misc.Domain);
  nm->DomainAuditLogID = std::move(misc.DomainAuditLogID);
  netmapDNS dns;
  if (base::Error err = readJSON(ctx, "dns", dns)) return base::Unexpected(err);
  nm->DNS = std::move(dns.DNS);
  netmapVARUMap vm;
  if (base::Error err = readJSON(ctx, "varumap", vm)) return base::Unexpected(err);
  nm->VARUMap = vm.VARUMap;

  // Keys first, then their entries: a listing is not held open across reads.
  auto listKeys = [&](std::string_view prefix) -> base::Result<std::vector<std::string>> {
    std::vector<std::string> keys;
    base::Error listErr;
    store_->List(ctx, prefix, [&](std::string key, base::Error err) {
      if (err) {
        listErr = err;
        return false;
      }
      keys.push_back(std::move(key));
      return true;
    });
    if (listErr) return base::Unexpected(listErr);
    return keys;
  };
  auto peerKeys = listKeys("peer-");
  if (!peerKeys) return base::Unexpected(peerKeys.error());
  for (const auto& key : *peerKeys) {
    netmapNode pn;
    if (base::Error err = readJSON(ctx, key, pn)) return base::Unexpected(err);
    if (pn.Node.Valid()) nm->Peers.push_back(pn.Node);
  }
  // The keys arrive in the store's listing order, which follows the stable ID and not ID, so the
  // peers are sorted here.
  std::stable_sort(
      nm->Peers.begin(), nm->Peers.end(),
      [](const larkcfg::NodeView& a, const larkcfg::NodeView& b) { return a->ID < b->ID; });
  auto userKeys = listKeys("user-");
  if (!userKeys) return base::Unexpected(userKeys.error());
  for (const auto& key : *userKeys) {
    netmapUserProfile up;
    if (base::Error err = readJSON(ctx, key, up)) return base::Unexpected(err);
    if (up.UserProfile.Valid()) nm->UserProfiles[up.UserProfile->ID] = up.UserProfile;
  }
  netmapSSH ssh;
  if (base::Error err = readJSON(ctx, "ssh", ssh)) return base::Unexpected(err);
  nm->SSHPolicy = ssh.SSHPolicy;
  netmapPacketFilter pf;
  if (base::Error err = readJSON(ctx, "filter", pf)) return base::Unexpected(err);
  // The matches have to be computed before pf.Rules is moved away below. With no rules,
  // PacketFilter keeps its default value.
  if (!pf.Rules.empty()) {
    auto [matches, err] = wgengine::filter::MatchesFromFilterRules(pf.Rules);
    if (err) return base::Unexpected(err);
    nm->PacketFilter = matches.value_or(std::vector<wgengine::filter::filtertype::Match>{});
  }
  nm->PacketFilterRules = types::views::Slice<larkcfg::FilterRule>(
      std::make_shared<const std::vector<larkcfg::FilterRule>>(std::move(pf.Rules)));
  return nm;
}

}  // namespace vav::ipnlocal::netmapcache
