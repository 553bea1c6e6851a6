/*
 * Creates, compares, prints, loads and edits preference records. Edits rest on pairing by
 * position: ForEachFlag walks a mask's flags beside the record's fields, and applying an edit,
 * printing it and testing it for emptiness are visitors on that walk. The static assertions stop
 * the build when the two lists drift apart. Loading decodes JSON over the defaults of NewPrefs, so
 * the defaults must be in place first. Optional lists are mostly read through OrEmpty, which makes
 * an absent list and an empty one look alike in comparisons and text.
 */
#include "vav/prefs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/errno.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/typename.h"
#include "envknob/envknob.h"
#include "net/lkaddr/lkaddr.h"
#include "types/views/clone.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/policyclient/policyclient.h"

namespace vav {

namespace {

using base::Sprintf;
using types::preftype::NetfilterMode;

const envknob::Knob<bool> kDisableSSHServer = envknob::RegisterBool("LK_DISABLE_SSH_SERVER");

// Older addresses of the default coordination server that stored preferences may hold.
constexpr std::string_view kLegacyLoginURL = "https://login.larkspire.invalid";
constexpr std::string_view kLegacyControlURL = "https://control.larkspire.invalid";

// The edit flags pair with the record's fields by position: flag I+kOff of Mask is named like
// field I of Rec plus "Set". The compile-time check below keeps the two lists in step.
template <class Rec, class Mask, size_t kOff>
consteval bool FlagsMatchFields() {
  constexpr auto rec = base::reflect::FieldsOf<Rec>();
  constexpr auto mask = base::reflect::FieldsOf<Mask>();
  // Counts the flags after the first kOff entries. Too few flags would still pass this function,
  // which is why the separate size assertions are needed.
  constexpr size_t n = std::tuple_size_v<decltype(mask)> - kOff;
  if (n > std::tuple_size_v<decltype(rec)>) return false;
  return [&]<size_t... I>(std::index_sequence<I...>) {
    // RouteAll (8 characters) must pair with RouteAllSet (11). The length test rules out a flag
    // such as RouteAllFooSet, which passes both the prefix and the suffix test.
    return ((std::get<I + kOff>(mask).name.size() == std::get<I>(rec).name.size() + 3 &&
             std::get<I + kOff>(mask).name.starts_with(std::get<I>(rec).name) &&
             std::get<I + kOff>(mask).name.ends_with("Set")) &&
            ...);
  }
  (std::make_index_sequence<n>());
}
// Offset 1 skips the embedded Prefs, which is entry 0 of MaskedPrefs' list.
static_assert(FlagsMatchFields<Prefs, MaskedPrefs, 1>(), "MaskedPrefs flags out of step");
// The embedded entry on one side balances Persist on the other, so the sizes match when each
// remaining field has its flag. Persist must stay the last field of Prefs: a field listed after it
// would shift the pairing and fail the name check.
static_assert(std::tuple_size_v<decltype(base::reflect::FieldsOf<MaskedPrefs>())> ==
                  std::tuple_size_v<decltype(base::reflect::FieldsOf<Prefs>())>,
              "every field but Persist has a flag");
static_assert(FlagsMatchFields<AutoUpdatePrefs, AutoUpdatePrefsMask, 0>());
static_assert(std::tuple_size_v<decltype(base::reflect::FieldsOf<AutoUpdatePrefs>())> ==
              std::tuple_size_v<decltype(base::reflect::FieldsOf<AutoUpdatePrefsMask>())>);

// Calls f(flag, field) for each flag of mask paired with its field descriptor of Rec.
template <class Rec, class Mask, size_t kOff, class F>
void ForEachFlag(const Mask& mask, F&& f) {
  constexpr auto rec = base::reflect::FieldsOf<Rec>();
  constexpr auto flags = base::reflect::FieldsOf<Mask>();
  // For Prefs the walk ends just before Persist, so no edit can reach the login state.
  constexpr size_t n = std::tuple_size_v<decltype(flags)> - kOff;
  // The comma fold calls f from left to right, in field order. f must be generic, since flags and
  // field descriptors differ in type from one call to the next.
  [&]<size_t... I>(std::index_sequence<I...>) {
    (f(mask.*(std::get<I + kOff>(flags).ptr), std::get<I>(rec)), ...);
  }
  (std::make_index_sequence<n>());
}

// Copies whole fields: a flagged list replaces the old one instead of merging with it, and a
// flagged field left at its default value clears the one in dst.
template <class Rec, class Mask, size_t kOff>
void ApplyFlags(Rec& dst, const Rec& src, const Mask& mask) {
  ForEachFlag<Rec, Mask, kOff>(mask, [&](const auto& flag, const auto& fd) {
    using Flag = std::remove_cvref_t<decltype(flag)>;
    if constexpr (std::is_same_v<Flag, bool>) {
      if (flag) dst.*(fd.ptr) = src.*(fd.ptr);
    } else if constexpr (std::is_same_v<Flag, AutoUpdatePrefsMask>) {
      // Recurses so that the two update settings change separately: with CheckSet alone, Check is
      // copied and Apply keeps its value in dst.
      ApplyFlags<AutoUpdatePrefs, AutoUpdatePrefsMask, 0>(dst.*(fd.ptr), src.*(fd.ptr), flag);
    } else {
      // This is a run-time check. A mask with a flag of another type compiles and ends up here on
      // each application, whether or not that flag is set.
      base::Fatal(Sprintf("unsupported mask field kind %v", base::TypeName<Flag>()));
    }
  });
}

// The result refers either into v or to a shared static vector, so v must outlive it; do not pass
// a temporary.
template <class T>
const std::vector<T>& OrEmpty(const std::optional<std::vector<T>>& v) {
  static const std::vector<T> empty;
  return v ? *v : empty;
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// The value part of one entry in the text of an edit.
template <class T>
std::string EditValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, types::opt::Bool> ||
                std::is_same_v<T, larkcfg::StableNodeID> || std::is_same_v<T, ExitNodeExpression>) {
    return Sprintf("%q", v);
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
    return Sprintf("%q", OrEmpty(v));
  } else if constexpr (std::is_same_v<T, base::netip::Addr> ||
                       std::is_same_v<T, AppConnectorPrefs>) {
    return Sprintf("%+v", v);
  } else if constexpr (std::is_same_v<T, std::optional<uint16_t>>) {
    // This case must come before the general optional case below, because OrEmpty takes only
    // optional vectors. The same goes for the shares, whose elements are optional themselves.
    return v ? Sprintf("%d", *v) : std::string("<nil>");
  } else if constexpr (std::is_same_v<T, NetfilterMode>) {
    return types::preftype::String(v);
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::optional<Share>>>>) {
    // Names, paths and users of the shares; the bookmark bytes are opaque and left out.
    std::string out = "[";
    for (size_t i = 0; i < OrEmpty(v).size(); i++) {
      const auto& s = OrEmpty(v)[i];
      if (i > 0) out += " ";
      out += s ? Sprintf("{Name:%q Path:%q As:%q}", s->Name, s->Path, s->As) : "<nil>";
    }
    return out + "]";
  } else if constexpr (base::reflect::IsOptional<T>::value) {
    return Sprintf("%v", OrEmpty(v));
  } else {
    return Sprintf("%v", v);
  }
}

}  // namespace

// "auto:any" gives "any", while "auto:" alone gives nullopt because the size must exceed the
// prefix's 5 characters. The prefix is case-sensitive, and the rest is not compared with the known
// expressions: "auto:foo" gives "foo".
std::optional<ExitNodeExpression> ParseAutoExitNodeString(std::string_view text) {
  constexpr std::string_view kPrefix = "auto:";
  if (text.size() > kPrefix.size() && text.starts_with(kPrefix)) {
    return ExitNodeExpression(std::string(text.substr(kPrefix.size())));
  }
  return std::nullopt;
}

bool AutoUpdatePrefs::Equals(const AutoUpdatePrefs& o) const {
  return Check == o.Check && Apply.Get() == o.Apply.Get();
}

// The trailing blank lets Prefs::Pretty append the result directly, with nothing left over when it
// is empty.
std::string AppConnectorPrefs::Pretty() const { return Advertise ? "appconnector=advertise " : ""; }

std::string AutoUpdatePrefsMask::Pretty(const AutoUpdatePrefs& a) const {
  std::string out;
  if (CheckSet) out += Sprintf("Check=%v", a.Check);
  if (ApplySet) {
    if (!out.empty()) out += " ";
    out += Sprintf("Apply=%v", a.Apply);
  }
  return out;
}

// Differs from a default-constructed Prefs, where RouteAll and CorpDNS are false and netfilter is
// off. Code that wants the user-facing defaults must start here.
std::shared_ptr<Prefs> NewPrefs() {
  auto p = std::make_shared<Prefs>();
  p->RouteAll = true;
  p->CorpDNS = true;
  p->WantRunning = false;
  p->NetfilterMode = NetfilterMode::NetfilterOn;
  p->NoStatefulFiltering = types::opt::NewBool(true);
  p->AutoUpdate.Check = true;
  p->AutoUpdate.Apply = types::opt::Bool("unset");
  return p;
}

// Copies only the Prefs part even when called on a MaskedPrefs, so the flags are lost.
std::shared_ptr<Prefs> Prefs::Clone() const {
  auto out = std::make_shared<Prefs>(types::views::DeepCopy(*this));
  // Persist copies through its own Clone (its attestation key is a shared handle).
  out->Persist = Persist ? Persist->Clone() : nullptr;
  return out;
}

// Because the view wraps a private copy, later changes to this record do not show through it; each
// call costs a deep copy.
PrefsView Prefs::View() const { return PrefsView(std::shared_ptr<const Prefs>(Clone())); }

// The fields are listed by hand and no compile-time check covers the list, so a new field must be
// added here or changes to it will go unnoticed.
bool Prefs::Equals(const Prefs& o) const {
  if (this == &o) return true;
  // Order and duplicates count: {a, b} and {b, a} differ.
  auto list_eq = [](const auto& a, const auto& b) { return OrEmpty(a) == OrEmpty(b); };
  auto shares_eq = [](const auto& a, const auto& b) {
    const auto& x = OrEmpty(a);
    const auto& y = OrEmpty(b);
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); i++) {
      // Two absent entries match, an absent and a present one do not. After this test, checking
      // x[i] is enough to dereference both.
      if (x[i].has_value() != y[i].has_value()) return false;
      if (x[i] && !base::reflect::Equal(*x[i], *y[i])) return false;
    }
    return true;
  };
  // Sync is compared in normalized form. RelayServerPort is compared as an optional, so an absent
  // port differs from port 0.
  return ControlURL == o.ControlURL && RouteAll == o.RouteAll && ExitNodeID == o.ExitNodeID &&
         ExitNodeIP == o.ExitNodeIP && AutoExitNode == o.AutoExitNode &&
         InternalExitNodePrior == o.InternalExitNodePrior &&
         ExitNodeAllowLANAccess == o.ExitNodeAllowLANAccess && CorpDNS == o.CorpDNS &&
         RunSSH == o.RunSSH && Sync.Normalized() == o.Sync.Normalized() &&
         RunWebClient == o.RunWebClient && WantRunning == o.WantRunning &&
         LoggedOut == o.LoggedOut && NotepadURLs == o.NotepadURLs && ShieldsUp == o.ShieldsUp &&
         NoSNAT == o.NoSNAT && NoStatefulFiltering == o.NoStatefulFiltering &&
         NetfilterMode == o.NetfilterMode && OperatorUser == o.OperatorUser &&
         Hostname == o.Hostname && ForceDaemon == o.ForceDaemon &&
         list_eq(AdvertiseRoutes, o.AdvertiseRoutes) && list_eq(AdvertiseTags, o.AdvertiseTags) &&
         list_eq(AdvertiseServices, o.AdvertiseServices) &&
         types::persist::Equals(Persist.get(), o.Persist.get()) && ProfileName == o.ProfileName &&
         AutoUpdate.Equals(o.AutoUpdate) && AppConnector.Advertise == o.AppConnector.Advertise &&
         PostureChecking == o.PostureChecking && shares_eq(DriveShares, o.DriveShares) &&
         NetfilterKind == o.NetfilterKind && RemoteConfig == o.RemoteConfig &&
         RelayServerPort == o.RelayServerPort &&
         list_eq(RelayServerStaticEndpoints, o.RelayServerStaticEndpoints);
}

// Each piece carries its own trailing blank, so any of them can be left out; the Persist text
// closes the line. For NewPrefs on Windows the result is Prefs{ra=true dns=true want=false
// statefulFiltering=false Persist=nil}.
std::string Prefs::Pretty(std::string_view os) const {
  std::string sb = "Prefs{";
  sb += Sprintf("ra=%v ", RouteAll);
  sb += Sprintf("dns=%v want=%v ", CorpDNS, WantRunning);
  if (RunSSH) sb += "ssh=true ";
  if (LoggedOut) sb += "loggedout=true ";
  // Only an explicit false is shown; an unset value prints nothing.
  if (Sync.String() == "false") sb += "sync=false ";
  if (ForceDaemon) sb += "server=true ";
  if (NotepadURLs) sb += "notepad=true ";
  if (ShieldsUp) sb += "shields=true ";
  if (RemoteConfig) sb += "remoteconfig=true ";
  // The address takes precedence when both an address and an ID are set.
  if (ExitNodeIP.IsValid()) {
    sb += Sprintf("exit=%v lan=%t ", ExitNodeIP, ExitNodeAllowLANAccess);
  } else if (!ExitNodeID.IsZero()) {
    sb += Sprintf("exit=%v lan=%t ", ExitNodeID, ExitNodeAllowLANAccess);
  }
  if (AutoExitNode.IsSet()) sb += Sprintf("auto=%v ", AutoExitNode);
  const auto& routes = OrEmpty(AdvertiseRoutes);
  if (!routes.empty() || os == "linux") sb += Sprintf("routes=%v ", routes);
  // The text states the positive sense of a negative field: NoSNAT=true prints snat=false, even
  // without routes.
  if (!routes.empty() || NoSNAT) sb += Sprintf("snat=%v ", !NoSNAT);
  // Anything but an explicit true, unset included, counts as filtering on, and that is printed
  // only when there are routes.
  bool no_stateful = NoStatefulFiltering.String() == "true";
  if (!routes.empty() || no_stateful) sb += Sprintf("statefulFiltering=%v ", !no_stateful);
  if (!OrEmpty(AdvertiseTags).empty()) sb += Sprintf("tags=%s ", Join(*AdvertiseTags, ","));
  if (!OrEmpty(AdvertiseServices).empty()) {
    sb += Sprintf("services=%s ", Join(*AdvertiseServices, ","));
  }
  if (os == "linux") sb += Sprintf("nf=%v ", types::preftype::String(NetfilterMode));
  // Only the current default is left out; the older addresses of the default server are still
  // printed.
  if (!ControlURL.empty() && ControlURL != kDefaultControlURL) {
    sb += Sprintf("url=%q ", ControlURL);
  }
  if (!Hostname.empty()) sb += Sprintf("host=%q ", Hostname);
  if (!OperatorUser.empty()) sb += Sprintf("op=%q ", OperatorUser);
  if (!NetfilterKind.empty()) sb += Sprintf("netfilterKind=%s ", NetfilterKind);
  sb += AppConnector.Pretty();
  // Tests presence, not value, so a configured port 0 is printed.
  if (RelayServerPort) sb += Sprintf("relayServerPort=%d ", *RelayServerPort);
  if (!OrEmpty(RelayServerStaticEndpoints).empty()) {
    sb += Sprintf("relayServerStaticEndpoints=%v ", *RelayServerStaticEndpoints);
  }
  sb += Persist ? Persist->Pretty() : "Persist=nil";
  sb += "}";
  return sb;
}

// An encoding failure goes to base::Fatal; callers get no error to handle.
std::string Prefs::ToBytes() const {
  auto out = base::json::MarshalIndent(*this, "", "\t");
  if (!out) base::Fatal(Sprintf("Prefs marshal: %v", out.error()));
  return std::move(*out);
}

base::Error PrefsFromBytes(std::string_view b, Prefs* p) {
  // A null error means success, so an empty preferences file loads as plain defaults.
  if (b.empty()) return nullptr;
  return base::json::Unmarshal(b, *p);
}

base::Result<std::shared_ptr<Prefs>> LoadPrefsWindows(const std::string& path) {
  auto content = base::ReadWholeFile(path);
  if (!content) return base::Unexpected(base::Errorf("LoadPrefs open: %w", content.error()));
  const std::string& data = *content;
  // A file holding escaped NULs is a leftover of a broken writer; treat it as absent.
  if (data.find("\\u0000") != std::string::npos) return base::Unexpected(ErrNotExist);
  auto p = NewPrefs();
  if (base::Error err = PrefsFromBytes(data, p.get())) {
    // The partly decoded record is dropped here, so callers never see it.
    return base::Unexpected(base::Errorf("LoadPrefs(%q) decode: %w", path, err));
  }
  return p;
}

// Compares exactly: a trailing slash or different letter case makes it another server.
bool IsLoginServerSynonym(std::string_view u) {
  return u == kDefaultControlURL || u == kLegacyLoginURL || u == kLegacyControlURL;
}

std::string Prefs::ControlURLOrDefault(util::syspolicy::policyclient::Client& polc) const {
  auto [url, err] = polc.GetString(util::syspolicy::pkey::ControlURL, ControlURL);
  // If the policy lookup fails, the stored preference is used, whatever the lookup returned as a
  // value.
  if (err) url = ControlURL;
  if (url.empty() || url == kDefaultControlURL || IsLoginServerSynonym(url)) {
    return std::string(kDefaultControlURL);
  }
  return url;
}

void Prefs::SetAdvertiseExitNode(bool on) {
  std::vector<base::netip::Prefix> kept;
  for (const auto& r : OrEmpty(AdvertiseRoutes)) {
    if (r.Bits() != 0) kept.push_back(r);
  }
  if (on) {
    kept.push_back(base::netip::PrefixFrom(base::netip::IPv4Unspecified(), 0));
    kept.push_back(base::netip::PrefixFrom(base::netip::IPv6Unspecified(), 0));
  }
  if (!AdvertiseRoutes && kept.empty()) return;  // an absent list stays absent
  AdvertiseRoutes = std::move(kept);
}

bool Prefs::AdvertisesExitNode() const {
  return net::lkaddr::ContainsExitRoutes(OrEmpty(AdvertiseRoutes));
}

// The knob overrides the preference without changing it, so Pretty still shows ssh=true while this
// returns false.
bool Prefs::ShouldSSHBeRunning() const { return RunSSH && !kDisableSSHServer(); }

// mp serves twice, as the source of values and as the mask. InternalExitNodePrior is applied like
// any other field; a caller that must refuse it has to ask SetsInternal first.
void Prefs::ApplyEdits(const MaskedPrefs& mp) { ApplyFlags<Prefs, MaskedPrefs, 1>(*this, mp, mp); }

void ApplyEdits(Prefs* p, const MaskedPrefs& mp) {
  if (p == nullptr) base::Fatal("can't edit nil Prefs");
  p->ApplyEdits(mp);
}

// Values without a flag are not shown. With WantRunning=false and Hostname=n1 both flagged, the
// text is MaskedPrefs{WantRunning=false Hostname="n1"}; with no flags it is MaskedPrefs{}.
std::string MaskedPrefs::Pretty() const {
  std::string sb = "MaskedPrefs{";
  bool first = true;
  auto add = [&](std::string_view name, const std::string& value) {
    if (!first) sb += " ";
    first = false;
    sb += name;
    sb += "=";
    sb += value;
  };
  ForEachFlag<Prefs, MaskedPrefs, 1>(*this, [&](const auto& flag, const auto& fd) {
    using Flag = std::remove_cvref_t<decltype(flag)>;
    const auto& value = static_cast<const Prefs&>(*this).*(fd.ptr);
    if constexpr (std::is_same_v<Flag, bool>) {
      if (flag) add(fd.name, EditValue(value));
    } else if constexpr (std::is_same_v<Flag, AutoUpdatePrefsMask>) {
      // The guard keeps an untouched update mask from printing as AutoUpdate={}.
      if (flag.CheckSet || flag.ApplySet) add(fd.name, "{" + flag.Pretty(value) + "}");
    } else {
      base::Fatal(Sprintf("unexpected MaskedPrefs field %q", fd.name));
    }
  });
  return sb + "}";
}

// Looks at flags only: an edit holding values but no flags is empty, and one that flags a field to
// reset it to its default is not.
bool IsEmpty(const MaskedPrefs* mp) {
  if (mp == nullptr) return true;
  bool empty = true;
  ForEachFlag<Prefs, MaskedPrefs, 1>(*mp, [&](const auto& flag, const auto&) {
    using Flag = std::remove_cvref_t<decltype(flag)>;
    if constexpr (std::is_same_v<Flag, bool>) {
      empty = empty && !flag;
    } else if constexpr (std::is_same_v<Flag, AutoUpdatePrefsMask>) {
      empty = empty && !flag.CheckSet && !flag.ApplySet;
    }
  });
  return empty;
}

std::string Pretty(const MaskedPrefs* mp) {
  return mp ? mp->Pretty() : std::string("MaskedPrefs{<nil>}");
}

}  // namespace vav
