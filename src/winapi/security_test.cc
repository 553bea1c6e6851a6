/*
 * Checks the security layer against fixed expected values: SIDs in text and binary form, the
 * mapping between Unix ids and SIDs, account lookups, tokens, and security descriptors with their
 * access checks. The tests build on one another's subjects: the access-check cases use SIDs
 * derived from uids and the group rules that the token tests pin down. Several expectations rest
 * on the host, which must have a user nobody with uid 65534 and a group nogroup with gid 65534.
 * Environment variables, impersonation and the installed impersonator are process state, so a test
 * that changes one puts it back before it ends.
 */
#include "winapi/security.h"

#include <cstdlib>
#include <random>

#include "base/format.h"
#include "gtest/gtest.h"
#include "winapi/errors.h"
#include "winapi/sid.h"
#include "winapi/token.h"

namespace winapi {
namespace {

TEST(SIDTest, TextAndBinaryForms) {
  struct Case {
    std::string text;
    std::vector<uint8_t> binary;
  };
  // The binary form is a revision byte, a count of sub-authorities, a six-byte big-endian
  // authority, then each sub-authority as a little-endian 32-bit word. So 544 (0x220) is stored as
  // 0x20, 2, 0, 0, while the authority 5 sits in the last of its six bytes.
  const Case cases[] = {
      {"S-1-5-18", {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
      {"S-1-5-32-544", {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0}},
      {"S-1-1-0", {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"S-1-0x123456789ABC-4294967295",
       {1, 1, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xff, 0xff, 0xff, 0xff}},
      {"S-1-5", {1, 0, 0, 0, 0, 0, 0, 5}},
  };
  for (const auto& c : cases) {
    auto sid = SID::Parse(c.text);
    ASSERT_TRUE(sid) << c.text;
    EXPECT_EQ(sid->String(), c.text);
    EXPECT_EQ(sid->Binary(), c.binary) << c.text;
    auto back = SID::FromBinary(c.binary);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, *sid);
  }
  // An authority that needs more than 32 bits prints as twelve hex digits, whichever way it was
  // written: decimal 4294967296 comes back as 0x000100000000.
  EXPECT_EQ(SID::Parse("S-1-4294967296-1")->String(), "S-1-0x000100000000-1");
  EXPECT_EQ(SID::Parse("S-1-5-18")->IdentifierAuthority(),
            (std::array<uint8_t, 6>{0, 0, 0, 0, 0, 5}));
  // The range cases sit just past a limit: 4294967296 is one more than a 32-bit sub-authority
  // holds, 0x1000000000000 needs 49 bits where the authority has 48, and the longest text has 16
  // sub-authorities where 15 is the maximum.
  for (const char* bad :
       {"", "S", "S-1", "S-2-5-18", "S-1-5-x", "S-1-5-4294967296", "S-1-5-18-", "S-1--5",
        "S-1-0x1000000000000-1", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "X-1-5-18"}) {
    auto sid = SID::Parse(bad);
    ASSERT_FALSE(sid) << bad;
    EXPECT_EQ(ErrnoOf(sid.error()), ERROR_INVALID_SID) << bad;
  }
  // In order: no bytes, a lone revision byte, revision 2, a count of 2 with only one sub-authority
  // present, one trailing byte, and a count of 16. The length has to match the count exactly.
  const std::vector<uint8_t> bad_bin[] = {{},
                                          {1},
                                          {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0},
                                          {1, 2, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0},
                                          {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0, 0},
                                          {1, 16, 0, 0, 0, 0, 0, 5}};
  for (const auto& b : bad_bin) EXPECT_FALSE(SID::FromBinary(b));
}

// Root maps to the LocalSystem SID, and other uids to the machine SID with the uid appended.
TEST(SIDTest, UnixIdentities) {
  SID machine = MachineSID();
  ASSERT_EQ(machine.SubAuthorities().size(), 4u);
  EXPECT_EQ(machine.SubAuthorities()[0], 21u);
  EXPECT_EQ(MachineSID(), machine);  // stable
  EXPECT_EQ(UserSID(0).String(), "S-1-5-18");
  EXPECT_EQ(UserSID(1000).String(), machine.String() + "-1000");
  EXPECT_NE(UserSID(1000), UserSID(1001));
  // Going through text shows that the uid survives formatting and parsing. 4294967294 is the
  // largest usable uid, as the next value is (uid_t)-1, which system calls treat as no uid.
  for (uid_t uid : {0u, 1u, 1000u, 65534u, 4294967294u}) {
    EXPECT_EQ(UIDFromSID(*SID::Parse(UserSID(uid).String())), uid);
  }
  // Root has one SID only, S-1-5-18, so the machine SID followed by 0 must not turn into uid 0.
  EXPECT_EQ(UIDFromSID(*SID::Parse(machine.String() + "-0")), std::nullopt);
  EXPECT_EQ(UIDFromSID(*SID::Parse("S-1-5-21-1-2-3-1000")), std::nullopt);  // another machine
  EXPECT_EQ(GroupSID(27).String(), "S-1-22-2-27");
  EXPECT_EQ(GIDFromSID(GroupSID(27)), 27u);
}

TEST(SIDTest, AccountLookups) {
  struct Case {
    std::string_view sid, name, domain;
    SidNameUse use;
  };
  const Case cases[] = {
      {"S-1-5-18", "SYSTEM", "NT AUTHORITY", SidNameUse::kWellKnownGroup},
      {"S-1-5-19", "LOCAL SERVICE", "NT AUTHORITY", SidNameUse::kWellKnownGroup},
      {"S-1-5-20", "NETWORK SERVICE", "NT AUTHORITY", SidNameUse::kWellKnownGroup},
      {"S-1-5-32-544", "Administrators", "BUILTIN", SidNameUse::kAlias},
      {"S-1-1-0", "Everyone", "", SidNameUse::kWellKnownGroup},
  };
  for (const auto& c : cases) {
    auto a = LookupAccountSid(WellKnownSID(c.sid));
    ASSERT_TRUE(a) << c.sid;
    EXPECT_EQ(a->name, c.name);
    EXPECT_EQ(a->domain, c.domain);
    EXPECT_EQ(a->use, c.use);
    // Everyone has an empty domain and is looked up by its bare name. A leading backslash would
    // make it a different string.
    std::string qualified =
        c.domain.empty() ? std::string(c.name) : std::string(c.domain) + "\\" + std::string(c.name);
    auto back = LookupAccountName(qualified);
    ASSERT_TRUE(back) << qualified;
    EXPECT_EQ(back->first.String(), c.sid);
  }
  auto nobody = LookupAccountSid(UserSID(65534));
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->name, "nobody");
  EXPECT_EQ(nobody->domain, ComputerName());
  EXPECT_EQ(nobody->use, SidNameUse::kUser);
  EXPECT_EQ(LookupAccountName(ComputerName() + "\\nobody")->first, UserSID(65534));
  // An unqualified name in lower case still finds the account listed as SYSTEM.
  EXPECT_EQ(LookupAccountName("system")->first.String(), "S-1-5-18");
  EXPECT_EQ(ErrnoOf(LookupAccountSid(*SID::Parse("S-1-5-21-1-2-3-4")).error()), ERROR_NONE_MAPPED);
  EXPECT_EQ(ErrnoOf(LookupAccountName("no-such-user-here").error()), ERROR_NONE_MAPPED);

  auto user = LookupUserBySID(UserSID(65534).String());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Uid, UserSID(65534).String());
  // The group SID carries no machine part, unlike the user SID above it.
  EXPECT_EQ(user->Gid, "S-1-22-2-65534");
  EXPECT_EQ(user->Username, ComputerName() + "\\nobody");
  EXPECT_EQ(user->HomeDir, "/nonexistent");
  EXPECT_EQ(LookupUserByName("nobody")->Uid, user->Uid);
  EXPECT_FALSE(LookupUserBySID("S-1-5-18"));  // a service account, not a user
  EXPECT_FALSE(LookupUserBySID("not a sid"));
}

TEST(TokenTest, GroupsAndElevation) {
  // Uid 0 counts as an administrator without any group, yet this does not make it a member of
  // BUILTIN Users. The descriptor tests depend on that: a DACL has to name LocalSystem separately.
  Token system(0, 0, {});
  EXPECT_EQ(system.User().String(), "S-1-5-18");
  EXPECT_TRUE(system.IsElevated());
  EXPECT_TRUE(system.IsMember(WellKnownSID(kBuiltinAdministratorsSID)));
  EXPECT_FALSE(system.IsMember(WellKnownSID(kBuiltinUsersSID)));

  Token user(5000, 100, {100, 65534});
  EXPECT_EQ(user.PrimaryGroup(), GroupSID(100));
  EXPECT_TRUE(user.IsMember(WellKnownSID(kBuiltinUsersSID)));
  EXPECT_TRUE(user.IsMember(GroupSID(65534)));
  // The same token changes its answer as the variable changes, so the administrators' group is
  // looked up at each check and not fixed when the token is built.
  setenv("LK_WINAPI_ADMIN_GROUP", "no-such-group", 1);
  EXPECT_FALSE(user.IsElevated());
  EXPECT_FALSE(user.IsMember(WellKnownSID(kBuiltinAdministratorsSID)));
  setenv("LK_WINAPI_ADMIN_GROUP", "nogroup", 1);  // gid 65534
  EXPECT_TRUE(user.IsElevated());
  EXPECT_TRUE(user.IsMember(WellKnownSID(kBuiltinAdministratorsSID)));
  // Later tests expect ordinary users not to be elevated, so the variable must not outlive this
  // one.
  unsetenv("LK_WINAPI_ADMIN_GROUP");

  EXPECT_EQ(Token::Current(), Token::Process());
  // Switching to another uid needs root, so other runs skip this part. The calls return an error
  // object, so ASSERT_FALSE here means success.
  if (geteuid() == 0) {
    ASSERT_FALSE(ImpersonateLoggedOnUser(user));
    EXPECT_EQ(Token::Current().Uid(), 5000u);
    // Without the revert, whatever runs next on this thread would still act as uid 5000.
    ASSERT_FALSE(RevertToSelf());
    EXPECT_EQ(Token::Current(), Token::Process());
  }
}

// A fake impersonator stands in for the thread-local one.
TEST(TokenTest, ImpersonationSeam) {
  // Refuses uid 1 and accepts others, so one fake covers both outcomes.
  struct Fake : Impersonator {
    base::Error Impersonate(const Token& t) override {
      calls++;
      return t.Uid() == 1 ? MakeErrno(ERROR_ACCESS_DENIED) : nullptr;
    }
    base::Error Revert() override { return nullptr; }
    const Token* ThreadToken() override { return nullptr; }
    int calls = 0;
  } fake;
  // The fake lives on this stack frame. The previous impersonator has to be reinstalled before the
  // test returns, or the global pointer would dangle.
  Impersonator* prev = SetImpersonatorForTest(&fake);
  EXPECT_TRUE(base::Is(ImpersonateLoggedOnUser(Token(1, 1, {})), ErrAccessDenied));
  EXPECT_FALSE(ImpersonateLoggedOnUser(Token(2, 2, {})));
  EXPECT_EQ(fake.calls, 2);
  SetImpersonatorForTest(prev);
}

constexpr uint32_t kRW = GENERIC_READ | GENERIC_WRITE;

TEST(SecurityDescriptorTest, PipePoliciesAdmitAndRefuse) {
  Token system(0, 0, {});
  Token alice(5001, 5001, {});
  Token bob(5002, 5002, {});
  // Alice and Bob get in through BU (Users), and the system token only through its own SY entry,
  // since it is not a member of Users.
  auto all_users = SecurityDescriptor::FromSDDL("D:P(A;;GWGR;;;BU)(A;;GWGR;;;SY)");
  ASSERT_TRUE(all_users) << all_users.error().String();
  EXPECT_EQ(all_users->control, SE_DACL_PRESENT | SE_DACL_PROTECTED);
  EXPECT_FALSE(all_users->owner);
  std::string sid = alice.User().String();
  auto only_alice = SecurityDescriptor::FromSDDL(base::Sprintf("O:%sD:P(A;;GWGR;;;%s)", sid, sid));
  ASSERT_TRUE(only_alice) << only_alice.error().String();
  EXPECT_EQ(only_alice->owner, alice.User());

  struct Case {
    const SecurityDescriptor* sd;
    const Token* token;
    bool admitted;
  };
  const Case cases[] = {
      {&*all_users, &system, true},
      {&*all_users, &alice, true},
      {&*all_users, &bob, true},
      {&*only_alice, &alice, true},
      {&*only_alice, &bob, false},
      {&*only_alice, &system, false},  // not named in the DACL: LocalSystem is refused too
  };
  for (const auto& c : cases) {
    // The mapping turns generic bits into file rights before the check, which is why the granted
    // mask is compared with FILE_GENERIC_* and not with kRW.
    auto granted = AccessCheck(*c.sd, *c.token, kRW, kFileGenericMapping);
    EXPECT_EQ(granted.has_value(), c.admitted) << c.sd->SDDL() << " uid " << c.token->Uid();
    if (granted) {
      EXPECT_EQ(*granted, FILE_GENERIC_READ | FILE_GENERIC_WRITE);
    } else {
      EXPECT_TRUE(base::Is(granted.error(), ErrAccessDenied));
    }
  }
}

TEST(SecurityDescriptorTest, AccessCheckRules) {
  Token alice(5001, 5001, {});
  std::string me = alice.User().String();
  struct Case {
    std::string sddl;
    uint32_t desired;
    bool granted;
  };
  // Entries are taken in order, and a right is settled by the first entry that mentions it. In the
  // first pair, 0x2 is part of generic write (0x120116) but not of generic read (0x120089), so the
  // same DACL refuses one and grants the other.
  const Case cases[] = {
      {"D:(D;;0x2;;;WD)(A;;GA;;;WD)", GENERIC_READ, true},
      {"D:(D;;0x2;;;WD)(A;;GA;;;WD)", GENERIC_WRITE, false},
      // Denying generic write also denies SYNCHRONIZE and READ_CONTROL, which reading needs.
      {"D:(D;;GW;;;WD)(A;;GA;;;WD)", GENERIC_READ, false},
      {"D:(A;;GR;;;WD)(D;;GR;;;WD)", GENERIC_READ, true},  // the first entry decides
      {"D:(A;;GR;;;AU)(A;;GW;;;" + me + ")", kRW, true},   // rights add up across entries
      {"D:(A;;GR;;;BA)", GENERIC_READ, false},             // not elevated
      {"D:(A;IO;GR;;;WD)", GENERIC_READ, false},           // inherit-only entries do not apply
      {"D:NO_ACCESS_CONTROL", kRW, true},
      {"", kRW, true},                                     // no DACL
      {"D:", kRW, false},                                  // an empty DACL
      {"O:" + me + "D:", READ_CONTROL | WRITE_DAC, true},  // the owner's implicit rights
      {"O:" + me + "D:(A;;GR;;;OW)", WRITE_DAC, false},    // ... unless OWNER RIGHTS is named
      {"O:" + me + "D:(A;;GR;;;OW)", GENERIC_READ, true},
      {"D:(A;;0x120089;;;WD)", GENERIC_READ, true},
      {"D:(A;;FR;;;WD)", MAXIMUM_ALLOWED, true},
  };
  for (const auto& c : cases) {
    auto sd = SecurityDescriptor::FromSDDL(c.sddl);
    ASSERT_TRUE(sd) << c.sddl << ": " << sd.error().String();
    EXPECT_EQ(AccessCheck(*sd, alice, c.desired, kFileGenericMapping).has_value(), c.granted)
        << c.sddl;
  }
  // Read and write share the bits 0x120000. The allow entry comes first and settles them, so the
  // later deny removes nothing from the read mask.
  auto max = AccessCheck(*SecurityDescriptor::FromSDDL("D:(A;;FR;;;WD)(D;;FW;;;WD)"), alice,
                         MAXIMUM_ALLOWED, kFileGenericMapping);
  EXPECT_EQ(*max, uint32_t{FILE_GENERIC_READ});
}

TEST(SecurityDescriptorTest, SDDLSyntaxAndBinaryForm) {
  // Among these are an unknown trustee, type and right, an entry with five fields where six are
  // needed, a missing bracket, a repeated owner, a nested entry, and entries after
  // NO_ACCESS_CONTROL.
  for (const char* bad :
       {"D:(A;;GR;;;XX)", "D:(A;;GR;;WD)", "D:(X;;GR;;;WD)", "D:(A;;ZZ;;;WD)", "D:(A;;GR;;;WD",
        "Q:SY", "O:SYO:SY", "D:(A;;GR;abc;;WD)", "S:(AU;;;;;WD)", "D:Z(A;;GR;;;WD)",
        "D:(A;XX;GR;;;WD)", "O:", "D:((A;;GR;;;WD))", "D:NO_ACCESS_CONTROL(A;;GR;;;WD)"}) {
    EXPECT_FALSE(SecurityDescriptor::FromSDDL(bad)) << bad;
  }
  // These are already in the form that SDDL() prints, because the output is compared character by
  // character. "D:" must keep its meaning of an empty DACL, which refuses access, as opposed to
  // none at all.
  const char* good[] = {
      "D:P(A;;GRGW;;;BU)(A;;GRGW;;;SY)",
      "O:S-1-5-21-1-2-3-1000G:BAD:PAI(A;OICI;FA;;;S-1-5-21-1-2-3-1000)(D;;0x1f;;;WD)",
      "O:SYD:NO_ACCESS_CONTROL",
      "D:",
  };
  for (const char* text : good) {
    auto sd = SecurityDescriptor::FromSDDL(text);
    ASSERT_TRUE(sd) << text;
    EXPECT_EQ(sd->SDDL(), text);
    auto bin = sd->SelfRelative();
    auto back = SecurityDescriptor::FromSelfRelative(bin);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, *sd) << text;
    // Every truncation, and random corruption, is an error or a descriptor, never a crash.
    for (size_t n = 0; n < bin.size(); n++) {
      auto cut = SecurityDescriptor::FromSelfRelative(std::span(bin).first(n));
      if (cut) {
        EXPECT_LE(cut->SelfRelative().size(), bin.size());
      }
    }
    // The fixed seed makes a failing run repeatable. Each round overwrites one byte of a fresh
    // copy, so damage does not pile up.
    std::mt19937 rng(42);
    for (int i = 0; i < 2000; i++) {
      auto m = bin;
      m[rng() % m.size()] = static_cast<uint8_t>(rng());
      (void)SecurityDescriptor::FromSelfRelative(m);
    }
  }
}

}  // namespace
}  // namespace winapi
