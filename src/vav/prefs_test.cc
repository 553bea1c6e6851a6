/*
 * Checks the preference record, its edit mask, its read-only view and the loading of a stored
 * file. Most cases set FullPrefs against NewPrefs: as the two differ field by field, a value lost
 * in encoding, copying or editing shows up as a difference. Two reflection helpers number the edit
 * flags and the record's fields by position, and the edit test relies on both numberings agreeing.
 * The remaining cases pin down exact text forms, equality rules, exit-node routes and load errors.
 */
#include "vav/prefs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

#include "base/errno.h"
#include "envknob/envknob.h"
#include "testing/tmpdir.h"
#include "types/key/hardware_attestation.h"
#include "util/syspolicy/policyclient/policyclient.h"

namespace vav {
namespace {

using base::netip::AddrPort;
using base::netip::MustParseAddr;
using base::netip::Prefix;

// The parse result is dereferenced without a check, so pass only literals that are valid prefixes.
Prefix P(std::string_view s) { return *base::netip::ParsePrefix(s); }

// Binary mode keeps the bytes as stored. A file that can't be opened gives an empty string, so a
// wrong path shows up as a failed comparison in the caller.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(LK_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A record in which every field differs from the defaults.
Prefs FullPrefs() {
  // A field left at its default here would make the per-flag edit test fail, since copying it
  // would change nothing.
  Prefs p;
  p.ControlURL = "https://ctl.example.com";
  p.RouteAll = false;
  p.ExitNodeID = larkcfg::StableNodeID("nExit");
  p.ExitNodeIP = MustParseAddr("100.64.0.7");
  p.AutoExitNode = kAnyExitNode;
  p.InternalExitNodePrior = larkcfg::StableNodeID("nPrior");
  p.ExitNodeAllowLANAccess = true;
  p.CorpDNS = false;
  p.RunSSH = true;
  p.RunWebClient = true;
  p.WantRunning = true;
  p.LoggedOut = true;
  p.ShieldsUp = true;
  p.AdvertiseTags = std::vector<std::string>{"tag:a", "tag:b"};
  p.Hostname = "box<1>";
  p.NotepadURLs = true;
  p.ForceDaemon = true;
  p.Egg = true;
  p.AdvertiseRoutes = std::vector<Prefix>{P("10.0.0.0/8"), P("fd00::/8")};
  p.AdvertiseServices = std::vector<std::string>{"svc:web"};
  p.Sync = types::opt::NewBool(false);
  p.NoSNAT = true;
  p.NoStatefulFiltering = types::opt::NewBool(false);
  p.NetfilterMode = types::preftype::NetfilterMode::NetfilterNoDivert;
  p.OperatorUser = "alice";
  p.ProfileName = "work";
  // Both halves differ from the defaults, which are Check true and Apply unset, so each half can
  // be seen to move on its own.
  p.AutoUpdate = {false, types::opt::NewBool(true)};
  p.AppConnector.Advertise = true;
  p.PostureChecking = true;
  p.NetfilterKind = "nftables";
  p.RemoteConfig = true;
  p.DriveShares =
      std::vector<std::optional<Share>>{Share{"docs", "/srv/docs", "bob", {1, 2, 3}}, std::nullopt};
  p.RelayServerPort = 40000;
  p.RelayServerStaticEndpoints = std::vector<AddrPort>{*base::netip::ParseAddrPort("1.2.3.4:5")};
  // Each call makes a new Persist, so two full records share nothing and can be equal only by
  // content.
  p.Persist = std::make_shared<types::persist::Persist>();
  // The key is the digit 1 repeated 64 times, a run that the text-form test can search for.
  EXPECT_EQ(p.Persist->PrivateNodeKey.UnmarshalText("privkey:" + std::string(64, '1')), nullptr);
  p.Persist->NodeID = larkcfg::StableNodeID("nSelf");
  p.Persist->UserProfile.LoginName = "alice@example.com";
  return p;
}

TEST(PrefsJSONTest, FullRecordMatchesGoldenAndRoundTrips) {
  Prefs full = FullPrefs();
  std::string got = full.ToBytes();
  EXPECT_EQ(got, ReadTestdata("prefs_full.json"));

  auto back = NewPrefs();
  ASSERT_EQ(PrefsFromBytes(got, back.get()), nullptr);
  EXPECT_TRUE(back->Equals(full));
  EXPECT_TRUE(back->Egg);  // carried even though equality ignores it
  // Comparing bytes also covers what equality leaves out, so the second encoding must match the
  // first in full.
  EXPECT_EQ(back->ToBytes(), got);
}

TEST(PrefsJSONTest, DefaultsAndOmittedKeys) {
  EXPECT_EQ(NewPrefs()->ToBytes(), ReadTestdata("prefs_default.json"));

  // Stored data missing keys keeps the defaults; keys match regardless of case; unknown keys
  // are skipped.
  auto p = NewPrefs();
  ASSERT_EQ(PrefsFromBytes(R"({"wantrunning":true,"NoSuchKey":1,"hostname":"h"})", p.get()),
            nullptr);
  EXPECT_TRUE(p->WantRunning);
  EXPECT_EQ(p->Hostname, "h");
  EXPECT_TRUE(p->CorpDNS);
  EXPECT_EQ(p->NoStatefulFiltering.String(), "true");

  // Empty input succeeds and touches nothing: WantRunning stays true from the decode before,
  // rather than falling back to its default.
  EXPECT_EQ(PrefsFromBytes("", p.get()), nullptr);
  EXPECT_TRUE(p->WantRunning);
  // A string where a boolean belongs is an error, not a value to be skipped like an unknown key.
  EXPECT_NE(PrefsFromBytes("{\"RouteAll\":\"x\"}", p.get()), nullptr);
}

TEST(MaskedPrefsJSONTest, FlagsFollowPrefsKeysAndAreOmittedWhenFalse) {
  MaskedPrefs mp;
  // Assigns the Prefs part only, so the edit flags keep their initial false.
  static_cast<Prefs&>(mp) = *NewPrefs();
  mp.WantRunningSet = true;
  mp.AutoUpdateSet.ApplySet = true;
  auto got = base::json::Marshal(mp);
  ASSERT_TRUE(got.has_value());
  std::string prefs = *base::json::Marshal(static_cast<const Prefs&>(mp));
  // An edit is encoded as the plain record with the set flags appended in the same object.
  // Dropping the closing brace lets the expected tail be joined on. Inside AutoUpdateSet, the
  // false CheckSet is left out too.
  prefs.pop_back();
  EXPECT_EQ(*got, prefs + R"(,"WantRunningSet":true,"AutoUpdateSet":{"ApplySet":true}})");

  MaskedPrefs in;
  ASSERT_EQ(base::json::Unmarshal(
                R"({"ShieldsUp":true,"ShieldsUpSet":true,"AutoUpdateSet":{"CheckSet":true}})", in),
            nullptr);
  EXPECT_TRUE(in.ShieldsUp);
  EXPECT_TRUE(in.ShieldsUpSet);
  EXPECT_TRUE(in.AutoUpdateSet.CheckSet);
  EXPECT_FALSE(in.AutoUpdateSet.ApplySet);
}

// Calls f(index, flag) for each bool edit flag of mp.
template <class F>
void ForEachBoolFlag(MaskedPrefs& mp, F&& f) {
  constexpr auto fields = base::reflect::FieldsOf<MaskedPrefs>();
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr auto fd = std::get<I + 1>(fields);
          // AutoUpdateSet is a struct of two flags, so it is passed over here but still uses up
          // its index; the flags after it keep their positions.
          if constexpr (std::is_same_v<typename decltype(fd)::Member, bool>) {
            f(I, fd.name, mp.*(fd.ptr));
          }
        }(),
        ...);
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(fields)> - 1>());
}

// The indices of the fields of a and b that differ (Persist, the last field, excluded).
std::vector<size_t> DifferingFields(const Prefs& a, const Prefs& b) {
  std::vector<size_t> out;
  size_t i = 0;
  base::reflect::ForEachField(a, [&](const auto& fd, const auto& va) {
    using M = std::remove_cvref_t<decltype(va)>;
    // Persist is recognised by its type, not by its position. It has to be checked separately
    // where it matters.
    if constexpr (!std::is_same_v<M, std::shared_ptr<types::persist::Persist>>) {
      // Compares field by field instead of through Prefs::Equals, so a change to Egg is reported
      // as well.
      if (!base::reflect::Equal(va, b.*(fd.ptr))) out.push_back(i);
    }
    // Advances for the excluded field too, so an index is the field's position and not a count of
    // the fields compared.
    i++;
  });
  return out;
}

// For each flag i, an edit that carries all the full values but has only flag i set is applied to
// a copy of the defaults. Field i alone may change.
TEST(ApplyEditsTest, EachFlagCopiesExactlyItsField) {
  Prefs full = FullPrefs();
  int flags = 0;
  MaskedPrefs probe;
  ForEachBoolFlag(probe, [&](size_t i, std::string_view name, bool&) {
    flags++;
    MaskedPrefs mp;
    static_cast<Prefs&>(mp) = full;
    // Visits all the boolean flags of the new edit and leaves exactly one true, the one the outer
    // walk has reached.
    ForEachBoolFlag(mp, [&](size_t j, std::string_view, bool& flag) { flag = i == j; });
    auto before = NewPrefs();
    auto p = before->Clone();
    ApplyEdits(p.get(), mp);
    // A flag wired to the wrong field would put another index in this list.
    EXPECT_EQ(DifferingFields(*p, *before), std::vector<size_t>{i}) << name;
    // The field must also end up with the full record's value. The defaults differ from it in 34
    // fields, so one correct copy leaves 33; a field changed to some third value would leave 34.
    EXPECT_EQ(DifferingFields(*p, full).size(), DifferingFields(*before, full).size() - 1) << name;
    // Every field but Egg takes part in equality.
    EXPECT_EQ(p->Equals(*before), name == "EggSet") << name;
    // DifferingFields leaves Persist out, so this line shows that the one in the full record is
    // not carried over by an edit.
    EXPECT_EQ(p->Persist, nullptr);
  });
  // Also guards the walk itself: the expectations sit in its callback, and would not run at all if
  // it found no flags.
  EXPECT_EQ(flags, 33);  // all flags but the AutoUpdate mask

  // No flag: nothing changes.
  MaskedPrefs none;
  static_cast<Prefs&>(none) = full;
  auto p = NewPrefs();
  p->ApplyEdits(none);
  EXPECT_TRUE(p->Equals(*NewPrefs()));
  EXPECT_TRUE(DifferingFields(*p, *NewPrefs()).empty());
}

TEST(ApplyEditsTest, AutoUpdateHalvesAndListsApplyAlone) {
  struct Case {
    bool check_set, apply_set;
    bool want_check;
    std::string want_apply;
  };
  // The edit always holds Check=false and Apply=true, while the record starts at true and unset.
  // With check_set alone, Check turns false and Apply stays unset; with apply_set alone, Check
  // stays true and Apply turns true.
  for (const Case& c : {Case{false, false, true, "unset"}, Case{true, false, false, "unset"},
                        Case{false, true, true, "true"}, Case{true, true, false, "true"}}) {
    MaskedPrefs mp;
    mp.AutoUpdate = {false, types::opt::NewBool(true)};
    mp.AutoUpdateSet = {c.check_set, c.apply_set};
    auto p = NewPrefs();
    p->ApplyEdits(mp);
    EXPECT_EQ(p->AutoUpdate.Check, c.want_check);
    EXPECT_EQ(p->AutoUpdate.Apply.String(), c.want_apply);
  }

  // An empty list with its flag clears the routes; without the flag they stay.
  auto p = NewPrefs();
  p->AdvertiseRoutes = std::vector<Prefix>{P("10.0.0.0/8")};
  MaskedPrefs mp;
  mp.AdvertiseRoutes = std::vector<Prefix>{};
  p->ApplyEdits(mp);
  EXPECT_EQ(p->AdvertiseRoutes->size(), 1u);
  mp.AdvertiseRoutesSet = true;
  p->ApplyEdits(mp);
  ASSERT_TRUE(p->AdvertiseRoutes.has_value());
  EXPECT_TRUE(p->AdvertiseRoutes->empty());

  // The free function ends the process with this message when given a null record; the death test
  // runs the statement in a child process.
  EXPECT_DEATH(ApplyEdits(nullptr, mp), "can't edit nil Prefs");
  // AdvertiseRoutesSet is on at this point and doesn't count as internal; InternalExitNodePriorSet
  // does.
  EXPECT_FALSE(mp.SetsInternal());
  mp.InternalExitNodePriorSet = true;
  EXPECT_TRUE(mp.SetsInternal());
}

TEST(PrefsEqualsTest, OptionalBooleansAndIgnoredFields) {
  auto base = NewPrefs();
  struct Case {
    const char* name;
    void (*edit)(Prefs&);
    bool equal;
  };
  // For optional booleans the empty text and "unset" mean the same, so those edits are no change.
  // NoStatefulFiltering starts out as true, which makes unset a real difference. An absent list
  // and an empty one are equal as well.
  const Case cases[] = {
      {"egg", [](Prefs& p) { p.Egg = true; }, true},
      {"sync unset vs empty", [](Prefs& p) { p.Sync = types::opt::Bool("unset"); }, true},
      {"sync false", [](Prefs& p) { p.Sync = types::opt::NewBool(false); }, false},
      {"nostateful unset vs true",
       [](Prefs& p) { p.NoStatefulFiltering = types::opt::Bool("unset"); }, false},
      {"apply empty vs unset", [](Prefs& p) { p.AutoUpdate.Apply = types::opt::Bool(); }, true},
      {"null vs empty routes", [](Prefs& p) { p.AdvertiseRoutes = std::vector<Prefix>{}; }, true},
      {"persist present", [](Prefs& p) { p.Persist = FullPrefs().Persist; }, false},
      {"share bookmark",
       [](Prefs& p) {
         p.DriveShares = std::vector<std::optional<Share>>{Share{"a", "", "", {1}}};
       },
       false},
  };
  // Each edit gets a fresh clone so that cases don't add up, and equality is asked in both
  // directions to show that it is symmetric.
  for (const Case& c : cases) {
    auto p = base->Clone();
    c.edit(*p);
    EXPECT_EQ(p->Equals(*base), c.equal) << c.name;
    EXPECT_EQ(base->Equals(*p), c.equal) << c.name;
  }
  EXPECT_FALSE(NewPrefs()->View().Equals(PrefsView()));
  EXPECT_TRUE(PrefsView().Equals(PrefsView()));
  // The two views hold records built separately, so equality has to come from their contents and
  // not from a shared pointer.
  EXPECT_TRUE(FullPrefs().View().Equals(FullPrefs().View()));

  Prefs a = FullPrefs(), b = FullPrefs();
  // Bookmark bytes and the Persist contents both count. Since a and b own separate records,
  // editing b leaves a as it was.
  b.DriveShares->at(0)->BookmarkData = {9};
  EXPECT_FALSE(a.Equals(b));
  b = FullPrefs();
  b.Persist->NodeID = larkcfg::StableNodeID("other");
  EXPECT_FALSE(a.Equals(b));
}

// A platform key handle without a key; each Clone is a handle of its own.
class HandleOnlyKey : public types::key::HardwareAttestationKey {
 public:
  // Returning a new object lets a test tell a cloned handle from a shared one by comparing
  // addresses.
  std::shared_ptr<HardwareAttestationKey> Clone() const override {
    return std::make_shared<HandleOnlyKey>();
  }
  base::Error Close() override { return nullptr; }
  bool IsZero() const override { return true; }
  base::Error MarshalJSON(base::json::Writer& w) const override {
    w.Null();
    return nullptr;
  }
  base::Error UnmarshalJSON(std::string_view) override { return nullptr; }
  types::key::PlatformPublicKey Public() const override { return {}; }
  base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t>,
                                          const types::key::SignerOpts&) override {
    return std::vector<uint8_t>{};
  }
};

TEST(PrefsViewTest, CopiesAreDeepAndViewsStayFixed) {
  auto orig = std::make_shared<Prefs>(FullPrefs());
  auto clone = orig->Clone();
  PrefsView view = orig->View();
  orig->AdvertiseTags->push_back("tag:c");
  orig->DriveShares->at(0)->BookmarkData[0] = 42;
  // Persist is held through a shared pointer, so a plain member-by-member copy would let this
  // change reach both the clone and the view.
  orig->Persist->NodeID = larkcfg::StableNodeID("changed");
  orig->RelayServerPort = 1;
  for (const Prefs* p : std::initializer_list<const Prefs*>{clone.get(), view.get()}) {
    EXPECT_EQ(p->AdvertiseTags->size(), 2u);
    EXPECT_EQ(p->DriveShares->at(0)->BookmarkData[0], 1);
    EXPECT_EQ(p->Persist->NodeID.value(), "nSelf");
    EXPECT_EQ(*p->RelayServerPort, 40000);
  }
  EXPECT_NE(clone->Persist, orig->Persist);
  EXPECT_FALSE(clone->DriveShares->at(1).has_value());

  // Accessors read the held record; sub-views outlive the view.
  types::views::Slice<std::string> tags = view.AdvertiseTags();
  auto shares = view.DriveShares();
  // Drops the view's own hold on its record. The tag and share views taken above must keep the
  // data alive by themselves.
  view = PrefsView();
  EXPECT_EQ(tags.Len(), 2u);
  EXPECT_EQ(shares.Len(), 2u);
  EXPECT_EQ(shares.At(0).Get<&Share::Name>(), "docs");
  EXPECT_FALSE(shares.At(1).Valid());

  // AsStruct is a deep copy too, down to a handle of its own for the attestation key: closing
  // the copy's handle must not close the one the view holds.
  Prefs with_key = FullPrefs();
  with_key.Persist->AttestationKey = std::make_shared<HandleOnlyKey>();
  PrefsView v2 = with_key.View();
  auto copy = v2.AsStruct();
  copy->Persist->NodeID = larkcfg::StableNodeID("x");
  EXPECT_EQ(v2.Persist().Get().NodeID.value(), "nSelf");
  // Makes sure that the view kept a handle before its address is compared with the copy's.
  ASSERT_NE(v2->Persist->AttestationKey.get(), nullptr);
  EXPECT_NE(copy->Persist->AttestationKey.get(), v2->Persist->AttestationKey.get());
  EXPECT_EQ(PrefsView().AsStruct(), nullptr);
  EXPECT_TRUE(v2.ShieldsUp());
  EXPECT_TRUE(v2.PostureChecking());
  EXPECT_FALSE(v2.AdvertisesExitNode());
  EXPECT_FALSE(PrefsView().AdvertisesExitNode());
}

TEST(PrefsViewTest, JSON) {
  PrefsView v;
  // Empty input succeeds and leaves the view empty, so it can still be filled by the next call.
  EXPECT_EQ(v.UnmarshalJSON(""), nullptr);
  EXPECT_FALSE(v.Valid());
  std::string full = FullPrefs().ToBytes();
  ASSERT_EQ(v.UnmarshalJSON(full), nullptr);
  EXPECT_TRUE(v.Equals(FullPrefs().View()));
  EXPECT_EQ(v.ToBytes(), full);
  // A view can be filled only once. Even the same bytes are refused, so what a filled view holds
  // is not replaced by a later decode.
  base::Error err = v.UnmarshalJSON(full);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.String(), "already initialized");
  auto compact = v.MarshalJSON();
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(*compact, *base::json::Marshal(FullPrefs()));
}

TEST(PrefsPrettyTest, RecordText) {
  EXPECT_EQ(NewPrefs()->Pretty(),
            "Prefs{ra=true dns=true want=false statefulFiltering=false Persist=nil}");
  // Naming "linux" adds the netfilter mode, and shows the route list even when it is empty.
  EXPECT_EQ(NewPrefs()->Pretty("linux"),
            "Prefs{ra=true dns=true want=false routes=[] statefulFiltering=false nf=on "
            "Persist=nil}");

  Prefs full = FullPrefs();
  // Negative preferences are printed turned round: NoSNAT=true reads snat=false, and
  // NoStatefulFiltering=false reads statefulFiltering=true. The exit node is shown by its address,
  // as one is set; its ID doesn't appear.
  std::string want =
      "Prefs{ra=false dns=false want=true ssh=true loggedout=true sync=false server=true "
      "notepad=true shields=true remoteconfig=true exit=100.64.0.7 lan=true auto=any "
      "routes=[10.0.0.0/8 fd00::/8] snat=false statefulFiltering=true tags=tag:a,tag:b "
      "services=svc:web url=\"https://ctl.example.com\" host=\"box<1>\" op=\"alice\" "
      "netfilterKind=nftables appconnector=advertise relayServerPort=40000 "
      "relayServerStaticEndpoints=[1.2.3.4:5] " +
      full.Persist->Pretty() + "}";
  EXPECT_EQ(full.Pretty(), want);
  // No private key reaches a text form.
  for (const std::string& text : {full.Pretty(), full.View().Pretty()}) {
    EXPECT_EQ(text.find(std::string(64, '1')), std::string::npos) << text;
  }

  // With no address the exit node is shown by its ID, and a control URL equal to the default is
  // left out.
  full.ExitNodeIP = {};
  full.ControlURL = std::string(kDefaultControlURL);
  std::string s = full.Pretty("linux");
  EXPECT_NE(s.find("exit=nExit lan=true "), std::string::npos);
  EXPECT_NE(s.find(" nf=nodivert "), std::string::npos);
  EXPECT_EQ(s.find("url="), std::string::npos);
}

TEST(PrefsPrettyTest, EditText) {
  EXPECT_EQ(Pretty(nullptr), "MaskedPrefs{<nil>}");
  MaskedPrefs mp;
  // Flags decide what is printed, so an edit with none set gives empty braces whatever its values
  // are.
  EXPECT_EQ(mp.Pretty(), "MaskedPrefs{}");
  mp.WantRunning = true;
  mp.WantRunningSet = true;
  mp.AutoUpdate.Check = true;
  mp.AutoUpdateSet.CheckSet = true;
  EXPECT_EQ(mp.Pretty(), "MaskedPrefs{WantRunning=true AutoUpdate={Check=true}}");

  // Check is false and still printed, because its flag is set; Apply has no flag and is left out.
  MaskedPrefs mp2;
  mp2.AutoUpdateSet.CheckSet = true;
  mp2.AppConnector.Advertise = true;
  mp2.AppConnectorSet = true;
  EXPECT_EQ(mp2.Pretty(), "MaskedPrefs{AutoUpdate={Check=false} AppConnector={Advertise:true}}");

  MaskedPrefs all;
  static_cast<Prefs&>(all) = FullPrefs();
  ForEachBoolFlag(all, [](size_t, std::string_view, bool& f) { f = true; });
  // ForEachBoolFlag visits plain boolean members only, so the two halves of this mask have to be
  // set by hand.
  all.AutoUpdateSet = {true, true};
  // Entries appear in field order under their field names, with negatives as stored, unlike the
  // record's own text. A share's bookmark bytes are not printed, and an absent share reads <nil>.
  EXPECT_EQ(all.Pretty(),
            "MaskedPrefs{ControlURL=\"https://ctl.example.com\" RouteAll=false "
            "ExitNodeID=\"nExit\" ExitNodeIP=100.64.0.7 AutoExitNode=\"any\" "
            "InternalExitNodePrior=\"nPrior\" ExitNodeAllowLANAccess=true CorpDNS=false "
            "RunSSH=true RunWebClient=true WantRunning=true LoggedOut=true ShieldsUp=true "
            "AdvertiseTags=[\"tag:a\" \"tag:b\"] Hostname=\"box<1>\" NotepadURLs=true "
            "ForceDaemon=true Egg=true AdvertiseRoutes=[10.0.0.0/8 fd00::/8] "
            "AdvertiseServices=[\"svc:web\"] Sync=\"false\" NoSNAT=true "
            "NoStatefulFiltering=\"false\" NetfilterMode=nodivert OperatorUser=\"alice\" "
            "ProfileName=\"work\" AutoUpdate={Check=false Apply=true} "
            "AppConnector={Advertise:true} PostureChecking=true NetfilterKind=\"nftables\" "
            "RemoteConfig=true DriveShares=[{Name:\"docs\" Path:\"/srv/docs\" As:\"bob\"} <nil>] "
            "RelayServerPort=40000 RelayServerStaticEndpoints=[1.2.3.4:5]}");

  MaskedPrefs empty_vals;
  // A flag may be set while its value is empty: the zero address prints as "invalid IP" and the
  // absent port as <nil>.
  empty_vals.ExitNodeIPSet = true;
  empty_vals.RelayServerPortSet = true;
  EXPECT_EQ(empty_vals.Pretty(), "MaskedPrefs{ExitNodeIP=invalid IP RelayServerPort=<nil>}");
}

// A policy client that answers one string setting and knows no other.
class FakePolicy : public util::syspolicy::policyclient::NoPolicyClient {
 public:
  using Key = util::syspolicy::pkey::Key;
  std::optional<std::string> login_url;
  base::Error err;

  std::pair<std::string, base::Error> GetString(const Key& k, std::string def) override {
    // Returns a text along with the error, so a caller that used the value in spite of the error
    // would be noticed.
    if (err) return {"ignored", err};
    if (k == "LoginURL" && login_url) return {*login_url, nullptr};
    return {std::move(def), nullptr};
  }
};

TEST(PrefsTest, ControlURLOrDefault) {
  const std::string def(kDefaultControlURL);
  struct Case {
    std::string url;
    std::optional<std::string> policy;
    bool policy_fails;
    std::string want;
  };
  // An empty URL and two fixed server addresses resolve to the default, while a custom URL is
  // kept. A policy value wins over the custom URL, but when the policy lookup fails the custom URL
  // stands.
  const Case cases[] = {
      {"", std::nullopt, false, def},
      {"https://login.larkspire.invalid", std::nullopt, false, def},
      {"https://control.larkspire.invalid", std::nullopt, false, def},
      {def, std::nullopt, false, def},
      {"https://mine.example", std::nullopt, false, "https://mine.example"},
      {"https://mine.example", "https://policy.example", false, "https://policy.example"},
      {"https://mine.example", "https://policy.example", true, "https://mine.example"},
  };
  for (const Case& c : cases) {
    FakePolicy pol;
    pol.login_url = c.policy;
    if (c.policy_fails) pol.err = base::NewError("policy broken");
    Prefs p;
    p.ControlURL = c.url;
    EXPECT_EQ(p.ControlURLOrDefault(pol), c.want) << c.url;
    EXPECT_EQ(p.View().ControlURLOrDefault(pol), c.want) << c.url;
  }
}

TEST(PrefsTest, ExitNodeRoutesAndExpressions) {
  Prefs p;
  p.AdvertiseRoutes = std::vector<Prefix>{P("10.0.0.0/8"), P("0.0.0.0/0"), P("::/0")};
  EXPECT_TRUE(p.AdvertisesExitNode());
  p.SetAdvertiseExitNode(false);
  EXPECT_EQ(*p.AdvertiseRoutes, std::vector<Prefix>{P("10.0.0.0/8")});
  EXPECT_FALSE(p.AdvertisesExitNode());
  // Called twice to show that a repeat adds no duplicates: the two default routes are appended
  // once, after the route already there.
  p.SetAdvertiseExitNode(true);
  p.SetAdvertiseExitNode(true);
  EXPECT_EQ(*p.AdvertiseRoutes, (std::vector<Prefix>{P("10.0.0.0/8"), P("0.0.0.0/0"), P("::/0")}));
  p.AdvertiseRoutes = std::vector<Prefix>{P("1.0.0.0/0"), P("10.0.0.0/8")};
  p.SetAdvertiseExitNode(false);
  EXPECT_EQ(*p.AdvertiseRoutes, std::vector<Prefix>{P("10.0.0.0/8")});

  // Only a lower-case "auto:" followed by some text is accepted, and the result is what follows
  // the prefix. A bare prefix, a missing one or one in capitals gives nullopt.
  EXPECT_EQ(ParseAutoExitNodeString("auto:any"), kAnyExitNode);
  EXPECT_EQ(ParseAutoExitNodeString("auto:"), std::nullopt);
  EXPECT_EQ(ParseAutoExitNodeString("any"), std::nullopt);
  EXPECT_EQ(ParseAutoExitNodeString("AUTO:any"), std::nullopt);
}

TEST(PrefsTest, ShouldSSHBeRunning) {
  Prefs p;
  EXPECT_FALSE(p.ShouldSSHBeRunning());
  p.RunSSH = true;
  EXPECT_TRUE(p.ShouldSSHBeRunning());
  // The administrator's switch wins over the preference.
  envknob::Setenv("LK_DISABLE_SSH_SERVER", "true");
  EXPECT_FALSE(p.ShouldSSHBeRunning());
  EXPECT_FALSE(p.View().ShouldSSHBeRunning());
  // Clearing the knob takes effect on the same record at once, and leaves the switch off for the
  // tests that follow.
  envknob::Setenv("LK_DISABLE_SSH_SERVER", "");
  EXPECT_TRUE(p.ShouldSSHBeRunning());
}

// Gives each test temporary files holding chosen bytes and deletes them afterwards, also when an
// assertion has failed.
class LoadPrefsTest : public ::testing::Test {
 protected:
  std::string Write(std::string_view content) {
    ::testing::TmpName tmpl("vavprefsXXXXXX");
    // mkstemp replaces the X characters in place, so tmpl holds the real path only from here on.
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
    paths_.push_back(tmpl);
    return tmpl;
  }
  void TearDown() override {
    for (const auto& p : paths_) unlink(p.c_str());
  }
  std::vector<std::string> paths_;
};

TEST_F(LoadPrefsTest, LegacyFile) {
  auto p = LoadPrefsWindows(Write("{}"));
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE((*p)->Equals(*NewPrefs()));
  EXPECT_EQ((*p)->ToBytes(), NewPrefs()->ToBytes());

  // An escaped NUL in the hostname makes the loader report the file as missing, rather than return
  // a record or a decode error.
  p = LoadPrefsWindows(Write(R"({"Hostname":"a\u0000b"})"));
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(base::Is(p.error(), ErrNotExist));
  EXPECT_EQ(p.error().String(), "file does not exist");
  EXPECT_EQ(base::ErrnoOf(p.error()), ENOENT);  // the same test as for a missing file, below

  // A number where a boolean belongs fails in decoding, and the error names the file.
  std::string bad = Write("{\"WantRunning\":3}");
  p = LoadPrefsWindows(bad);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().String().starts_with("LoadPrefs(\"" + bad + "\") decode: "))
      << p.error().String();

  // The open error is wrapped in a message of its own, yet the errno can still be read from it.
  p = LoadPrefsWindows("/nonexistent/dir/prefs.conf");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().String().starts_with("LoadPrefs open: ")) << p.error().String();
  EXPECT_EQ(base::ErrnoOf(p.error()), ENOENT);
}

}  // namespace
}  // namespace vav
