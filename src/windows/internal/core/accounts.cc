// Accounts: the texts a login profile becomes, and switching, removing and signing out.
#include <utf8proc.h>

#include "windows/internal/core/app.h"

namespace windows::internal::core {
namespace {

// Client names with a fixed display form. For a name not listed here PartnerName just raises the
// first letter.
constexpr std::pair<std::string_view, std::string_view> kPartners[] = {
    {"greywharf", "Greywharf"},
};

inline const base::Error& ErrOneAccountKept =
    base::Sentinel("This version of the Ostrel service keeps one account.");
inline const base::Error& ErrAccountGone =
    base::Sentinel("That account is no longer signed in on this PC.");

struct Rune {
  int32_t cp;
  size_t len;  // bytes; 1 for an invalid byte (read as U+FFFD)
};

// Reads the character that starts at byte i, which must lie inside s. An invalid byte counts as
// one character of length 1, so loops that add len move on through broken text too.
Rune runeAt(std::string_view s, size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            utf8proc_ssize_t(s.size() - i), &cp);
  if (n <= 0) return {0xFFFD, 1};
  return {cp, size_t(n)};
}

// Four bytes hold the longest UTF-8 form. U+FFFD is encoded like any other character, so an
// invalid byte comes out as the replacement character.
std::string encode(int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  return std::string(reinterpret_cast<const char*>(buf), size_t(n));
}

std::string upper(int32_t cp) { return encode(utf8proc_toupper(cp)); }

// Up to 0xFF the listed characters are the white space; above it the category for space separators
// decides. U+3000 is thus a space, while U+2028, a line separator, is not.
bool isSpace(int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      return cp > 0xFF && utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS;
  }
}

// Decimal digits are the only numbers accepted: "9" passes, a fraction such as U+00BD does not.
bool letterOrDigit(int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// The result points into s and is valid only as long as the text behind it.
std::string_view trimUnicodeSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    Rune r = runeAt(s, b);
    if (!isSpace(r.cp)) break;
    b += r.len;
  }
  size_t e = s.size();
  // Continuation bytes have the form 10xxxxxx. For a trailing U+3000 (E3 80 80) p steps back over
  // two of them to E3, and the whole character is cut.
  while (e > b) {
    // Step back to the start of the last character.
    size_t p = e - 1;
    while (p > b && (uint8_t(s[p]) & 0xC0) == 0x80) p--;
    if (!isSpace(runeAt(s, p).cp)) break;
    e = p;
  }
  return s.substr(b, e - b);
}

// The words of s, split at white space.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no word is open; otherwise it is the byte where the current word began.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    Rune r = runeAt(s, i);
    if (isSpace(r.cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// w must not be empty: runeAt would then yield U+FFFD.
std::string firstUpper(std::string_view w) { return upper(runeAt(w, 0).cp); }

}  // namespace

std::string PartnerName(std::string_view client) {
  for (auto [name, display] : kPartners)
    if (name == client) return std::string(display);
  if (client.empty()) return {};
  Rune r = runeAt(client, 0);
  return upper(r.cp) + std::string(client.substr(r.len));
}

// The dot has to go before the suffix, or "acme.os.internal." would not match it. One dot is
// removed, so "acme.." becomes "acme.". The result is never empty.
std::string NetworkTitle(std::string_view domain) {
  std::string_view d = trimUnicodeSpace(domain);
  if (d.ends_with('.')) d.remove_suffix(1);
  if (d.ends_with(kNetworkSuffix)) d.remove_suffix(kNetworkSuffix.size());
  if (d.empty()) return "Network";
  return std::string(d);
}

std::string firstLetter(std::string_view t) {
  for (size_t i = 0; i < t.size();) {
    Rune r = runeAt(t, i);
    if (letterOrDigit(r.cp)) return upper(r.cp);
    i += r.len;
  }
  return "?";
}

std::string initials(std::string_view name) {
  std::string_view n = trimUnicodeSpace(name);
  if (n.empty()) return "?";
  auto ws = words(n);
  if (n.find('@') != std::string_view::npos || ws.size() == 1) return firstUpper(n);
  return firstUpper(ws.front()) + firstUpper(ws.back());
}

std::vector<AccountView> accountViews(const std::string& current,
                                      const std::vector<bwconfig::Profile>& profiles) {
  std::vector<AccountView> out;
  for (const auto& p : profiles) {
    // Either sign is enough, so two profiles can be active at once when current names one and the
    // flag is set on another.
    const bool active = p.active || (!current.empty() && current == p.id);
    if (!p.signed_in && !active) continue;
    AccountView a;
    a.ID = p.id;
    a.Title = NetworkTitle(p.network);
    a.Initial = firstLetter(a.Title);
    a.Active = active;
    a.Managed = !p.managed_by.empty();
    a.Subtitle = a.Managed ? "Managed by " + PartnerName(p.managed_by) : p.account;
    // The number comes from the rows already listed, so a skipped profile uses none up and the
    // shortcut agrees with the position SwitchToIndex takes.
    if (out.size() < 9) a.Shortcut = "Ctrl+" + std::to_string(out.size() + 1);
    out.push_back(std::move(a));
  }
  return out;
}

namespace {

// Returns a copy, which stays usable after a Refresh has replaced the view. An empty id matches
// nothing.
std::optional<AccountView> findAccount(const View& v, const std::string& id) {
  if (id.empty()) return std::nullopt;
  for (const auto& a : v.Accounts)
    if (a.ID == id) return a;
  return std::nullopt;
}

}  // namespace

// Both values are read under one lock, so they belong to the same state.
bool App::oneNetworkOnly() const {
  std::lock_guard lock(mu_);
  return noAccounts_ && view_.Phase == Phase::SignedIn;
}

base::Error App::SwitchAccount(const base::Context& ctx, const std::string& id) {
  auto acc = accounts();
  if (!acc) return ErrOneAccountKept;
  auto a = findAccount(View(), id);
  if (!a) return ErrAccountGone;
  if (a->Active) return nullptr;
  change([&] { switching_ = a->Title; });
  auto r = acc->SwitchProfile(ctx, id);
  // Cleared before the result is looked at, so a failed switch does not leave the panel showing
  // one in progress. Refresh also runs in both cases.
  change([&] { switching_.clear(); });
  Refresh(ctx);
  if (!r)
    return base::NewError("Could not switch to " + a->Title + ": " + Rebrand(r.error().String()));
  return nullptr;
}

base::Error App::SwitchToIndex(const base::Context& ctx, int n) {
  // The type needs its namespace here because the method View hides its name. A number without an
  // account is ignored, not reported.
  const core::View v = View();
  if (n < 1 || n > 9 || size_t(n) > v.Accounts.size()) return nullptr;
  return SwitchAccount(ctx, v.Accounts[size_t(n - 1)].ID);
}

base::Error App::RemoveAccount(const base::Context& ctx, const std::string& id) {
  auto acc = accounts();
  // Without profiles this becomes a sign-out. SignOut calls back only when accounts() yields
  // something, so the two take opposite branches.
  if (!acc) return SignOut(ctx);
  auto a = findAccount(View(), id);
  if (!a) return ErrAccountGone;
  auto so = acc->RemoveProfile(ctx, id);
  // Only the active account's memory is dropped, even when the call failed, and before Refresh
  // builds the new view.
  if (a->Active) keep(Remembered{});
  Refresh(ctx);
  if (!so) return rebrandErr(so.error());
  if (!so->was_signed_in || so->removed) return nullptr;
  std::string hint = "Remove it in the console.";
  if (a->Managed) {
    std::string_view partner = a->Subtitle;
    // The prefix that accountViews put before the partner's name is 11 bytes long.
    if (partner.starts_with("Managed by ")) partner.remove_prefix(11);
    hint = "Remove it in " + std::string(partner) + ".";
  }
  return base::NewError("Signed out of " + a->Title +
                        " here, but its Panel did not remove this PC (" + so->error + "). " + hint);
}

base::Error App::SignOut(const base::Context& ctx) {
  if (accounts()) {
    const core::View v = View();
    if (v.Account && !v.Account->ID.empty()) return RemoveAccount(ctx, v.Account->ID);
  }
  // A failed logout does not stop the removal of the device. Its error is held back and returned
  // only if the removal itself has nothing to report.
  base::Error logoutErr = Daemon->Logout(ctx);
  auto so = Daemon->RemoveDevice(ctx);
  keep(Remembered{});
  Refresh(ctx);
  if (!so) return rebrandErr(so.error());
  if (!so->was_signed_in || so->removed) return rebrandErr(logoutErr);
  return base::NewError("Signed out here, but the Panel did not remove this Device (" + so->error +
                        "). Remove it in the console.");
}

}  // namespace windows::internal::core
