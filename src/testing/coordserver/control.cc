/*
 * Plays the coordination server in memory: nodes register, get approved and then follow the
 * network through long-lived map streams. The state shared by all requests is guarded by mu_, and
 * methods whose names end in Locked expect the caller to hold it. A change that nodes should see
 * raises version_ and signals changed_; each stream in ServeMap then wakes, builds a new full map
 * and sends only the difference. A node has to be authorized through ServeRegister, by an auth key
 * or by ApproveURL, before ServeMap accepts it. nodes_ holds one record per machine, while keys_
 * remembers the logins a machine has had, so it can switch back to one.
 */
#include "testing/coordserver/control.h"

#include "testing/coordserver/attestation.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "base/crypto/random.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/netip/netip.h"
#include "larkcfg/clone.h"

namespace testing::coordserver {
namespace {

constexpr size_t kMaxRequestBody = 1 << 20;

// The text is twice as long as n, two digits a byte: 16 gives 32 characters.
std::string RandomHex(size_t n) {
  std::vector<uint8_t> b(n);
  base::crypto::RandomBytes(b);
  return base::HexEncode(b);
}

void WriteJSON(base::http::ResponseWriter& w, const auto& v) {
  auto json = base::json::Marshal(v);
  w.Header().Set("Content-Type", "application/json");
  w.WriteString(json ? *json : "{}");
}

void WriteError(base::http::ResponseWriter& w, int code, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(code);
  w.WriteString(text);
}

}  // namespace

// A frame is a 4-byte little-endian length and then the body. The length counts the bytes as sent,
// after compression: 300 bytes, 0x12C, are announced as 2C 01 00 00.
std::string FrameMapResponse(const larkcfg::MapResponse& resp, bool compress) {
  std::string json = base::json::Marshal(resp).value_or("{}");
  std::string body = json;
  if (compress) {
    // ZSTD_compressBound gives the worst case, so the output fits; the buffer is cut to the real
    // size afterwards.
    body.resize(ZSTD_compressBound(json.size()));
    size_t n = ZSTD_compress(body.data(), body.size(), json.data(), json.size(), 3);
    // ZSTD_compress returns a size or an error code in the same value, so it must be tested before
    // it is used as a length.
    body.resize(ZSTD_isError(n) ? 0 : n);
  }
  std::string out(4, '\0');
  for (int i = 0; i < 4; i++) out[i] = char(uint32_t(body.size()) >> (8 * i));
  return out + body;
}

// The default user is made first so that it gets ID 1, the number the rest of the code uses for
// it.
Control::Control() {
  std::lock_guard lock(mu_);
  (void)UserLocked(kDefaultLogin);
}

// Finds the user by login name or creates it. A new ID is the number of users plus one, so with
// two known the next is 3; this stays unique only as long as users are not removed from users_. A
// login without "@" is shown whole.
larkcfg::UserID Control::UserLocked(std::string_view login) {
  if (login.empty()) login = kDefaultLogin;
  for (const auto& [id, u] : users_) {
    if (u.LoginName == login) return id;
  }
  larkcfg::UserID id(int64_t(users_.size()) + 1);
  larkcfg::UserProfile& u = users_[id];
  u.ID = id;
  u.LoginName = std::string(login);
  // "alice@example.com" shows as "alice"; the default user keeps its own name.
  u.DisplayName = login == kDefaultLogin ? std::string(kDefaultDisplayName)
                                         : std::string(login.substr(0, login.find('@')));
  return id;
}

std::vector<larkcfg::UserProfile> Control::Users() const {
  std::lock_guard lock(mu_);
  std::vector<larkcfg::UserProfile> out;
  for (const auto& [_, u] : users_) out.push_back(u);
  return out;
}

Control::~Control() {
  std::lock_guard lock(mu_);
  closing_ = true;
  changed_.notify_all();
}

// Neither this assignment nor the read in Handler takes mu_, so it must be called before requests
// are served.
void Control::SetPeerOf(std::function<types::key::MachinePublic(std::string_view)> peerOf) {
  peerOf_ = std::move(peerOf);
}

std::string Control::CreateAuthKey(std::string_view user) {
  std::string k = "lkauth-" + RandomHex(16);
  std::lock_guard lock(mu_);
  authKeys_.insert(k);
  const larkcfg::UserID id = UserLocked(user);
  // Only keys of other users are entered; ServeRegister takes a key missing from keyUsers_ as the
  // default user's.
  if (id != larkcfg::UserID(1)) keyUsers_[k] = id;
  return k;
}

// pending_ leads from the URL to the machine, so approval goes to the login that machine holds at
// this moment. A node authorized in the meantime, by an auth key for instance, keeps its user.
bool Control::ApproveURL(std::string_view url, std::string_view user) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(url);
  if (it == pending_.end()) return false;
  auto n = nodes_.find(it->second);
  if (n != nodes_.end() && !n->second.authorized) {
    n->second.authorized = true;
    n->second.node.User = UserLocked(user);
    // Keeps the remembered login in step with the record. The authorized flag is not copied here,
    // as AddNodeLocked saves it when the machine moves to another key.
    keys_[n->second.node.Key].user = n->second.node.User;
    JoinedLocked(n->second);
  }
  // Taking the URL out of pending_ is what ends the follow-up wait in ServeRegister. It is used up
  // even if the node is gone, in which case the result is false.
  pending_.erase(it);
  version_++;
  changed_.notify_all();
  return n != nodes_.end();
}

bool Control::ExpireNode(const types::key::MachinePublic& m, base::Time expiry) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(m);
  if (it == nodes_.end()) return false;
  // Authorization is left alone: ServeRegister compares this time with the clock when the same key
  // registers again, and then reports the key as expired.
  it->second.node.KeyExpiry = expiry;
  version_++;
  changed_.notify_all();
  return true;
}

bool Control::SetNodeCapMap(const types::key::MachinePublic& m, larkcfg::NodeCapMap caps) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(m);
  if (it == nodes_.end()) return false;
  it->second.node.CapMap = std::move(caps);
  version_++;
  changed_.notify_all();
  return true;
}

bool Control::ApproveRoutes(const types::key::MachinePublic& m) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(m);
  if (it == nodes_.end()) return false;
  // The flag stays set, so routes the node offers later are accepted by SetHostinfo as well.
  it->second.approveRoutes = true;
  if (it->second.node.Hostinfo.Valid()) {
    // Run again only to recompute AllowedIPs. The copy is needed because SetHostinfo replaces the
    // record's Hostinfo while still reading its argument.
    SetHostinfo(it->second, larkcfg::Hostinfo(*it->second.node.Hostinfo.get()));
  }
  version_++;
  changed_.notify_all();
  return true;
}

bool Control::SetNodeTags(const types::key::MachinePublic& m, std::vector<std::string> tags) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(m);
  if (it == nodes_.end()) return false;
  std::sort(tags.begin(), tags.end());
  // unique drops only neighbouring duplicates, hence the sort: b, a, b becomes a, b. The fixed
  // order also keeps the same tags given in another order from looking like a change to ServeMap.
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  if (tags.empty()) {
    it->second.node.Tags.reset();
  } else {
    it->second.node.Tags = std::move(tags);
  }
  version_++;
  changed_.notify_all();
  return true;
}

bool Control::RemoveNode(const types::key::MachinePublic& m) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(m);
  if (it == nodes_.end()) return false;
  // The queue is found through the record's key, so it has to go before the record does.
  pushes_.erase(it->second.node.Key);
  nodes_.erase(it);
  // With every remembered login of the machine dropped, registering again makes a new node with a
  // new ID.
  std::erase_if(keys_, [&](const auto& k) { return k.second.machine == m; });
  version_++;
  changed_.notify_all();
  return true;
}

// Wakes nobody, because Handler looks at the code only when a request arrives; map streams already
// open carry on.
void Control::SetUnavailable(int code, int retryAfterSeconds) {
  std::lock_guard lock(mu_);
  unavailableCode_ = code;
  retryAfter_ = retryAfterSeconds;
}

void Control::SetPacketFilter(std::vector<larkcfg::FilterRule> rules) {
  std::lock_guard lock(mu_);
  filter_ = std::move(rules);
  // Lets a stream tell that the filter changed without comparing rules; version_ alone would not
  // say what changed.
  filterVersion_++;
  version_++;
  changed_.notify_all();
}

bool Control::PushPing(const types::key::MachinePublic& m, larkcfg::PingRequest ping) {
  larkcfg::MapResponse msg;
  msg.PingRequest = std::move(ping);
  return PushMessage(m, std::move(msg));
}

// Split from PushLocked because C2NPing already holds mu_ when it queues its message.
bool Control::PushMessage(const types::key::MachinePublic& m, larkcfg::MapResponse msg) {
  std::lock_guard lock(mu_);
  return PushLocked(m, std::move(msg));
}

// Queues the message under the node key the machine has now, where it waits until a stream of that
// key takes it. Raising version_ is what wakes such a stream.
bool Control::PushLocked(const types::key::MachinePublic& m, larkcfg::MapResponse msg) {
  auto it = nodes_.find(m);
  if (it == nodes_.end()) return false;
  // A pushed relay map or DNS configuration is also kept in the record, so that full maps built
  // later repeat it instead of undoing it.
  if (msg.VARUMap) it->second.varuMap = msg.VARUMap;
  if (msg.DNSConfig) it->second.dnsConfig = msg.DNSConfig;
  pushes_[it->second.node.Key].push_back(std::move(msg));
  version_++;
  changed_.notify_all();
  return true;
}

std::vector<std::string> Control::PendingURLs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [url, _] : pending_) out.push_back(url);
  return out;
}

// Returns a reference, so a node without map requests needs an object that outlives the call: the
// static empty one. Otherwise it points into the record and lasts no longer than that entry.
const larkcfg::MapRequest& NodeRecord::lastMap() const {
  static const larkcfg::MapRequest none;
  return mapRequests.empty() ? none : mapRequests.back();
}

std::vector<NodeRecord> Control::Nodes() const {
  std::lock_guard lock(mu_);
  std::vector<NodeRecord> out;
  for (const auto& [_, n] : nodes_) out.push_back(n);
  return out;
}

base::http::Handler Control::Handler() {
  return [this](base::http::ResponseWriter& w, base::http::Request& r) {
    // Without a peerOf_ function the key stays zero, and every request is answered with 401.
    const auto m = peerOf_ ? peerOf_(r.RemoteAddr) : types::key::MachinePublic();
    if (m.IsZero()) return WriteError(w, 401, "no machine key for this connection\n");
    {
      // Held only for this check: the branches below lock mu_ again themselves, which would
      // deadlock if it were still held.
      std::lock_guard lock(mu_);
      if (unavailableCode_) {
        w.Header().Set("Retry-After", std::to_string(retryAfter_));
        return WriteError(w, unavailableCode_, "try again later\n");
      }
    }
    // Who the channel's machine is, for probes that open a channel and ask nothing else.
    if (r.URL.Path == "/machine/whoami" && r.Method == "GET") {
      w.Header().Set("Content-Type", "application/json");
      w.WriteString(R"({"MachineKey":")" + m.String() + R"("})");
      return;
    }
    const bool lka = r.URL.Path.starts_with("/machine/lka/");
    if (r.Method != "POST" && r.Method != "PATCH" && !(lka && r.Method == "GET"))
      return WriteError(w, 405, "POST required\n");
    // Read before any lock is taken, so a slow sender does not hold up the other nodes.
    auto body = base::io::ReadAll(*r.Body, kMaxRequestBody);
    if (!body) return WriteError(w, 400, "reading body: " + body.error().String() + "\n");
    if (lka) return ServeLKA(w, m, r.URL.Path, *body);
    // ---- audit ----
    if (r.URL.Path == "/machine/audit-log") {
      {
        std::lock_guard lock(mu_);
        auto it = nodes_.find(m);
        if (it == nodes_.end() || !it->second.authorized)
          return WriteError(w, 403, "node not registered\n");
      }
      std::string text;
      // A nonzero result is the status to answer with. On 0 the code goes on to the next block,
      // which stores the body in small and answers "{}".
      if (int code = audit_.Receive(m, *body, &text)) return WriteError(w, code, text);
    }
    if (r.URL.Path == "/machine/set-dns" || r.URL.Path == "/machine/set-device-attr" ||
        r.URL.Path == "/machine/audit-log") {
      std::string compact;
      // Compacting also rejects a body that is not valid JSON.
      if (auto err = base::json::Compact(compact, *body))
        return WriteError(w, 400, "decoding request: " + err.String() + "\n");
      if (r.URL.Path == "/machine/set-dns") {
        // Called without mu_, since it makes an HTTP request that may take up to 10 seconds.
        if (auto err = PublishTXT(*body)) return WriteError(w, 502, err.String() + "\n");
      }
      std::lock_guard lock(mu_);
      auto it = nodes_.find(m);
      if (it == nodes_.end() || !it->second.authorized)
        return WriteError(w, 403, "node not registered\n");
      // One body is kept per path, so a later request replaces the earlier one.
      it->second.small[r.URL.Path] = compact;
      w.Header().Set("Content-Type", "application/json");
      w.WriteString("{}");
      return;
    }
    // ---- identity tokens: an unsigned token naming the audience and the node ----
    if (r.URL.Path == "/machine/id-token") {
      base::json::Value req;
      const base::json::Value* aud = nullptr;
      // Unmarshal returns an error that is true on failure, so aud stays null for invalid JSON as
      // well as for anything but an object.
      if (!base::json::Unmarshal(*body, req) && req.kind() == base::json::Value::Kind::kObject)
        aud = req.Find("Audience");
      if (!aud || aud->kind() != base::json::Value::Kind::kString || aud->AsString().empty())
        return WriteError(w, 400, "token request without an audience\n");
      std::string sub;
      {
        std::lock_guard lock(mu_);
        auto it = nodes_.find(m);
        if (it == nodes_.end() || !it->second.authorized)
          return WriteError(w, 403, "node not registered\n");
        sub = it->second.node.Name;
      }
      auto claims = base::json::Marshal(std::map<std::string, std::string>{
          {"aud", aud->AsString()}, {"iss", "https://coord.test.example"}, {"sub", sub}});
      // The parts are header, claims and signature, divided by dots. The last is empty under
      // "none", hence the closing dot.
      const std::string token = base::Base64::RawURL.Encode(std::string_view(R"({"alg":"none"})")) +
                                "." + base::Base64::RawURL.Encode(std::string_view(*claims)) + ".";
      w.Header().Set("Content-Type", "application/json");
      w.WriteString(R"({"id_token":")" + token + R"("})");
      return;
    }
    // ---- c2n ----
    if (r.URL.Path.starts_with("/c2n/")) return ServeC2NAnswer(w, m, r.URL.Path, *body);
    if (r.URL.Path == "/machine/register") {
      larkcfg::RegisterRequest req;
      if (auto err = base::json::Unmarshal(*body, req))
        return WriteError(w, 400, "decoding register request: " + err.String() + "\n");
      return ServeRegister(w, r, m, req);
    }
    if (r.URL.Path == "/machine/map") {
      larkcfg::MapRequest req;
      if (auto err = base::json::Unmarshal(*body, req))
        return WriteError(w, 400, "decoding map request: " + err.String() + "\n");
      return ServeMap(w, r, m, req);
    }
    WriteError(w, 404, "not found\n");
  };
}

// Enters a registration into the machine's single record and decides whether the key continues the
// current node, returns to an earlier one or starts a new one. For example, key A has ID 4 and key
// B registers without naming A as its old key: A is filed in keys_ with ID 4, B takes nextID_, and
// A coming back later finds ID 4 again. rec.node.Key must keep the old key until the steps that
// compare against it are done.
NodeRecord& Control::AddNodeLocked(const types::key::MachinePublic& m,
                                   const larkcfg::RegisterRequest& req) {
  auto [it, fresh] = nodes_.try_emplace(m);
  NodeRecord& rec = it->second;
  // The key is this machine's from now on, and so is the signature it came with.
  if (req.NodeKeySignature && !req.NodeKeySignature->empty())
    NoteNodeKeySignatureLocked(req.NodeKey, *req.NodeKeySignature);
  if (fresh) {
    rec.node.User = larkcfg::UserID(1);
    rec.node.Machine = m;
  }
  if (fresh || rec.node.Key != req.NodeKey) {
    // A rotation names the key it replaces and stays the same node; any other new key is a
    // login of its own, a node this key had before or a new one.
    const bool rotation = !fresh && !req.OldNodeKey.IsZero() && req.OldNodeKey == rec.node.Key;
    if (!fresh) {
      // Saves the login being left with its present authorization and user; switching back
      // restores exactly these.
      keys_[rec.node.Key] = KeyIdentity{m, rec.node.ID.value(), rec.authorized, rec.node.User};
    }
    int64_t id;
    auto known = keys_.find(req.NodeKey);
    if (rotation) {
      id = rec.node.ID.value();
    } else if (known != keys_.end() && known->second.machine == m) {
      // A login the machine had before (a profile switched back to): its node and user.
      id = known->second.id;
      rec.authorized = known->second.authorized;
      rec.node.User = known->second.user;
    } else {
      // A login never seen before starts unauthorized and with the default user, even if the
      // machine's previous login was approved. The caller authorizes it where that is due.
      id = nextID_++;
      rec.authorized = false;
      rec.node.User = larkcfg::UserID(1);
    }
    keys_[req.NodeKey] = KeyIdentity{m, id, rec.authorized, rec.node.User};
    // A rotation keeps its ID and so skips this, which preserves its addresses and creation time.
    if (fresh || rec.node.ID != larkcfg::NodeID(id)) SetNodeIdentity(rec, id);
  }
  // An unauthorized node counts as joining again on each registration, since peers have not been
  // shown it yet.
  if (fresh || rec.node.Key != req.NodeKey || !rec.authorized) JoinedLocked(rec);
  if (!fresh && rec.node.Key != req.NodeKey) {
    // Messages queued for the replaced key follow a rotation; a new login (another profile on
    // the same machine) starts with none.
    auto queued = pushes_.extract(rec.node.Key);
    if (queued && req.OldNodeKey == rec.node.Key) {
      auto& into = pushes_[req.NodeKey];
      // Inserted at the front so that the older messages are still delivered first.
      into.insert(into.begin(), std::make_move_iterator(queued.mapped().begin()),
                  std::make_move_iterator(queued.mapped().end()));
    }
  }
  rec.node.Key = req.NodeKey;
  if (req.Hostinfo) {
    // Must follow SetNodeIdentity, because the allowed addresses are built on the node's own ones.
    SetHostinfo(rec, *req.Hostinfo);
    rec.node.Name = req.Hostinfo->Hostname + ".test.example.";
  }
  rec.node.KeyExpiry = req.Expiry;
  rec.lastRegister = req;
  rec.loggedOut = false;
  version_++;
  changed_.notify_all();
  return rec;
}

// Derives everything from id, so the same ID gives the same addresses again. For 300 the last two
// IPv4 numbers are 300 >> 8 = 1 and 300 & 0xFF = 44, the IPv6 address ends in 12c and StableID is
// "n300". Only the low 16 bits reach the IPv4 address.
void Control::SetNodeIdentity(NodeRecord& rec, int64_t id) {
  rec.node.ID = larkcfg::NodeID(id);
  rec.node.StableID = larkcfg::StableNodeID("n" + std::to_string(id));
  rec.node.Created = base::Now();
  auto v4 = base::netip::ParseAddr(base::Sprintf("100.64.%d.%d", (id >> 8) & 0xFF, id & 0xFF));
  auto v6 = base::netip::ParseAddr(base::Sprintf("fd7a:115c:a1e0::%x", id));
  rec.node.Addresses =
      std::vector{base::netip::PrefixFrom(*v4, 32), base::netip::PrefixFrom(*v6, 128)};
  rec.node.AllowedIPs = rec.node.Addresses;
}

// Rebuilds AllowedIPs from the node's own addresses each time, so routes it no longer offers
// disappear. A default route, with 0 prefix bits, is accepted at once; others wait for
// ApproveRoutes. A node offering a /0 and a /24 gets only the /0 until then.
void Control::SetHostinfo(NodeRecord& rec, const larkcfg::Hostinfo& hi) {
  rec.node.Hostinfo = larkcfg::HostinfoView(std::make_shared<larkcfg::Hostinfo>(hi));
  std::vector<base::netip::Prefix> allowed =
      rec.node.Addresses.value_or(std::vector<base::netip::Prefix>{});
  if (hi.RoutableIPs) {
    for (const auto& p : *hi.RoutableIPs)
      if (p.IsValid() && (p.Bits() == 0 || rec.approveRoutes)) allowed.push_back(p);
  }
  rec.node.AllowedIPs = std::move(allowed);
}

// The machine is compared too, so a key that belongs to another machine does not count as a login
// left behind.
bool Control::LeftAuthorizedLocked(const types::key::MachinePublic& m,
                                   const types::key::NodePublic& k) const {
  auto it = keys_.find(k);
  return it != keys_.end() && it->second.machine == m && it->second.authorized;
}

// Tries the cases in a fixed order: logout, auth key, follow-up on a login URL, a login already
// authorized, and finally a new login that needs approval. The lock is released before each answer
// is written, so a slow client blocks nobody.
void Control::ServeRegister(base::http::ResponseWriter& w, base::http::Request& r,
                            const types::key::MachinePublic& m,
                            const larkcfg::RegisterRequest& req) {
  larkcfg::RegisterResponse resp;
  std::unique_lock lock(mu_);
  // The response names the user the node logs in as.
  auto named = [&](larkcfg::UserID id) {
    // An ID missing from users_ falls back to user 1, which the constructor created, so at() finds
    // an entry.
    const larkcfg::UserProfile& u = users_.at(users_.contains(id) ? id : larkcfg::UserID(1));
    resp.User.ID = u.ID;
    resp.User.DisplayName = u.DisplayName;
    resp.Login.LoginName = u.LoginName;
    resp.Login.DisplayName = u.DisplayName;
  };
  named(larkcfg::UserID(1));
  if (auto n = nodes_.find(m); n != nodes_.end() && n->second.node.Key == req.NodeKey) {
    named(n->second.node.User);
  }
  auto known = nodes_.find(m);
  // A logout asks for an expiry in the past: the node is forgotten.
  if (!req.Expiry.IsZero() && req.Expiry.Before(base::Now())) {
    if (known != nodes_.end() && known->second.node.Key != req.NodeKey) {
      // A login the machine has left: only that key is forgotten.
      if (auto k = keys_.find(req.NodeKey); k != keys_.end() && k->second.machine == m)
        k->second.authorized = false;
    } else if (known != nodes_.end()) {
      // The record stays in nodes_ with loggedOut set, where the admin API can still show it.
      // Peers lose the node because FullMapLocked leaves out unauthorized ones.
      known->second.authorized = false;
      known->second.loggedOut = true;
      known->second.lastRegister = req;
      version_++;
      changed_.notify_all();
    }
    lock.unlock();
    return WriteJSON(w, resp);
  }
  if (req.Auth && !req.Auth->AuthKey.empty()) {
    if (!authKeys_.contains(req.Auth->AuthKey)) {
      resp.Error = "invalid auth key";
      lock.unlock();
      return WriteJSON(w, resp);
    }
    NodeRecord& rec = AddNodeLocked(m, req);
    // Set after AddNodeLocked, which clears the flag for a new login. The lock is held throughout,
    // so no stream sees the state in between.
    rec.authorized = true;
    auto ku = keyUsers_.find(req.Auth->AuthKey);
    rec.node.User = ku == keyUsers_.end() ? larkcfg::UserID(1) : ku->second;
    // Keeps the remembered login equal to the record, as LeftAuthorizedLocked judges by keys_
    // alone.
    keys_[rec.node.Key].authorized = true;
    keys_[rec.node.Key].user = rec.node.User;
    named(rec.node.User);
    resp.MachineAuthorized = true;
    lock.unlock();
    return WriteJSON(w, resp);
  }
  if (!req.Followup.empty()) {
    // Waits in slices so that a request cancelled by the server's shutdown ends soon.
    auto done = [&] { return closing_ || !pending_.contains(req.Followup); };
    const base::Time until = base::Now().Add(FollowupWait);
    // Ends when the URL is no longer pending, the server closes, the request is cancelled or
    // FollowupWait has passed.
    while (!done() && !r.Context().Err() && base::Now().Before(until))
      changed_.wait_for(lock, std::chrono::milliseconds(100), done);
    // Looked up again because the wait releases the lock, and RemoveNode may have erased the
    // record known pointed to.
    known = nodes_.find(m);
    if (!pending_.contains(req.Followup) && known != nodes_.end() && known->second.authorized) {
      resp.MachineAuthorized = true;
      resp.NodeKeyExpired = false;
      named(known->second.node.User);
    } else {
      // Still undecided: the node gets the same URL back and can ask again with it.
      resp.AuthURL = req.Followup;
    }
    lock.unlock();
    return WriteJSON(w, resp);
  }
  // The key registered last, its rotation, or a login the machine left and now returns to.
  if (known != nodes_.end() &&
      ((known->second.authorized &&
        (known->second.node.Key == req.NodeKey || known->second.node.Key == req.OldNodeKey)) ||
       (known->second.node.Key != req.NodeKey && LeftAuthorizedLocked(m, req.NodeKey)))) {
    // Only the key already in use can be expired here. A rotation brings a new key with an expiry
    // of its own.
    const bool expired = !known->second.node.KeyExpiry.IsZero() &&
                         known->second.node.KeyExpiry.Before(base::Now()) &&
                         known->second.node.Key == req.NodeKey;
    if (expired) {
      // The record is left untouched, so the node stays expired until it registers with another
      // key or is given a later expiry.
      resp.NodeKeyExpired = true;
    } else {
      named(AddNodeLocked(m, req).node.User);
      resp.MachineAuthorized = true;
    }
    lock.unlock();
    return WriteJSON(w, resp);
  }
  // The record is made before the URL is handed out, because ApproveURL looks the node up by
  // machine and authorizes what it finds.
  AddNodeLocked(m, req).authorized = false;
  resp.AuthURL = "https://login.test.example/a/" + RandomHex(8);
  pending_[resp.AuthURL] = m;
  lock.unlock();
  WriteJSON(w, resp);
}

// Both fields are reset together, so that FanOutOf never measures a delivery from before the join
// against the new start time.
void Control::JoinedLocked(NodeRecord& rec) {
  rec.joinedAt = base::Now();
  rec.carriedTo.clear();
}

// Records that the stream of node by has carried these peers. ServeMap calls it after a successful
// write and without the lock, which is taken here.
void Control::NoteCarried(larkcfg::NodeID by,
                          const std::optional<std::vector<std::optional<larkcfg::Node>>>& peers) {
  if (!peers || peers->empty()) return;
  // Taken before the lock, so that waiting for it does not lengthen the measured time.
  const base::Time now = base::Now();
  std::lock_guard lock(mu_);
  for (const auto& p : *peers) {
    // A message made before the peer's latest join carried it as it was before.
    auto it = p ? nodes_.find(p->Machine) : nodes_.end();
    // try_emplace keeps the first delivery to each node, so later updates of the same peer do not
    // move the time.
    if (it != nodes_.end() && it->second.node.Key == p->Key)
      it->second.carriedTo.try_emplace(by, now);
  }
}

namespace {

// What set-dns carries, and what challtestsrv's /set-txt takes.
struct setDNSRequest {
  std::string Type, Name, Value;
  LK_RECORD(setDNSRequest, LK_FIELD(Type), LK_FIELD(Name), LK_FIELD(Value));
};
// The field names are lower case because they become the JSON keys of the request.
struct challSetTXT {
  std::string host, value;
  LK_RECORD(challSetTXT, LK_FIELD(host), LK_FIELD(value));
};

}  // namespace

void Control::SetChallTestSrv(std::string url) {
  std::lock_guard lock(mu_);
  challTestSrv_ = std::move(url);
}

// Passes a TXT record on to the challenge server. Having no server configured, or a record of
// another type, counts as success, so set-dns still works without one.
base::Error Control::PublishTXT(std::string_view body) {
  std::string url;
  {
    // The URL is copied out so that the HTTP request below runs without the lock.
    std::lock_guard lock(mu_);
    url = challTestSrv_;
  }
  if (url.empty()) return nullptr;
  setDNSRequest req;
  if (auto err = base::json::Unmarshal(body, req)) return err;
  if (req.Type != "TXT") return nullptr;
  // The final dot makes the name fully qualified: "a.test" is sent as "a.test.".
  auto payload = base::json::Marshal(challSetTXT{req.Name + ".", req.Value});
  if (!payload) return payload.error();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10 * base::Second);
  base::http::Client hc;
  auto resp = hc.Post(ctx, url + "/set-txt", "application/json", *payload);
  cancel();
  if (!resp) return resp.error();
  if (resp->StatusCode != 200) return base::NewError("challtestsrv: " + resp->Status);
  return nullptr;
}

larkcfg::MapResponse Control::FullMapLocked(const types::key::MachinePublic& self) const {
  larkcfg::MapResponse resp;
  resp.Domain = std::string(kDomain);
  resp.ControlTime = base::Now();
  resp.PacketFilter = filter_;
  // The common relay map is the default; one pushed to this node replaces it just below.
  resp.VARUMap = varuMap_;
  if (auto it = nodes_.find(self); it != nodes_.end() && it->second.varuMap)
    resp.VARUMap = it->second.varuMap;
  // A configuration pushed to the node wins over DefaultDNS; with neither, the field stays unset.
  if (auto it = nodes_.find(self); it != nodes_.end() && it->second.dnsConfig) {
    resp.DNSConfig = it->second.dnsConfig;
  } else if (DefaultDNS) {
    // Mesh DNS for the mesh domain: the node's resolver answers the nodes' names.
    larkcfg::DNSConfig dns;
    dns.Proxied = true;
    dns.Domains = std::vector<std::string>{std::string(kDomain)};
    resp.DNSConfig = std::move(dns);
  }
  // Set even when there are no peers, because ServeMap dereferences the list.
  resp.Peers.emplace();
  std::set<larkcfg::UserID> users;
  for (const auto& [m, rec] : nodes_) {
    if (!rec.authorized) continue;
    // A copy, so that marking it authorized changes only the message and not the stored record.
    larkcfg::Node n = rec.node;
    n.MachineAuthorized = true;
    users.insert(n.User);
    if (m == self)
      resp.Node = n;
    else
      resp.Peers->push_back(n);
  }
  // The profiles of the users whose nodes the map holds, as registration names them.
  resp.UserProfiles.emplace();
  for (larkcfg::UserID id : users) {
    if (auto u = users_.find(id); u != users_.end()) resp.UserProfiles->push_back(u->second);
  }
  FillLKALocked(resp);
  return resp;
}

// Takes in what the request says about the node, answers with a full map and, for a stream, keeps
// sending differences until the request ends or a write fails. The lock covers only reading and
// changing state, never a write to the network.
void Control::ServeMap(base::http::ResponseWriter& w, base::http::Request& r,
                       const types::key::MachinePublic& m, const larkcfg::MapRequest& req) {
  const bool compress = req.Compress == "zstd";
  std::unique_lock lock(mu_);
  auto it = nodes_.find(m);
  // The key must be the machine's current one, so a key that was rotated away cannot open a new
  // stream.
  if (it == nodes_.end() || !it->second.authorized || it->second.node.Key != req.NodeKey) {
    lock.unlock();
    return WriteError(w, 403, "node not registered\n");
  }
  NodeRecord& rec = it->second;
  const larkcfg::NodeID selfID = rec.node.ID;
  rec.mapRequests.push_back(req);
  // Only the latest kMapRequestsKept requests are kept, so a long test does not grow the record
  // without limit.
  if (rec.mapRequests.size() > NodeRecord::kMapRequestsKept) rec.mapRequests.pop_front();
  // Here and below, an empty or zero field means the request does not mention it, and the stored
  // value stays.
  if (!req.DiscoKey.IsZero()) rec.node.DiscoKey = req.DiscoKey;
  if (!req.HardwareAttestationKey.IsZero()) rec.attestation = VerifyAttestation(req);
  // Peers gate features (a peer relay among them) on the capability version the node speaks.
  if (req.Version != 0) rec.node.Cap = req.Version;
  if (!req.Endpoints.empty()) rec.node.Endpoints = req.Endpoints;
  if (req.Hostinfo) {
    SetHostinfo(rec, *req.Hostinfo);
    // The home relay region the node chose is what its peers reach it through first.
    if (req.Hostinfo->NetInfo) rec.node.HomeVARU = req.Hostinfo->NetInfo->PreferredVARU;
  }
  // A node is online while one of its map streams is open; its peers see the change.
  if (req.Stream && streams_[m]++ == 0) rec.node.Online = true;
  version_++;
  changed_.notify_all();
  if (req.Stream == false && req.OmitPeers) {
    lock.unlock();
    return;  // a lite update: nothing to send back
  }
  larkcfg::MapResponse full = FullMapLocked(m);
  // Read under the same lock as the full map, so a change made right after it raises version_
  // above seen and is picked up by the loop.
  uint64_t seen = version_, seenFilter = filterVersion_;
  lock.unlock();
  if (!req.Stream) {
    (void)(w.WriteString(FrameMapResponse(full, compress)).err || w.Flush());
    return;
  }
  struct Closed {
    Control* c;
    types::key::MachinePublic m;
    ~Closed() { c->StreamClosed(m); }
  } closed{this, m};
  if (w.WriteString(FrameMapResponse(full, compress)).err || w.Flush()) return;
  NoteCarried(selfID, full.Peers);

  // Later messages carry only what changed since the one before.
  std::map<larkcfg::NodeID, larkcfg::Node> sent;
  // sent is the peer list as the node now knows it, and the base that each new map is compared
  // with.
  for (const auto& p : *full.Peers) sent[p->ID] = *p;
  larkcfg::Node self = full.Node.value_or(larkcfg::Node{});
  std::optional<larkcfg::LKAInfo> sentLKA = full.LKAInfo;
  std::set<larkcfg::UserID> sentUsers;
  for (const auto& up : *full.UserProfiles) sentUsers.insert(up.ID);
  base::Time nextKeepAlive = base::Now().Add(KeepAliveInterval);
  while (!r.Context().Err()) {
    lock.lock();
    changed_.wait_for(lock, std::chrono::milliseconds(100),
                      [&] { return closing_ || version_ != seen; });
    if (closing_) return;
    larkcfg::MapResponse delta;
    bool any = false;
    std::vector<larkcfg::MapResponse> pushed;
    // Taken out under the lock, so a message goes to one stream only. The lookup uses the key this
    // stream was opened with, so messages for a newer key are left for that key's stream.
    if (auto p = pushes_.find(req.NodeKey); p != pushes_.end()) {
      pushed = std::move(p->second);
      pushes_.erase(p);
    }
    if (version_ != seen) {
      seen = version_;
      larkcfg::MapResponse now = FullMapLocked(m);
      std::map<larkcfg::NodeID, larkcfg::Node> cur;
      for (const auto& p : *now.Peers) cur[p->ID] = *p;
      // With peers 2 and 3 sent, and now a changed 2 and a new 4, PeersChanged gets 2 and 4 and
      // PeersRemoved gets 3.
      for (const auto& [id, n] : cur) {
        auto old = sent.find(id);
        if (old == sent.end() || !larkcfg::Equal(old->second, n)) {
          if (!delta.PeersChanged) delta.PeersChanged.emplace();
          delta.PeersChanged->push_back(n);
        }
      }
      // A changed peer of a user this stream has not named yet comes with that user's profile,
      // as the node needs it to tell who the peer is.
      for (const auto& up : *now.UserProfiles) {
        if (sentUsers.contains(up.ID) || !delta.PeersChanged) continue;
        if (!delta.UserProfiles) delta.UserProfiles.emplace();
        delta.UserProfiles->push_back(up);
        sentUsers.insert(up.ID);
      }
      for (const auto& [id, _] : sent)
        if (!cur.contains(id)) {
          if (!delta.PeersRemoved) delta.PeersRemoved.emplace();
          delta.PeersRemoved->push_back(id);
        }
      if (now.Node && !larkcfg::Equal(*now.Node, self)) {
        delta.Node = now.Node;
        self = *now.Node;
      }
      // Moved only after the loops above have finished with cur.
      sent = std::move(cur);
      if (seenFilter != filterVersion_) {
        seenFilter = filterVersion_;
        delta.PacketFilter = filter_;
      }
      if (now.LKAInfo && (!sentLKA || sentLKA->Head != now.LKAInfo->Head ||
                          sentLKA->Disabled != now.LKAInfo->Disabled)) {
        delta.LKAInfo = sentLKA = now.LKAInfo;
      }
      // UserProfiles need no mention, as they are added only together with PeersChanged. A version
      // change that does not concern this node leaves any false and sends nothing.
      any = delta.PeersChanged || delta.PeersRemoved || delta.Node || delta.PacketFilter ||
            delta.LKAInfo;
      if (any) ResendLKALocked(m, delta);
    }
    lock.unlock();
    // Pushed messages go out each in a frame of its own, ahead of the difference.
    for (const auto& msg : pushed)
      if (w.WriteString(FrameMapResponse(msg, compress)).err || w.Flush()) return;
    // Without a difference, a message is sent only when the keep-alive is due and nothing was
    // pushed in this round.
    if (!any && (!pushed.empty() || base::Now().Before(nextKeepAlive))) continue;
    if (!any) delta.KeepAlive = true;
    nextKeepAlive = base::Now().Add(KeepAliveInterval);
    if (w.WriteString(FrameMapResponse(delta, compress)).err || w.Flush()) return;
    NoteCarried(selfID, delta.PeersChanged);
  }
}

// Counts down what ServeMap counted up. If a node opens a second stream before its first ends, the
// count goes from 2 to 1 and the node stays online; only the last one to close marks it offline
// and tells its peers.
void Control::StreamClosed(const types::key::MachinePublic& m) {
  std::lock_guard lock(mu_);
  if (--streams_[m] > 0) return;
  streams_.erase(m);
  // The node may have been removed while its stream was open, and then there is nothing to update.
  if (auto it = nodes_.find(m); it != nodes_.end()) {
    it->second.node.Online = false;
    it->second.node.LastSeen = base::Now();
    version_++;
    changed_.notify_all();
  }
}

}  // namespace testing::coordserver
