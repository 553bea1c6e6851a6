/*
 * Turns Windows Filtering Platform calls into nftables rules. The Fwpm calls find an Engine by
 * handle in one process-wide table, DecodeFilter converts the caller's C records to a Filter, and
 * Engine::AddFilter renders it as JSON and inserts it where its weights call for. A session must
 * be open and hold the filter's sublayer before a filter is accepted. Where both locks are needed,
 * Handles::mu is taken before an Engine's mu_. Program filters compare socket marks: AppMark
 * derives a mark from the program's path, and TagSocket puts the same mark on this process's
 * sockets.
 */
#include "winapi/fwpuclnt.h"

#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <variant>

#include "base/format.h"
#include "winapi/errors.h"
#include "winapi/registry.h"

namespace winapi::fwp {

namespace {

base::Error Err(uint32_t code) { return MakeErrno(code); }

// What Render and ChainOf need to know of a layer: the direction picks the chain and which end of
// the packet is remote, and the family picks the address form and protocol names.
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

// The JSON of one value, or none when the value's form does not fit the field.
std::optional<std::string> Number(const Value& v) {
  // The variant's alternatives are tried by exact type, so an address or a string falls through to
  // nullopt. to_string promotes a uint8_t to int and so prints a number, not a character.
  if (auto* p = std::get_if<uint8_t>(&v)) return std::to_string(*p);
  if (auto* p = std::get_if<uint16_t>(&v)) return std::to_string(*p);
  if (auto* p = std::get_if<uint32_t>(&v)) return std::to_string(*p);
  if (auto* p = std::get_if<uint64_t>(&v)) return std::to_string(*p);
  return std::nullopt;
}

// Renders an address or prefix as JSON, or gives none when its family is not the layer's. Render
// turns that into FWP_E_INVALID_PARAMETER, so a v4 address on a v6 layer is refused instead of
// becoming a rule that cannot match.
std::optional<std::string> Address(const Value& v, bool v6) {
  if (auto* a = std::get_if<base::netip::Addr>(&v)) {
    base::netip::Addr x = a->WithZone("");
    if (!v6) x = x.Unmap();
    if (!x.IsValid() || x.Is6() != v6) return std::nullopt;
    return "\"" + x.String() + "\"";
  }
  if (auto* p = std::get_if<base::netip::Prefix>(&v)) {
    if (!p->IsValid() || p->Addr().Is6() != v6) return std::nullopt;
    base::netip::Prefix m = p->Masked();
    return base::Sprintf("{\"prefix\":{\"addr\":\"%s\",\"len\":%d}}", m.Addr().String(), m.Bits());
  }
  return std::nullopt;
}

// The right side of a match: one value, or a set of alternatives.
std::string Alternatives(const std::vector<std::string>& xs) {
  if (xs.size() == 1) return xs[0];
  std::string out = "{\"set\":[";
  for (size_t i = 0; i < xs.size(); i++) out += (i ? "," : "") + xs[i];
  return out + "]}";
}

// Both sides are pasted in as finished JSON, so a caller passing a string must include its quotes,
// as Render does for "ipv4" and "lo".
std::string Match(const std::string& left, const std::string& right) {
  return base::Sprintf("{\"match\":{\"op\":\"==\",\"left\":%s,\"right\":%s}}", left, right);
}

// A display name as a rule comment: printable ASCII without quotes or backslashes.
std::string Comment(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second. Dropping quotes and backslashes lets the callers paste the
    // result between quotes without escaping.
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') continue;
    out += c;
  }
  if (out.size() > 120) out.resize(120);
  return out;
}

// One filter as the expressions of an nftables rule of its layer's chain, in JSON.
base::Result<std::string> Render(const Filter& f, const LayerInfo& layer) {
  // Conditions on one field are alternatives; different fields must all hold.
  std::map<std::string, std::vector<const FilterCondition*>> byField;
  // The map sorts by GUID text, so this list keeps the order in which fields first appear, and the
  // rule's expressions follow the caller's conditions.
  std::vector<std::string> order;
  for (const auto& c : f.conditions) {
    std::string k = c.fieldKey.String();
    if (!byField.contains(k)) order.push_back(k);
    byField[k].push_back(&c);
  }
  std::vector<std::string> protocols;
  // Protocols are collected before the main loop because they decide how the port fields are
  // rendered, and a port condition may come before the protocol condition.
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
  // The chains sit in an inet table and see both families, so each rule first pins its layer's
  // own; without this a filter with no address condition would match IPv4 and IPv6 alike.
  std::vector<std::string> exprs = {
      Match(R"({"meta":{"key":"nfproto"}})", layer.v6 ? "\"ipv6\"" : "\"ipv4\"")};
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
          // The path itself does not reach the kernel. The rule compares the mark that AppMark
          // computes, so the string must equal the resolved path TagSocket hashes.
          v = std::to_string(AppMark(*s));
        }
      } else if (field == FWPM_CONDITION_IP_LOCAL_INTERFACE) {
        // The LUID's interface index.
        if (auto* l = std::get_if<uint64_t>(&c->conditionValue)) {
          // Drops the low 24 bits and keeps the next 24: a LUID of 0x0006000003000000 gives
          // interface 3.
          v = std::to_string((*l >> 24) & 0xFFFFFF);
        }
      } else {
        v = Number(c->conditionValue);
      }
      if (!v) return base::Unexpected(Err(FWP_E_INVALID_PARAMETER));
      // Equality is the one match type taken for every field; the all-set flag test is allowed
      // besides it for the flags field alone.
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
      exprs.push_back(Match(R"({"meta":{"key":"l4proto"}})", alt));
    } else if (field == FWPM_CONDITION_IP_REMOTE_ADDRESS ||
               field == FWPM_CONDITION_IP_LOCAL_ADDRESS) {
      exprs.push_back(
          Match(base::Sprintf(R"({"payload":{"protocol":"%s","field":"%s"}})", ip, dir), alt));
    } else if (field == FWPM_CONDITION_IP_LOCAL_PORT || field == FWPM_CONDITION_IP_REMOTE_PORT) {
      // With a lone ICMP protocol condition the two port fields become the message's type and
      // code, under the protocol name of the layer's family. With several protocols they are
      // treated as transport ports.
      if (icmp) {
        exprs.push_back(
            Match(base::Sprintf(R"({"payload":{"protocol":"%s","field":"%s"}})", icmpProto,
                                field == FWPM_CONDITION_IP_LOCAL_PORT ? "type" : "code"),
                  alt));
      } else {
        exprs.push_back(
            Match(base::Sprintf(R"({"payload":{"protocol":"th","field":"%s"}})", port), alt));
      }
    } else if (field == FWPM_CONDITION_IP_LOCAL_INTERFACE) {
      exprs.push_back(
          Match(base::Sprintf(R"({"meta":{"key":"%s"}})", layer.inbound ? "iif" : "oif"), alt));
    } else if (field == FWPM_CONDITION_FLAGS) {
      // Loopback is the one flag with a counterpart here, a match on the interface named lo. Each
      // condition must carry exactly that value, so one expression stands for however many there
      // are and alt is not used.
      for (const auto* c : conds) {
        auto* fl = std::get_if<uint32_t>(&c->conditionValue);
        if (fl == nullptr || *fl != FWP_CONDITION_FLAG_IS_LOOPBACK) {
          return base::Unexpected(Err(FWP_E_INVALID_PARAMETER));
        }
      }
      exprs.push_back(
          Match(base::Sprintf(R"({"meta":{"key":"%s"}})", layer.inbound ? "iifname" : "oifname"),
                "\"lo\""));
    } else if (field == FWPM_CONDITION_ALE_APP_ID) {
      // The mark is masked before the comparison, so bits of it outside kAppMarkMask do not affect
      // the match.
      exprs.push_back(
          Match(base::Sprintf(R"({"&":[{"meta":{"key":"mark"}},%d]})", kAppMarkMask), alt));
    } else {
      return base::Unexpected(Err(FWP_E_CONDITION_NOT_FOUND));
    }
  }
  // The verdict has to be the last expression, since nftables evaluates a rule from left to right
  // and stops at the first match that fails.
  if (f.action == FWP_ACTION_PERMIT) {
    exprs.push_back(R"({"accept":null})");
  } else if (f.action == FWP_ACTION_BLOCK) {
    // A refused connection fails at once for the program, as the platform's does.
    exprs.push_back(layer.inbound ? R"({"drop":null})"
                                  : R"({"reject":{"type":"icmpx","expr":"admin-prohibited"}})");
  } else {
    return base::Unexpected(Err(FWP_E_INVALID_PARAMETER));
  }
  std::string out = "[";
  for (size_t i = 0; i < exprs.size(); i++) out += (i ? "," : "") + exprs[i];
  return out + "]";
}

const char* ChainOf(const LayerInfo& l) { return l.inbound ? "recv_accept" : "connect"; }

// The handle nftables echoes for the one rule a command added.
std::optional<uint64_t> EchoedHandle(std::string_view out) {
  static constexpr std::string_view kKey = "\"handle\": ";
  // Searches from the end, for the exact spacing of the JSON that libnftables prints. Without a
  // digit after the key there is no handle, and AddRuleLocked reports an error.
  size_t at = out.rfind(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  uint64_t h = 0;
  size_t i = at + kKey.size();
  if (i >= out.size() || out[i] < '0' || out[i] > '9') return std::nullopt;
  for (; i < out.size() && out[i] >= '0' && out[i] <= '9'; i++) h = h * 10 + uint64_t(out[i] - '0');
  return h;
}

// Shared by all engines of the process. With the pid it gives each session its own table name,
// such as wfp_812_0 and then wfp_812_1.
std::atomic<int> tables{0};

}  // namespace

// Prepares a libnftables context and the table's name but sends nothing to the kernel;
// CreateLocked does that when the first filter arrives.
base::Result<std::unique_ptr<Engine>> Engine::Open(const std::string& name, bool dynamic) {
  std::unique_ptr<Engine> e(new Engine());
  e->nft_ = nft_ctx_new(NFT_CTX_DEFAULT);
  if (e->nft_ == nullptr) return base::Unexpected(Err(ERROR_NOT_SUPPORTED));
  auto* ctx = static_cast<nft_ctx*>(e->nft_);
  // Output and errors are collected in memory instead of going to stdout and stderr, because
  // RunLocked reads the error text and the echoed rule from those buffers.
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  // Commands echo what they made, with handles, in JSON; JSON input is read as such.
  nft_ctx_output_set_flags(ctx, NFT_CTX_OUTPUT_ECHO | NFT_CTX_OUTPUT_HANDLE | NFT_CTX_OUTPUT_JSON);
  e->table_ = base::Sprintf("wfp_%d_%d", getpid(), tables.fetch_add(1));
  e->name_ = name;
  e->dynamic_ = dynamic;
  // The table is made with the first filter, so a process without CAP_NET_ADMIN can still open
  // a session and learn its layers.
  return e;
}

Engine::~Engine() {
  // Open drops an Engine whose nft_ctx_new failed, and nft_ is then null.
  if (nft_ == nullptr) return;
  // A session that is not dynamic keeps its table; closing the owning socket drops a dynamic one.
  nft_ctx_free(static_cast<nft_ctx*>(nft_));
}

// Runs commands on the session's one context, whose output and error buffers are shared between
// runs, hence the need for mu_. Whatever nftables reports, the error carries ERROR_ACCESS_DENIED
// as its code, with the library's message in the text.
base::Result<std::string> Engine::RunLocked(const std::string& cmds) {
  mu_.AssertHeld();
  auto* ctx = static_cast<nft_ctx*>(nft_);
  if (nft_run_cmd_from_buffer(ctx, cmds.c_str()) != 0) {
    std::string why = nft_ctx_get_error_buffer(ctx);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return base::Unexpected(base::Errorf("nftables: %s: %w", why, Err(ERROR_ACCESS_DENIED)));
  }
  // Copied out, because the buffer belongs to the context and the next command reuses it.
  return std::string(nft_ctx_get_output_buffer(ctx));
}

// Adds one rule and returns its kernel handle, which DeleteFilterByKey later needs. With an index
// the rule goes right after the rule at that index; without one it goes to the end of the chain.
// The comment is pasted in unescaped, so it must have passed through Comment.
base::Result<uint64_t> Engine::AddRuleLocked(const char* chain, std::optional<size_t> after,
                                             const std::string& expr, const std::string& comment) {
  std::string cmd = base::Sprintf(
      R"({"nftables":[{"add":{"rule":{"family":"inet","table":"%s","chain":"%s",%s"expr":%s%s}}}]})",
      table_, chain, after ? base::Sprintf("\"index\":%d,", *after) : std::string(), expr,
      comment.empty() ? std::string() : ",\"comment\":\"" + comment + "\"");
  auto out = RunLocked(cmd);
  if (!out) return base::Unexpected(out.error());
  auto h = EchoedHandle(*out);
  if (!h)
    return base::Unexpected(
        base::Errorf("nftables: no handle in %q: %w", *out, Err(ERROR_ACCESS_DENIED)));
  return *h;
}

base::Error Engine::CreateLocked() {
  mu_.AssertHeld();
  if (created_) return nullptr;
  // Both chains accept by default, so traffic that no filter matches passes. A dynamic session's
  // table carries the owner flag, which ties its life to this context's netlink socket.
  std::string cmds = base::Sprintf(
      "add table inet %s { %scomment \"%s\"; }\n"
      "add chain inet %s recv_accept { type filter hook input priority filter; policy accept; }\n"
      "add chain inet %s connect { type filter hook output priority filter; policy accept; }\n",
      table_, dynamic_ ? "flags owner; " : "", Comment(name_), table_, table_);
  if (auto out = RunLocked(cmds); !out) return out.error();
  created_ = true;
  // The layers authorise a flow once; its later packets pass. Filters follow this rule.
  static const std::string kFlow =
      R"([{"match":{"op":"in","left":{"ct":{"key":"state"}},"right":["established","related"]}},{"accept":null}])";
  // The flow rule takes index 0 in both chains, and AddFilter counts its positions from there.
  // Another fixed rule added here would have to be matched by a new starting value of `after`.
  for (int i = 0; i < 2; i++) {
    auto h = AddRuleLocked(i == 0 ? "recv_accept" : "connect", std::nullopt, kFlow, "");
    if (!h) return h.error();
  }
  return nullptr;
}

// Keeps the key alone, to refuse a second add. The name is dropped, and AddFilter does not consult
// the providers.
base::Error Engine::AddProvider(const GUID& key, const std::string&) {
  std::lock_guard<base::Mutex> lock(mu_);
  if (std::find(providers_.begin(), providers_.end(), key) != providers_.end()) {
    return Err(FWP_E_ALREADY_EXISTS);
  }
  providers_.push_back(key);
  return nullptr;
}

// Sublayers exist in this process, not in nftables. Their weight has its effect in AddFilter,
// where it decides how filters are ordered within a chain.
base::Error Engine::AddSublayer(const GUID& key, const std::string&, uint16_t weight) {
  std::lock_guard<base::Mutex> lock(mu_);
  for (const auto& s : sublayers_) {
    if (s.key == key) return Err(FWP_E_ALREADY_EXISTS);
  }
  sublayers_.push_back({key, weight});
  return nullptr;
}

// An unknown key weighs 0, though AddFilter refuses a filter whose sublayer is missing before it
// asks.
uint16_t Engine::SublayerWeightLocked(const GUID& key) const {
  for (const auto& s : sublayers_) {
    if (s.key == key) return s.weight;
  }
  return 0;
}

// Checks and renders the filter, then places it among those installed. Rendering touches no engine
// state and so runs before the lock. The checks come before CreateLocked, so a refused filter does
// not bring the table into being.
base::Error Engine::AddFilter(const Filter& f) {
  auto layer = LayerOf(f.layerKey);
  if (!layer) return Err(FWP_E_LAYER_NOT_FOUND);
  auto expr = Render(f, *layer);
  if (!expr) return expr.error();
  std::lock_guard<base::Mutex> lock(mu_);
  if (std::none_of(sublayers_.begin(), sublayers_.end(),
                   [&](const Sublayer& s) { return s.key == f.subLayerKey; })) {
    return Err(FWP_E_SUBLAYER_NOT_FOUND);
  }
  for (const auto& x : filters_) {
    if (x.f.filterKey == f.filterKey) return Err(FWP_E_ALREADY_EXISTS);
  }
  if (auto err = CreateLocked()) return err;
  // The rule goes after the last filter of its chain that the platform evaluates first: higher
  // sublayer weight, then higher weight, then the one added earlier.
  const char* chain = ChainOf(*layer);
  uint16_t sw = SublayerWeightLocked(f.subLayerKey);
  size_t after = 0;  // the index of the rule it follows; the flow rule is at 0
  // Says whether an installed filter stays ahead of the new one. With weights 9, 5 and 1 in one
  // sublayer, a new 5 goes behind the old 5, because an equal weight counts as ahead, and in front
  // of the 1.
  auto before = [&](const Installed& x) {
    uint16_t xw = SublayerWeightLocked(x.f.subLayerKey);
    return xw != sw ? xw > sw : x.f.weight >= f.weight;
  };
  // filters_ is kept in evaluation order.
  auto pos = filters_.begin();
  // One list holds the filters of both chains, so two positions are tracked: pos is the place in
  // filters_, while `after` counts just the rules in this filter's chain. If the filters ahead are
  // two in connect and one in recv_accept, a new connect filter gets index 2 and pos is the fourth
  // slot.
  for (auto it = filters_.begin(); it != filters_.end(); ++it) {
    if (!before(*it)) break;
    pos = it + 1;
    if (std::strcmp(it->chain, chain) == 0) after++;
  }
  auto h = AddRuleLocked(chain, after, *expr, Comment(f.name));
  if (!h) return h.error();
  // Recorded after nftables has accepted the rule, so a failed add leaves filters_ matching the
  // kernel's chain. The indexes of later adds rest on that match.
  filters_.insert(pos, Installed{f, chain, *h});
  lastID_++;
  return nullptr;
}

// Removes the rule by its handle, which stays the same while other rules come and go; an index
// would shift. The entry is erased once the kernel has dropped the rule, so a failure leaves both
// in place.
base::Error Engine::DeleteFilterByKey(const GUID& key) {
  std::lock_guard<base::Mutex> lock(mu_);
  auto it = std::find_if(filters_.begin(), filters_.end(),
                         [&](const Installed& x) { return x.f.filterKey == key; });
  if (it == filters_.end()) return Err(FWP_E_FILTER_NOT_FOUND);
  std::string cmd = base::Sprintf(
      R"({"nftables":[{"delete":{"rule":{"family":"inet","table":"%s","chain":"%s","handle":%d}}}]})",
      table_, it->chain, it->handle);
  if (auto out = RunLocked(cmd); !out) return out.error();
  filters_.erase(it);
  return nullptr;
}

// Returns copies in evaluation order, with both chains mixed in one list.
std::vector<Filter> Engine::Filters() const {
  std::lock_guard<base::Mutex> lock(mu_);
  std::vector<Filter> out;
  for (const auto& x : filters_) out.push_back(x.f);
  return out;
}

// A null pointer gives an empty string, so a display name may be left out. The length is counted
// in 16-bit units up to the NUL and doubled for the byte span.
std::string FromUTF16(const char16_t* s) {
  if (s == nullptr) return "";
  size_t n = std::char_traits<char16_t>::length(s);
  return winapi::FromUTF16({reinterpret_cast<const uint8_t*>(s), n * 2});
}

// The result's own data carries no counted terminator to rely on; FwpmGetAppIdFromFileName0
// appends the one its blob has to include.
std::u16string ToUTF16(std::string_view s) {
  std::vector<uint8_t> b = winapi::ToUTF16(s, false);
  std::u16string out(b.size() / 2, u'\0');
  std::memcpy(out.data(), b.data(), b.size());
  return out;
}

namespace {

bool IsAddressField(const GUID& g) {
  return g == FWPM_CONDITION_IP_REMOTE_ADDRESS || g == FWPM_CONDITION_IP_LOCAL_ADDRESS;
}

// An IPv4 mask of contiguous leading ones as its length, or -1.
int MaskBits(uint32_t mask) {
  // 0xFFFFFF00 has 24 leading ones and nothing left after the shift, so 24. 0xFF00FF00 has 8 and
  // leaves 0x00FF0000, so -1. A zero mask gives 0. The test for 32 comes first because shifting a
  // 32-bit value by 32 is undefined.
  int bits = std::countl_one(mask);
  return (bits == 32 || (mask << bits) == 0) ? bits : -1;
}

// Converts a tagged C union to a Value. The field is looked at first, because the same tag means
// different things: FWP_UINT32 is an IPv4 address in an address field and a plain number
// elsewhere. Pointers are checked before use, and the result holds no reference to the caller's
// memory.
base::Result<Value> DecodeValue(const GUID& field, const FWP_CONDITION_VALUE0& v) {
  auto bad = [] { return base::Unexpected(Err(FWP_E_INVALID_PARAMETER)); };
  if (field == FWPM_CONDITION_ALE_APP_ID) {
    // UTF-16 with its NUL counted in the size.
    if (v.type != FWP_BYTE_BLOB_TYPE || v.byteBlob == nullptr) return bad();
    const FWP_BYTE_BLOB& b = *v.byteBlob;
    if (b.size == 0 || b.size % 2 != 0 || b.data == nullptr) return bad();
    // The bytes are copied into a string of char16_t because the caller's byte pointer need not be
    // aligned for 16-bit reads.
    std::u16string units(b.size / 2, u'\0');
    std::memcpy(units.data(), b.data, b.size);
    if (units.back() != 0) return bad();
    return Value(FromUTF16(units.c_str()));
  }
  if (IsAddressField(field)) {
    switch (v.type) {
      case FWP_UINT32: {
        // The address is a number with its first octet on top: 0x0A000001 is 10.0.0.1.
        uint32_t a = v.uint32;
        return Value(base::netip::AddrFrom4(
            {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}));
      }
      case FWP_BYTE_ARRAY16_TYPE: {
        if (v.byteArray16 == nullptr) return bad();
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), v.byteArray16->byteArray16, 16);
        return Value(base::netip::AddrFrom16(b));
      }
      case FWP_V4_ADDR_MASK: {
        if (v.v4AddrMask == nullptr) return bad();
        int bits = MaskBits(v.v4AddrMask->mask);
        if (bits < 0) return bad();
        uint32_t a = v.v4AddrMask->addr;
        auto addr = base::netip::AddrFrom4(
            {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)});
        return Value(base::netip::PrefixFrom(addr, bits));
      }
      case FWP_V6_ADDR_MASK: {
        if (v.v6AddrMask == nullptr || v.v6AddrMask->prefixLength > 128) return bad();
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), v.v6AddrMask->addr, 16);
        return Value(
            base::netip::PrefixFrom(base::netip::AddrFrom16(b), v.v6AddrMask->prefixLength));
      }
      default:
        return bad();
    }
  }
  switch (v.type) {
    case FWP_UINT8:
      return Value(v.uint8);
    case FWP_UINT16:
      return Value(v.uint16);
    case FWP_UINT32:
      return Value(v.uint32);
    case FWP_UINT64:
      // A 64-bit value is passed by pointer, unlike the smaller integers, which lie in the union
      // itself.
      if (v.uint64 == nullptr) return bad();
      return Value(*v.uint64);
    default:
      return bad();
  }
}

}  // namespace

// Copies a caller's filter record into a Filter that owns its data, so the record may go away
// afterwards. Whether the layer, sublayer and fields are known is left to AddFilter and Render.
base::Result<Filter> DecodeFilter(const FWPM_FILTER0& in) {
  auto bad = [] { return base::Unexpected(Err(FWP_E_INVALID_PARAMETER)); };
  Filter f;
  f.filterKey = in.filterKey;
  f.name = FromUTF16(in.displayData.name);
  f.layerKey = in.layerKey;
  f.subLayerKey = in.subLayerKey;
  f.action = in.action.type;
  switch (in.weight.type) {
    // No weight given: the Filter keeps its initial one.
    case FWP_EMPTY:
      break;
    case FWP_UINT8:  // a weight range: the upper four bits
      if (in.weight.uint8 > 15) return bad();
      // Range 15 becomes 0xF000000000000000 and range 1 becomes 0x1000000000000000, so a higher
      // range outweighs a lower one in AddFilter's comparison.
      f.weight = uint64_t(in.weight.uint8) << 60;
      break;
    case FWP_UINT64:
      if (in.weight.uint64 == nullptr) return bad();
      f.weight = *in.weight.uint64;
      break;
    default:
      return bad();
  }
  if (in.numFilterConditions > 0 && in.filterCondition == nullptr) return bad();
  for (uint32_t i = 0; i < in.numFilterConditions; i++) {
    const FWPM_FILTER_CONDITION0& c = in.filterCondition[i];
    auto v = DecodeValue(c.fieldKey, c.conditionValue);
    if (!v) return base::Unexpected(v.error());
    f.conditions.push_back({c.fieldKey, c.matchType, std::move(*v)});
  }
  return f;
}

// The C calls: handles name engines and enumerations kept here; what the calls return to the
// caller is owned here until FwpmFreeMemory0.
namespace {

struct LayerDesc {
  const GUID* key;
  const char16_t* name;
  uint16_t id;
  bool v6;
};

// The layers the stand-in enforces, with the fields each offers.
const LayerDesc kLayers[] = {
    {&FWPM_LAYER_ALE_AUTH_CONNECT_V4, u"ALE Connect v4 Layer", 48, false},
    {&FWPM_LAYER_ALE_AUTH_CONNECT_V6, u"ALE Connect v6 Layer", 50, true},
    {&FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, u"ALE Receive/Accept v4 Layer", 44, false},
    {&FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, u"ALE Receive/Accept v6 Layer", 46, true},
};

struct FieldDesc {
  const GUID* key;
  uint32_t type;
  uint32_t v4, v6;  // the data type on IPv4 and IPv6 layers
};
const FieldDesc kFields[] = {
    {&FWPM_CONDITION_ALE_APP_ID, FWPM_FIELD_RAW_DATA, FWP_BYTE_BLOB_TYPE, FWP_BYTE_BLOB_TYPE},
    {&FWPM_CONDITION_FLAGS, FWPM_FIELD_FLAGS, FWP_UINT32, FWP_UINT32},
    {&FWPM_CONDITION_IP_LOCAL_ADDRESS, FWPM_FIELD_IP_ADDRESS, FWP_UINT32, FWP_BYTE_ARRAY16_TYPE},
    {&FWPM_CONDITION_IP_LOCAL_INTERFACE, FWPM_FIELD_RAW_DATA, FWP_UINT64, FWP_UINT64},
    {&FWPM_CONDITION_IP_LOCAL_PORT, FWPM_FIELD_RAW_DATA, FWP_UINT16, FWP_UINT16},
    {&FWPM_CONDITION_IP_PROTOCOL, FWPM_FIELD_RAW_DATA, FWP_UINT8, FWP_UINT8},
    {&FWPM_CONDITION_IP_REMOTE_ADDRESS, FWPM_FIELD_IP_ADDRESS, FWP_UINT32, FWP_BYTE_ARRAY16_TYPE},
    {&FWPM_CONDITION_IP_REMOTE_PORT, FWPM_FIELD_RAW_DATA, FWP_UINT16, FWP_UINT16},
};

// One page of layers as FwpmLayerEnum0 hands it out.
struct LayerPage {
  // The array the caller receives. Its address is also the page's key in Handles::owned, which is
  // how FwpmFreeMemory0 finds the whole page.
  std::vector<FWPM_LAYER0*> ptrs;
  std::vector<FWPM_LAYER0> layers;
  std::vector<std::vector<FWPM_FIELD0>> fields;
  std::vector<GUID> keys;  // the field keys the FWPM_FIELD0 records point at
};

// A blob together with the string its data pointer refers to. A short string may keep its
// characters inside the object, so the struct must stay at one address once data is set; it lives
// behind a unique_ptr for that.
struct AppIDBlob {
  FWP_BYTE_BLOB blob;
  std::u16string units;
};

// State behind the C calls, guarded by mu. Engines and enumerations draw their ids from the same
// counter, so an engine handle cannot be mistaken for an enumeration. Counting from 1 keeps a null
// handle invalid.
struct Handles {
  base::Mutex mu;
  uintptr_t next = 1;
  std::map<uintptr_t, std::unique_ptr<Engine>> engines;
  std::map<uintptr_t, size_t> enums;  // enumeration handle to the next layer's index
  std::map<void*, std::variant<std::unique_ptr<LayerPage>, std::unique_ptr<AppIDBlob>>> owned;
};
Handles& H() {
  // Allocated once and not destroyed, so calls made while the process runs its static destructors
  // still find it.
  static Handles* h = new Handles();
  return *h;
}

// The Windows code carried by an error, or ERROR_ACCESS_DENIED when it carries none, so a failure
// is not reported as 0.
uint32_t CodeOf(const base::Error& err) {
  auto c = ErrnoOf(err);
  return c ? *c : ERROR_ACCESS_DENIED;
}

// The caller must hold Handles::mu and keep it while using the pointer, since FwpmEngineClose0 can
// otherwise destroy the engine.
Engine* EngineLocked(HANDLE h) {
  auto it = H().engines.find(reinterpret_cast<uintptr_t>(h));
  return it == H().engines.end() ? nullptr : it->second.get();
}

}  // namespace

// The lock ends with this call, while the engine still belongs to the table: the pointer is good
// until FwpmEngineClose0 is called on the handle.
const Engine* EngineOf(HANDLE engineHandle) {
  std::lock_guard<base::Mutex> lock(H().mu);
  return EngineLocked(engineHandle);
}

uint32_t FwpmEngineOpen0(const char16_t* serverName, uint32_t authnService, void*,
                         const FWPM_SESSION0* session, HANDLE* engineHandle) {
  if (engineHandle == nullptr) return ERROR_INVALID_PARAMETER;
  // Only the local engine, with the one authentication service the system asks for.
  if (serverName != nullptr || authnService != RPC_C_AUTHN_WINNT) return ERROR_NOT_SUPPORTED;
  std::string name = session ? FromUTF16(session->displayData.name) : "";
  bool dynamic = session && (session->flags & FWPM_SESSION_FLAG_DYNAMIC) != 0;
  auto e = Engine::Open(name, dynamic);
  if (!e) return CodeOf(e.error());
  std::lock_guard<base::Mutex> lock(H().mu);
  uintptr_t id = H().next++;
  H().engines[id] = std::move(*e);
  *engineHandle = reinterpret_cast<HANDLE>(id);
  return 0;
}

uint32_t FwpmEngineClose0(HANDLE engineHandle) {
  // Declared before the lock, so it is destroyed after the lock is released, and freeing the
  // nftables context does not hold up other calls.
  std::unique_ptr<Engine> gone;
  std::lock_guard<base::Mutex> lock(H().mu);
  auto it = H().engines.find(reinterpret_cast<uintptr_t>(engineHandle));
  if (it == H().engines.end()) return ERROR_INVALID_HANDLE;
  gone = std::move(it->second);
  H().engines.erase(it);
  return 0;
}

uint32_t FwpmLayerCreateEnumHandle0(HANDLE engineHandle, const void* enumTemplate,
                                    HANDLE* enumHandle) {
  if (enumHandle == nullptr) return ERROR_INVALID_PARAMETER;
  // A template narrows the enumeration; the system asks for every layer.
  if (enumTemplate != nullptr) return ERROR_NOT_SUPPORTED;
  std::lock_guard<base::Mutex> lock(H().mu);
  if (EngineLocked(engineHandle) == nullptr) return ERROR_INVALID_HANDLE;
  uintptr_t id = H().next++;
  H().enums[id] = 0;
  *enumHandle = reinterpret_cast<HANDLE>(id);
  return 0;
}

// Hands out the next layers and moves the enumeration on. With four layers and three requested at
// a time, the calls return 3, 1 and then 0 entries; the end is a success with a null array, not an
// error.
uint32_t FwpmLayerEnum0(HANDLE engineHandle, HANDLE enumHandle, uint32_t numEntriesRequested,
                        FWPM_LAYER0*** entries, uint32_t* numEntriesReturned) {
  if (entries == nullptr || numEntriesReturned == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<base::Mutex> lock(H().mu);
  if (EngineLocked(engineHandle) == nullptr) return ERROR_INVALID_HANDLE;
  auto it = H().enums.find(reinterpret_cast<uintptr_t>(enumHandle));
  if (it == H().enums.end()) return ERROR_INVALID_HANDLE;
  size_t from = it->second;
  // The stored index does not pass the number of layers, because n is capped by what remains, so
  // the subtraction cannot wrap.
  size_t n = std::min<size_t>(numEntriesRequested, std::size(kLayers) - from);
  it->second = from + n;
  *entries = nullptr;
  *numEntriesReturned = uint32_t(n);
  if (n == 0) return 0;
  auto page = std::make_unique<LayerPage>();
  page->layers.resize(n);
  page->fields.resize(n);
  // Field records point into keys, so it must not reallocate while they are filled. For the same
  // reason layers gets its full size before ptrs takes addresses from it.
  page->keys.reserve(n * std::size(kFields));
  for (size_t i = 0; i < n; i++) {
    const LayerDesc& d = kLayers[from + i];
    FWPM_LAYER0& l = page->layers[i];
    l = FWPM_LAYER0{};
    l.layerKey = *d.key;
    l.displayData.name = const_cast<char16_t*>(d.name);
    l.layerId = d.id;
    for (const auto& f : kFields) {
      page->keys.push_back(*f.key);
      page->fields[i].push_back({&page->keys.back(), f.type, d.v6 ? f.v6 : f.v4});
    }
    l.numFields = uint32_t(page->fields[i].size());
    // Taken after the last push_back, which could have moved the array.
    l.field = page->fields[i].data();
    page->ptrs.push_back(&l);
  }
  *entries = page->ptrs.data();
  // std::move is just a cast here; page is emptied inside the assignment, after the key has been
  // read through it. The move leaves the vectors' storage where it is, so the pointers already
  // given out hold.
  H().owned[page->ptrs.data()] = std::move(page);
  return 0;
}

uint32_t FwpmLayerDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  std::lock_guard<base::Mutex> lock(H().mu);
  if (EngineLocked(engineHandle) == nullptr) return ERROR_INVALID_HANDLE;
  return H().enums.erase(reinterpret_cast<uintptr_t>(enumHandle)) ? 0u
                                                                  : uint32_t(ERROR_INVALID_HANDLE);
}

// Frees whatever was handed out under this address, a layer page or an app id blob, and clears the
// caller's pointer. An address not in the table is not freed, but the pointer is still cleared.
void FwpmFreeMemory0(void** p) {
  if (p == nullptr || *p == nullptr) return;
  std::lock_guard<base::Mutex> lock(H().mu);
  H().owned.erase(*p);
  *p = nullptr;
}

uint32_t FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider, void*) {
  if (provider == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<base::Mutex> lock(H().mu);
  Engine* e = EngineLocked(engineHandle);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  auto err = e->AddProvider(provider->providerKey, FromUTF16(provider->displayData.name));
  return err ? CodeOf(err) : 0;
}

uint32_t FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, void*) {
  if (subLayer == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<base::Mutex> lock(H().mu);
  Engine* e = EngineLocked(engineHandle);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  auto err = e->AddSublayer(subLayer->subLayerKey, FromUTF16(subLayer->displayData.name),
                            subLayer->weight);
  return err ? CodeOf(err) : 0;
}

// Decoding needs no shared state and happens before the lock. An invalid record is therefore
// reported ahead of an invalid handle.
uint32_t FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, void*, uint64_t* id) {
  if (filter == nullptr) return ERROR_INVALID_PARAMETER;
  auto f = DecodeFilter(*filter);
  if (!f) return CodeOf(f.error());
  std::lock_guard<base::Mutex> lock(H().mu);
  Engine* e = EngineLocked(engineHandle);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if (auto err = e->AddFilter(*f)) return CodeOf(err);
  // Read while Handles::mu is still held, so no other FwpmFilterAdd0 can come between the add and
  // its id.
  if (id != nullptr) *id = e->LastFilterID();
  return 0;
}

uint32_t FwpmFilterDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  if (key == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<base::Mutex> lock(H().mu);
  Engine* e = EngineLocked(engineHandle);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  auto err = e->DeleteFilterByKey(*key);
  return err ? CodeOf(err) : 0;
}

// Returns the program's resolved path as a blob that DecodeValue accepts: UTF-16 with the NUL
// counted. The path "/a" takes 3 units, so size is 6. The caller releases it with FwpmFreeMemory0.
uint32_t FwpmGetAppIdFromFileName0(const char16_t* fileName, FWP_BYTE_BLOB** appId) {
  if (fileName == nullptr || appId == nullptr) return ERROR_INVALID_PARAMETER;
  auto id = GetAppIdFromFileName(FromUTF16(fileName));
  if (!id) return CodeOf(id.error());
  auto b = std::make_unique<AppIDBlob>();
  b->units = ToUTF16(*id);
  b->units.push_back(u'\0');
  b->blob.size = uint32_t(b->units.size() * 2);
  b->blob.data = reinterpret_cast<uint8_t*>(b->units.data());
  *appId = &b->blob;
  std::lock_guard<base::Mutex> lock(H().mu);
  H().owned[&b->blob] = std::move(b);
  return 0;
}

// aligned_alloc wants a multiple of the alignment, so the size is rounded up: with an alignment of
// 16, 20 bytes become 32. A request for 0 bytes is treated as 1 and still gets a block of its own.
void* LocalAlloc(uint32_t flags, size_t bytes) {
  // Fixed memory, zero-filled under LPTR; aligned for any record placed in it.
  void* p = std::aligned_alloc(alignof(std::max_align_t),
                               (std::max<size_t>(bytes, 1) + alignof(std::max_align_t) - 1) /
                                   alignof(std::max_align_t) * alignof(std::max_align_t));
  if (p != nullptr && (flags & LPTR) != 0) std::memset(p, 0, bytes);
  return p;
}

// Null is accepted, as free ignores it. The null result is this call's sign of success.
void* LocalFree(void* mem) {
  std::free(mem);
  return nullptr;
}

// Resolves symbolic links and relative parts, so different names for one program give the same id
// and thus the same mark. The file must exist, or the lookup fails with the system's error.
base::Result<std::string> GetAppIdFromFileName(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return base::Unexpected(MakeLinuxErrno(errno));
  return std::string(buf);
}

uint32_t AppMark(const std::string& appID) {
  // FNV-1a, folded into the upper 16 bits; never 0, which every unmarked socket has.
  uint32_t h = 2166136261u;
  for (unsigned char c : appID) h = (h ^ c) * 16777619u;
  // Folds the hash's halves together: 0x12345678 gives 0x5678 ^ 0x1234 = 0x444C, and so the mark
  // 0x444C0000.
  uint32_t v = (h ^ (h >> 16)) & 0xFFFF;
  return (v == 0 ? 1 : v) << 16;
}

void TagSocket(int fd) {
  // Computed once, on the first call, and reused for the life of the process. If the program's
  // path cannot be resolved the value is 0, and sockets are left unmarked from then on.
  static const uint32_t mark = [] {
    auto id = GetAppIdFromFileName("/proc/self/exe");
    return id ? AppMark(*id) : 0u;
  }();
  // Every socket the program makes comes here, just made: its mark is still 0, so there are no
  // lower bits to keep. One call each, with the kernel's own permission check (a refusal leaves
  // the socket unmarked) in place of asking for the user first.
  if (mark == 0) return;
  setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
}

}  // namespace winapi::fwp
