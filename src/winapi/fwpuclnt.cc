#include "winapi/fwpuclnt.h"

#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>

#include "base/format.h"
#include "winapi/errors.h"

namespace winapi::fwp {

namespace {

base::Error Err(uint32_t code) { return MakeErrno(code); }

struct LayerInfo {
  bool inbound;
  bool v6;
};

std::optional<LayerInfo> LayerOf(const GUID& g) {
  if (g == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4) return LayerInfo{true, false};
  if (g == FWPM_LAYER_ALE_AUTH_CONNECT_V4) return LayerInfo{false, false};
  if (g == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6) return LayerInfo{true, true};
  if (g == FWPM_LAYER_ALE_AUTH_CONNECT_V6) return LayerInfo{false, true};
  return std::nullopt;
}

// The nftables text of one value, or none when the value's form does not fit the field.
std::optional<std::string> Number(const Value& v) {
  if (auto* p = std::get_if<uint8_t>(&v)) return std::to_string(*p);
  if (auto* p = std::get_if<uint16_t>(&v)) return std::to_string(*p);
  if (auto* p = std::get_if<uint32_t>(&v)) return std::to_string(*p);
  if (auto* p = std::get_if<uint64_t>(&v)) return std::to_string(*p);
  return std::nullopt;
}

std::optional<std::string> Address(const Value& v, bool v6) {
  if (auto* a = std::get_if<base::netip::Addr>(&v)) {
    base::netip::Addr x = a->WithZone("");
    if (!v6) x = x.Unmap();
    if (!x.IsValid() || x.Is6() != v6) return std::nullopt;
    return x.String();
  }
  if (auto* p = std::get_if<base::netip::Prefix>(&v)) {
    if (!p->IsValid() || p->Addr().Is6() != v6) return std::nullopt;
    return p->Masked().String();
  }
  return std::nullopt;
}

// "{ a, b }" for alternatives, "a" for one.
std::string Alternatives(const std::vector<std::string>& xs) {
  if (xs.size() == 1) return xs[0];
  std::string out = "{ ";
  for (size_t i = 0; i < xs.size(); i++) out += (i ? ", " : "") + xs[i];
  return out + " }";
}

std::string Comment(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '\n' || c == '\r') continue;
    out += c;
  }
  if (out.size() > 120) out.resize(120);
  return out;
}

// One filter as an nftables rule of its layer's chain.
base::Result<std::string> Render(const Filter& f, const LayerInfo& layer) {
  // Conditions on one field are alternatives; different fields must all hold.
  std::map<std::string, std::vector<const FilterCondition*>> byField;
  std::vector<std::string> order;
  for (const auto& c : f.conditions) {
    std::string k = c.fieldKey.String();
    if (!byField.contains(k)) order.push_back(k);
    byField[k].push_back(&c);
  }
  std::vector<std::string> protocols;
  if (auto it = byField.find(FWPM_CONDITION_IP_PROTOCOL.String()); it != byField.end()) {
    for (const auto* c : it->second) {
      auto n = Number(c->conditionValue);
      if (!n || c->matchType != FWP_MATCH_EQUAL)
        return base::Unexpected(Err(FWP_E_INVALID_PARAMETER));
      protocols.push_back(*n);
    }
  }
  // ICMP carries its type in the local-port field and its code in the remote-port field.
  bool icmp = protocols.size() == 1 && (protocols[0] == "1" || protocols[0] == "58");
  const char* ip = layer.v6 ? "ip6" : "ip";
  const char* icmpProto = layer.v6 ? "icmpv6" : "icmp";
  std::string rule = base::Sprintf("meta nfproto %s", layer.v6 ? "ipv6" : "ipv4");
  for (const auto& key : order) {
    const auto& conds = byField[key];
    GUID field = conds.front()->fieldKey;
    std::vector<std::string> vals;
    for (const auto* c : conds) {
      std::optional<std::string> v;
      if (field == FWPM_CONDITION_IP_REMOTE_ADDRESS || field == FWPM_CONDITION_IP_LOCAL_ADDRESS) {
        v = Address(c->conditionValue, layer.v6);
      } else if (field == FWPM_CONDITION_ALE_APP_ID) {
        if (auto* s = std::get_if<std::string>(&c->conditionValue)) {
          v = base::Sprintf("0x%08x", AppMark(*s));
        }
      } else {
        v = Number(c->conditionValue);
      }
      if (!v) return base::Unexpected(Err(FWP_E_INVALID_PARAMETER));
      if (c->matchType != FWP_MATCH_EQUAL &&
          !(field == FWPM_CONDITION_FLAGS && c->matchType == FWP_MATCH_FLAGS_ALL_SET)) {
        return base::Unexpected(Err(FWP_E_INVALID_PARAMETER));
      }
      vals.push_back(*v);
    }
    std::string alt = Alternatives(vals);
    bool remote =
        field == FWPM_CONDITION_IP_REMOTE_ADDRESS || field == FWPM_CONDITION_IP_REMOTE_PORT;
    // Inbound, the remote end is the packet's source; outbound, its destination.
    const char* dir = remote == layer.inbound ? "saddr" : "daddr";
    const char* port = remote == layer.inbound ? "sport" : "dport";
    if (field == FWPM_CONDITION_IP_PROTOCOL) {
      rule += " meta l4proto " + alt;
    } else if (field == FWPM_CONDITION_IP_REMOTE_ADDRESS ||
               field == FWPM_CONDITION_IP_LOCAL_ADDRESS) {
      rule += base::Sprintf(" %s %s %s", ip, dir, alt);
    } else if (field == FWPM_CONDITION_IP_LOCAL_PORT || field == FWPM_CONDITION_IP_REMOTE_PORT) {
      if (icmp) {
        rule += base::Sprintf(" %s %s %s", icmpProto,
                              field == FWPM_CONDITION_IP_LOCAL_PORT ? "type" : "code", alt);
      } else {
        rule += base::Sprintf(" th %s %s", port, alt);
      }
    } else if (field == FWPM_CONDITION_IP_LOCAL_INTERFACE) {
      // The LUID's interface index.
      std::vector<std::string> idx;
      for (const auto* c : conds) {
        auto* l = std::get_if<uint64_t>(&c->conditionValue);
        if (l == nullptr) return base::Unexpected(Err(FWP_E_INVALID_PARAMETER));
        idx.push_back(std::to_string((*l >> 24) & 0xFFFFFF));
      }
      rule += base::Sprintf(" meta %s %s", layer.inbound ? "iif" : "oif", Alternatives(idx));
    } else if (field == FWPM_CONDITION_FLAGS) {
      for (const auto* c : conds) {
        auto* fl = std::get_if<uint32_t>(&c->conditionValue);
        if (fl == nullptr || *fl != FWP_CONDITION_FLAG_IS_LOOPBACK) {
          return base::Unexpected(Err(FWP_E_INVALID_PARAMETER));
        }
      }
      rule += base::Sprintf(" meta %s \"lo\"", layer.inbound ? "iifname" : "oifname");
    } else if (field == FWPM_CONDITION_ALE_APP_ID) {
      rule += base::Sprintf(" meta mark & 0x%08x %s", kAppMarkMask, alt);
    } else {
      return base::Unexpected(Err(FWP_E_CONDITION_NOT_FOUND));
    }
  }
  if (f.action == FWP_ACTION_PERMIT) {
    rule += " accept";
  } else if (f.action == FWP_ACTION_BLOCK) {
    // A refused connection fails at once for the program, as the platform's does.
    rule += layer.inbound ? " drop" : " reject with icmpx type admin-prohibited";
  } else {
    return base::Unexpected(Err(FWP_E_INVALID_PARAMETER));
  }
  return rule + " comment \"" + Comment(f.name) + "\"";
}

std::atomic<int> tables{0};

}  // namespace

base::Result<std::unique_ptr<Engine>> Engine::Open(const std::string& name, bool dynamic) {
  std::unique_ptr<Engine> e(new Engine());
  e->nft_ = nft_ctx_new(NFT_CTX_DEFAULT);
  if (e->nft_ == nullptr) return base::Unexpected(Err(ERROR_NOT_SUPPORTED));
  auto* ctx = static_cast<nft_ctx*>(e->nft_);
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  e->table_ = base::Sprintf("wfp_%d_%d", getpid(), tables.fetch_add(1));
  e->name_ = name;
  e->dynamic_ = dynamic;
  std::lock_guard<base::Mutex> lock(e->mu_);
  if (auto err = e->ApplyLocked(); err) return base::Unexpected(err);
  return e;
}

Engine::~Engine() {
  if (nft_ == nullptr) return;
  // A session that is not dynamic keeps its table; closing the owning socket drops a dynamic one.
  nft_ctx_free(static_cast<nft_ctx*>(nft_));
}

base::Error Engine::RunLocked(const std::string& cmds) {
  mu_.AssertHeld();
  auto* ctx = static_cast<nft_ctx*>(nft_);
  if (nft_run_cmd_from_buffer(ctx, cmds.c_str()) != 0) {
    std::string why = nft_ctx_get_error_buffer(ctx);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return base::Errorf("nftables: %s: %w", why, Err(ERROR_ACCESS_DENIED));
  }
  return nullptr;
}

base::Error Engine::AddProvider(const GUID& key, const std::string&) {
  std::lock_guard<base::Mutex> lock(mu_);
  if (std::find(providers_.begin(), providers_.end(), key) != providers_.end()) {
    return Err(FWP_E_ALREADY_EXISTS);
  }
  providers_.push_back(key);
  return nullptr;
}

base::Error Engine::AddSublayer(const GUID& key, const std::string&, uint16_t weight) {
  std::lock_guard<base::Mutex> lock(mu_);
  for (const auto& s : sublayers_) {
    if (s.key == key) return Err(FWP_E_ALREADY_EXISTS);
  }
  sublayers_.push_back({key, weight});
  return nullptr;
}

base::Error Engine::AddFilter(const Filter& f) {
  auto layer = LayerOf(f.layerKey);
  if (!layer) return Err(FWP_E_LAYER_NOT_FOUND);
  if (auto r = Render(f, *layer); !r) return r.error();
  std::lock_guard<base::Mutex> lock(mu_);
  if (std::none_of(sublayers_.begin(), sublayers_.end(),
                   [&](const Sublayer& s) { return s.key == f.subLayerKey; })) {
    return Err(FWP_E_SUBLAYER_NOT_FOUND);
  }
  for (const auto& x : filters_) {
    if (x.filterKey == f.filterKey) return Err(FWP_E_ALREADY_EXISTS);
  }
  filters_.push_back(f);
  if (auto err = ApplyLocked()) {
    filters_.pop_back();
    return err;
  }
  return nullptr;
}

base::Error Engine::DeleteFilterByKey(const GUID& key) {
  std::lock_guard<base::Mutex> lock(mu_);
  auto it = std::find_if(filters_.begin(), filters_.end(),
                         [&](const Filter& f) { return f.filterKey == key; });
  if (it == filters_.end()) return Err(FWP_E_FILTER_NOT_FOUND);
  Filter gone = *it;
  filters_.erase(it);
  if (auto err = ApplyLocked()) {
    filters_.push_back(gone);
    return err;
  }
  return nullptr;
}

std::vector<Filter> Engine::Filters() const {
  std::lock_guard<base::Mutex> lock(mu_);
  return OrderedLocked();
}

std::vector<Filter> Engine::OrderedLocked() const {
  mu_.AssertHeld();
  std::vector<Filter> out = filters_;
  std::map<std::string, uint16_t> weights;
  for (const auto& s : sublayers_) weights[s.key.String()] = s.weight;
  std::stable_sort(out.begin(), out.end(), [&](const Filter& a, const Filter& b) {
    uint16_t wa = weights[a.subLayerKey.String()], wb = weights[b.subLayerKey.String()];
    if (wa != wb) return wa > wb;
    return a.weight > b.weight;
  });
  return out;
}

base::Error Engine::ApplyLocked() {
  mu_.AssertHeld();
  // Every change rewrites both chains in one transaction, so no packet sees half a change.
  std::vector<Filter> ordered = OrderedLocked();
  std::string cmds;
  if (!created_) {
    cmds += base::Sprintf(
        "add table inet %s { %scomment \"%s\"; }\n"
        "add chain inet %s recv_accept { type filter hook input priority filter; policy accept; }\n"
        "add chain inet %s connect { type filter hook output priority filter; policy accept; }\n",
        table_, dynamic_ ? "flags owner; " : "", Comment(name_), table_, table_);
  }
  for (const char* chain : {"recv_accept", "connect"}) {
    cmds += base::Sprintf("flush chain inet %s %s\n", table_, chain);
    // The layers authorise a flow once; its later packets pass.
    cmds +=
        base::Sprintf("add rule inet %s %s ct state established,related accept\n", table_, chain);
  }
  for (const auto& f : ordered) {
    auto layer = LayerOf(f.layerKey);
    auto r = Render(f, *layer);
    if (!r) return r.error();
    cmds += base::Sprintf("add rule inet %s %s %s\n", table_,
                          layer->inbound ? "recv_accept" : "connect", *r);
  }
  if (auto err = RunLocked(cmds)) return err;
  created_ = true;
  return nullptr;
}

base::Result<std::string> GetAppIdFromFileName(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return base::Unexpected(MakeLinuxErrno(errno));
  return std::string(buf);
}

uint32_t AppMark(const std::string& appID) {
  // FNV-1a, folded into the upper 16 bits; never 0, which every unmarked socket has.
  uint32_t h = 2166136261u;
  for (unsigned char c : appID) h = (h ^ c) * 16777619u;
  uint32_t v = (h ^ (h >> 16)) & 0xFFFF;
  return (v == 0 ? 1 : v) << 16;
}

void TagSocket(int fd) {
  static const uint32_t mark = [] {
    auto id = GetAppIdFromFileName("/proc/self/exe");
    return id ? AppMark(*id) : 0u;
  }();
  if (mark == 0 || geteuid() != 0) return;
  uint32_t cur = 0;
  socklen_t len = sizeof cur;
  if (getsockopt(fd, SOL_SOCKET, SO_MARK, &cur, &len) != 0) return;
  uint32_t v = (cur & ~kAppMarkMask) | mark;
  setsockopt(fd, SOL_SOCKET, SO_MARK, &v, sizeof v);
}

}  // namespace winapi::fwp
