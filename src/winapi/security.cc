#include "winapi/security.h"

#include <algorithm>
#include <charconv>

#include "base/endian.h"
#include "base/format.h"
#include "winapi/errors.h"

namespace winapi {

namespace {

struct Alias {
  std::string_view code;
  std::string_view sid;
};
constexpr Alias kAliases[] = {
    {"AN", "S-1-5-7"},       {"AU", kAuthenticatedUsersSID}, {"BA", kBuiltinAdministratorsSID},
    {"BG", "S-1-5-32-546"},  {"BU", kBuiltinUsersSID},       {"CO", kCreatorOwnerSID},
    {"IU", kInteractiveSID}, {"LS", kLocalServiceSID},       {"NS", kNetworkServiceSID},
    {"NU", "S-1-5-2"},       {"OW", kOwnerRightsSID},        {"SY", kLocalSystemSID},
    {"WD", kEveryoneSID},
};

struct Right {
  std::string_view code;
  uint32_t mask;
};
// Composite codes first, so that printing prefers them.
constexpr Right kRights[] = {
    {"FA", FILE_ALL_ACCESS},
    {"FR", FILE_GENERIC_READ},
    {"FW", FILE_GENERIC_WRITE},
    {"FX", FILE_GENERIC_EXECUTE},
    {"KA", 0xF003F},
    {"KR", 0x20019},
    {"KW", 0x20006},
    {"KX", 0x20019},
    {"GA", GENERIC_ALL},
    {"GR", GENERIC_READ},
    {"GW", GENERIC_WRITE},
    {"GX", GENERIC_EXECUTE},
    {"RC", READ_CONTROL},
    {"SD", DELETE},
    {"WD", WRITE_DAC},
    {"WO", WRITE_OWNER},
};

struct Flag {
  std::string_view code;
  uint8_t bit;
};
constexpr Flag kAceFlags[] = {
    {"OI", OBJECT_INHERIT_ACE}, {"CI", CONTAINER_INHERIT_ACE}, {"NP", NO_PROPAGATE_INHERIT_ACE},
    {"IO", INHERIT_ONLY_ACE},   {"ID", INHERITED_ACE},
};

base::Error SyntaxError(std::string_view what) {
  return base::Errorf("sddl: %s: %w", what, MakeErrno(ERROR_INVALID_PARAMETER));
}

base::Result<SID> ParseAccount(std::string_view s) {
  for (const auto& a : kAliases) {
    if (a.code == s) return WellKnownSID(a.sid);
  }
  if (s.size() > 2 && (s[0] == 'S' || s[0] == 's') && s[1] == '-') {
    auto sid = SID::Parse(s);
    if (sid) return sid;
  }
  return base::Unexpected(base::Errorf("sddl: account %q: %w", s, MakeErrno(ERROR_INVALID_SID)));
}

std::string AccountText(const SID& sid) {
  std::string text = sid.String();
  for (const auto& a : kAliases) {
    if (a.sid == text) return std::string(a.code);
  }
  return text;
}

base::Result<uint32_t> ParseRights(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
    if (ec != std::errc() || p != s.data() + s.size())
      return base::Unexpected(SyntaxError("rights"));
    return v;
  }
  if (s.empty() || s.size() % 2 != 0) return base::Unexpected(SyntaxError("rights"));
  uint32_t mask = 0;
  for (size_t i = 0; i < s.size(); i += 2) {
    std::string_view code = s.substr(i, 2);
    bool found = false;
    for (const auto& r : kRights) {
      if (r.code == code) {
        mask |= r.mask;
        found = true;
        break;
      }
    }
    if (!found) return base::Unexpected(SyntaxError(base::Sprintf("right %q", code)));
  }
  return mask;
}

std::string RightsText(uint32_t mask) {
  for (const auto& r : kRights) {
    if (r.mask == mask) return std::string(r.code);
  }
  std::string out;
  uint32_t rest = mask;
  // Generic and standard rights as codes; anything else forces the number.
  for (size_t i = 8; i < std::size(kRights); i++) {
    if ((rest & kRights[i].mask) == kRights[i].mask) {
      out += kRights[i].code;
      rest &= ~kRights[i].mask;
    }
  }
  if (rest != 0 || out.empty()) return base::Sprintf("0x%x", mask);
  return out;
}

base::Result<Ace> ParseAce(std::string_view body) {
  std::vector<std::string_view> f;
  while (true) {
    size_t semi = body.find(';');
    f.push_back(body.substr(0, semi));
    if (semi == std::string_view::npos) break;
    body.remove_prefix(semi + 1);
  }
  if (f.size() != 6) return base::Unexpected(SyntaxError("ACE needs six fields"));
  Ace ace;
  if (f[0] == "A") {
    ace.type = ACCESS_ALLOWED_ACE_TYPE;
  } else if (f[0] == "D") {
    ace.type = ACCESS_DENIED_ACE_TYPE;
  } else {
    return base::Unexpected(SyntaxError(base::Sprintf("ACE type %q", f[0])));
  }
  if (f[1].size() % 2 != 0) return base::Unexpected(SyntaxError("ACE flags"));
  for (size_t i = 0; i < f[1].size(); i += 2) {
    std::string_view code = f[1].substr(i, 2);
    bool found = false;
    for (const auto& fl : kAceFlags) {
      if (fl.code == code) {
        ace.flags |= fl.bit;
        found = true;
      }
    }
    if (!found) return base::Unexpected(SyntaxError(base::Sprintf("ACE flag %q", code)));
  }
  auto mask = ParseRights(f[2]);
  if (!mask) return base::Unexpected(mask.error());
  ace.mask = *mask;
  if (!f[3].empty() || !f[4].empty()) return base::Unexpected(SyntaxError("object ACEs"));
  auto sid = ParseAccount(f[5]);
  if (!sid) return base::Unexpected(sid.error());
  ace.sid = std::move(*sid);
  return ace;
}

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(std::span<const uint8_t> b, size_t at) { return base::Le16(&b[at]); }
uint32_t Get32(std::span<const uint8_t> b, size_t at) { return base::Le32(&b[at]); }

base::Error BadDescriptor() { return MakeErrno(ERROR_INVALID_SECURITY_DESCR); }

}  // namespace

uint32_t MapGenericMask(uint32_t mask, const GenericMapping& m) {
  if (mask & GENERIC_READ) mask |= m.read;
  if (mask & GENERIC_WRITE) mask |= m.write;
  if (mask & GENERIC_EXECUTE) mask |= m.execute;
  if (mask & GENERIC_ALL) mask |= m.all;
  return mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

base::Result<SecurityDescriptor> SecurityDescriptor::FromSDDL(std::string_view s) {
  SecurityDescriptor sd;
  bool seen_o = false, seen_g = false, seen_d = false;
  size_t pos = 0;
  while (pos < s.size()) {
    if (pos + 1 >= s.size() || s[pos + 1] != ':') return base::Unexpected(SyntaxError("component"));
    char kind = s[pos];
    pos += 2;
    // The component runs to the next "X:" outside parentheses.
    size_t end = pos;
    int depth = 0;
    for (; end < s.size(); end++) {
      char c = s[end];
      if (c == '(') depth++;
      if (c == ')') depth--;
      if (depth < 0 || depth > 1) return base::Unexpected(SyntaxError("parentheses"));
      if (depth == 0 && end + 1 < s.size() && s[end + 1] == ':' &&
          (c == 'O' || c == 'G' || c == 'D' || c == 'S')) {
        break;
      }
    }
    if (depth != 0) return base::Unexpected(SyntaxError("parentheses"));
    std::string_view value = s.substr(pos, end - pos);
    pos = end;
    switch (kind) {
      case 'O':
      case 'G': {
        bool& seen = kind == 'O' ? seen_o : seen_g;
        if (seen) return base::Unexpected(SyntaxError("repeated component"));
        seen = true;
        auto sid = ParseAccount(value);
        if (!sid) return base::Unexpected(sid.error());
        (kind == 'O' ? sd.owner : sd.group) = std::move(*sid);
        break;
      }
      case 'D': {
        if (seen_d) return base::Unexpected(SyntaxError("repeated component"));
        seen_d = true;
        sd.control |= SE_DACL_PRESENT;
        size_t paren = value.find('(');
        std::string_view flags = value.substr(0, paren);
        std::string_view aces = paren == std::string_view::npos ? "" : value.substr(paren);
        if (flags == "NO_ACCESS_CONTROL") {
          if (!aces.empty()) return base::Unexpected(SyntaxError("ACEs in a null DACL"));
          break;  // dacl stays none: a null DACL
        }
        while (!flags.empty()) {
          if (flags.starts_with("P")) {
            sd.control |= SE_DACL_PROTECTED;
            flags.remove_prefix(1);
          } else if (flags.starts_with("AI")) {
            sd.control |= SE_DACL_AUTO_INHERITED;
            flags.remove_prefix(2);
          } else if (flags.starts_with("AR")) {
            sd.control |= SE_DACL_AUTO_INHERIT_REQ;
            flags.remove_prefix(2);
          } else {
            return base::Unexpected(SyntaxError(base::Sprintf("DACL flags %q", flags)));
          }
        }
        sd.dacl.emplace();
        while (!aces.empty()) {
          size_t close = aces.find(')');
          if (aces[0] != '(' || close == std::string_view::npos) {
            return base::Unexpected(SyntaxError("ACE"));
          }
          auto ace = ParseAce(aces.substr(1, close - 1));
          if (!ace) return base::Unexpected(ace.error());
          sd.dacl->push_back(std::move(*ace));
          aces.remove_prefix(close + 1);
        }
        break;
      }
      default:
        return base::Unexpected(SyntaxError(base::Sprintf("component %q", std::string(1, kind))));
    }
  }
  return sd;
}

std::vector<uint8_t> SecurityDescriptor::SelfRelative() const {
  std::vector<uint8_t> out(20, 0);
  out[0] = 1;
  Put16(out, 2, static_cast<uint16_t>(control | SE_SELF_RELATIVE));
  auto append_sid = [&](const std::optional<SID>& sid, size_t field) {
    if (!sid) return;
    Put32(out, field, static_cast<uint32_t>(out.size()));
    auto b = sid->Binary();
    out.insert(out.end(), b.begin(), b.end());
  };
  append_sid(owner, 4);
  append_sid(group, 8);
  if (DaclPresent() && dacl) {
    size_t start = out.size();
    Put32(out, 16, static_cast<uint32_t>(start));
    out.resize(start + 8, 0);
    out[start] = 2;
    for (const Ace& ace : *dacl) {
      auto sid = ace.sid.Binary();
      size_t at = out.size();
      out.resize(at + 8, 0);
      out[at] = ace.type;
      out[at + 1] = ace.flags;
      Put16(out, at + 2, static_cast<uint16_t>(8 + sid.size()));
      Put32(out, at + 4, ace.mask);
      out.insert(out.end(), sid.begin(), sid.end());
    }
    Put16(out, start + 2, static_cast<uint16_t>(out.size() - start));
    Put16(out, start + 4, static_cast<uint16_t>(dacl->size()));
  }
  return out;
}

base::Result<SecurityDescriptor> SecurityDescriptor::FromSelfRelative(std::span<const uint8_t> b) {
  if (b.size() < 20 || b[0] != 1) return base::Unexpected(BadDescriptor());
  SecurityDescriptor sd;
  uint16_t control = Get16(b, 2);
  if (!(control & SE_SELF_RELATIVE)) return base::Unexpected(BadDescriptor());
  sd.control = control & ~SE_SELF_RELATIVE;
  auto read_sid = [&](size_t field, std::optional<SID>& dst) -> base::Error {
    uint32_t off = Get32(b, field);
    if (off == 0) return nullptr;
    if (off < 20 || off >= b.size()) return BadDescriptor();
    size_t used = 0;
    auto sid = SID::FromBinaryPrefix(b.subspan(off), &used);
    if (!sid) return BadDescriptor();
    dst = std::move(*sid);
    return nullptr;
  };
  if (auto err = read_sid(4, sd.owner)) return base::Unexpected(err);
  if (auto err = read_sid(8, sd.group)) return base::Unexpected(err);
  if (Get32(b, 12) != 0) return base::Unexpected(BadDescriptor());  // SACLs are not in the subset
  uint32_t off = Get32(b, 16);
  if (sd.DaclPresent() && off != 0) {
    if (off < 20 || off > b.size() || b.size() - off < 8) return base::Unexpected(BadDescriptor());
    auto acl = b.subspan(off);
    uint16_t size = Get16(acl, 2), count = Get16(acl, 4);
    if ((acl[0] != 2 && acl[0] != 4) || size < 8 || size > acl.size()) {
      return base::Unexpected(BadDescriptor());
    }
    acl = acl.first(size);
    sd.dacl.emplace();
    size_t at = 8;
    for (uint16_t i = 0; i < count; i++) {
      if (acl.size() - at < 8) return base::Unexpected(BadDescriptor());
      uint16_t ace_size = Get16(acl, at + 2);
      if (ace_size < 16 || ace_size > acl.size() - at) return base::Unexpected(BadDescriptor());
      Ace ace;
      ace.type = acl[at];
      ace.flags = acl[at + 1];
      ace.mask = Get32(acl, at + 4);
      if (ace.type != ACCESS_ALLOWED_ACE_TYPE && ace.type != ACCESS_DENIED_ACE_TYPE) {
        return base::Unexpected(BadDescriptor());
      }
      size_t used = 0;
      auto sid = SID::FromBinaryPrefix(acl.subspan(at + 8, ace_size - 8), &used);
      if (!sid) return base::Unexpected(BadDescriptor());
      ace.sid = std::move(*sid);
      sd.dacl->push_back(std::move(ace));
      at += ace_size;
    }
  }
  return sd;
}

std::string SecurityDescriptor::SDDL() const {
  std::string out;
  if (owner) out += "O:" + AccountText(*owner);
  if (group) out += "G:" + AccountText(*group);
  if (DaclPresent()) {
    out += "D:";
    if (control & SE_DACL_PROTECTED) out += "P";
    if (control & SE_DACL_AUTO_INHERIT_REQ) out += "AR";
    if (control & SE_DACL_AUTO_INHERITED) out += "AI";
    if (!dacl) {
      out += "NO_ACCESS_CONTROL";
    } else {
      for (const Ace& ace : *dacl) {
        out += ace.type == ACCESS_ALLOWED_ACE_TYPE ? "(A;" : "(D;";
        for (const auto& fl : kAceFlags) {
          if (ace.flags & fl.bit) out += fl.code;
        }
        out += ";" + RightsText(ace.mask) + ";;;" + AccountText(ace.sid) + ")";
      }
    }
  }
  return out;
}

base::Result<uint32_t> AccessCheck(const SecurityDescriptor& sd, const Token& token,
                                   uint32_t desired, const GenericMapping& mapping) {
  bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
  desired = MapGenericMask(desired & ~MAXIMUM_ALLOWED, mapping);
  // No DACL, or a null one, grants everything.
  if (!sd.DaclPresent() || !sd.dacl) return maximum ? (desired | mapping.all) : desired;

  static const SID owner_rights = WellKnownSID(kOwnerRightsSID);
  // The token's user and groups, worked out once for all the entries (a pipe checks every
  // connection it accepts).
  const SID user = token.User();
  const std::vector<SID> groups = token.Groups();
  auto member = [&](const SID& sid) {
    return sid == user || std::find(groups.begin(), groups.end(), sid) != groups.end();
  };
  bool is_owner = sd.owner && member(*sd.owner);
  bool has_owner_rights = false;
  for (const Ace& ace : *sd.dacl) {
    if (!(ace.flags & INHERIT_ONLY_ACE) && ace.sid == owner_rights) has_owner_rights = true;
  }
  uint32_t granted = 0, denied = 0;
  if (is_owner && !has_owner_rights) granted |= READ_CONTROL | WRITE_DAC;
  for (const Ace& ace : *sd.dacl) {
    if (ace.flags & INHERIT_ONLY_ACE) continue;
    bool applies = ace.sid == owner_rights ? is_owner : member(ace.sid);
    if (!applies) continue;
    uint32_t mask = MapGenericMask(ace.mask, mapping);
    // A right is decided by the first entry that names it.
    if (ace.type == ACCESS_ALLOWED_ACE_TYPE) {
      granted |= mask & ~denied;
    } else {
      denied |= mask & ~granted;
    }
  }
  if (maximum) {
    if (granted == 0 || (desired & ~granted) != 0) {
      return base::Unexpected(MakeErrno(ERROR_ACCESS_DENIED));
    }
    return granted;
  }
  if (desired == 0 || (desired & ~granted) != 0) {
    return base::Unexpected(MakeErrno(ERROR_ACCESS_DENIED));
  }
  return desired;
}

}  // namespace winapi
