/*
 * Checks descriptor setting and reading on real files and directories inside a temporary directory
 * that the fixture makes for each test. A test sets a descriptor by name, then looks at the result
 * from two sides: the descriptor read back, and what Linux reports through the mode bits, the
 * owner or getfacl. Reading back equal entries shows that the record was used; a chmod in between
 * forces the derived form. The refusal cases share one file, whose unchanged mode at the end shows
 * that a refused call left it alone.
 */
#include "winapi/namedsecurity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/tmpdir.h"
#include "winapi/errors.h"
#include "winapi/token.h"

namespace winapi {
namespace {

class NamedSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::TmpName tmpl("namedsd.XXXXXX");
    // mkdtemp replaces the X's in its argument, so dir_ can be taken from tmpl only after this
    // call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A group that exists everywhere stands for the administrators group.
    ::setenv("LK_WINAPI_ADMIN_GROUP", "daemon", 1);
  }
  // The environment belongs to the whole process, so the variable is removed here to keep it from
  // reaching later tests.
  void TearDown() override {
    ::unsetenv("LK_WINAPI_ADMIN_GROUP");
    std::filesystem::remove_all(dir_);
  }

  // Uses lstat, so a link would report its own mode and not its target's. The mask 07777 keeps
  // setuid, setgid and sticky, so a stray special bit fails the comparisons too. If lstat fails
  // the result is 0, from the zeroed struct.
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::string dir_;
};

// The output of a command, or nullopt when it cannot run.
std::optional<std::string> RunCommand(const std::string& cmd) {
  // popen goes through the shell and pclose's status is dropped: a command that is not installed
  // gives an empty string, and nullopt means that popen itself failed. Callers have to check for
  // both.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  if (!p) return std::nullopt;
  std::string out;
  std::array<char, 512> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p.get())) out.append(buf.data(), n);
  return out;
}

const uint32_t kStateDirInfo = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;

TEST_F(NamedSecurityTest, ProtectedDirectoryForUserAndAdministrators) {
  std::string d = dir_ + "/state";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  Token self = Token::Process();
  SID user = self.User(), group = self.PrimaryGroup();
  // With both flags the entries also go into the directory's default ACL, checked below through
  // getfacl, and print as OICI in the SDDL.
  const uint8_t inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  std::vector<Ace> dacl = {
      {ACCESS_ALLOWED_ACE_TYPE, inherit, GENERIC_ALL, user},
      {ACCESS_ALLOWED_ACE_TYPE, inherit, GENERIC_ALL, WellKnownSID(kBuiltinAdministratorsSID)},
  };
  ASSERT_FALSE(SetNamedSecurityInfo(d, SE_FILE_OBJECT, kStateDirInfo, &user, &group, &dacl));

  auto sd = GetNamedSecurityInfo(d, SE_FILE_OBJECT, kStateDirInfo);
  ASSERT_TRUE(sd) << sd.error().String();
  EXPECT_EQ(sd->owner, user);
  EXPECT_EQ(sd->group, group);
  EXPECT_EQ(sd->control, SE_DACL_PRESENT | SE_DACL_PROTECTED);
  EXPECT_EQ(sd->dacl, dacl);
  // Run as root, the process's user and group are expected to print as the alias SY; otherwise
  // their SIDs appear in full.
  std::string u = self.Uid() == 0 ? "SY" : user.String();
  std::string g = self.Uid() == 0 ? "SY" : group.String();
  EXPECT_EQ(sd->SDDL(), "O:" + u + "G:" + g + "D:P(A;OICI;GA;;;" + u + ")(A;OICI;GA;;;BA)");

  // The owner has everything, others nothing; the administrators group comes in through the ACL
  // (the group class of the mode shows the ACL mask).
  EXPECT_EQ(Mode(d) & 0707, 0700u);
  // -c leaves out the comment header and -p keeps the leading slash of absolute names.
  auto out = RunCommand("getfacl -cp " + d + " 2>/dev/null");
  ASSERT_TRUE(out && !out->empty()) << "getfacl failed (setup.sh installs the acl package)";
  {
    // The leading newline ties the match to the start of a line, so a "default:" entry cannot
    // satisfy it. The trailing one rejects a line with an "#effective" note, which getfacl adds
    // when the mask cuts an entry down.
    EXPECT_NE(out->find("\ngroup:daemon:rwx\n"), std::string::npos) << *out;
    EXPECT_NE(out->find("\ngroup::---\n"), std::string::npos) << *out;
    EXPECT_NE(out->find("\nother::---\n"), std::string::npos) << *out;
    EXPECT_NE(out->find("default:group:daemon:rwx"), std::string::npos) << *out;
    EXPECT_NE(out->find("default:other::---"), std::string::npos) << *out;
  }

  // Parts of the descriptor come back as asked.
  auto owner_only = GetNamedSecurityInfo(d, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION);
  ASSERT_TRUE(owner_only);
  EXPECT_EQ(owner_only->owner, user);
  EXPECT_FALSE(owner_only->group);
  EXPECT_FALSE(owner_only->DaclPresent());

  // A change by other means makes the record stale: the descriptor is derived from the mode.
  ASSERT_EQ(::chmod(d.c_str(), 0750), 0);
  auto derived = GetNamedSecurityInfo(d, SE_FILE_OBJECT, kStateDirInfo);
  ASSERT_TRUE(derived);
  // The protected bit was part of the record alone; a descriptor derived from the mode does not
  // carry it, even when the caller's info asks for it.
  EXPECT_EQ(derived->control, SE_DACL_PRESENT);
  ASSERT_TRUE(derived->dacl);
  // Mode 0750 by class: 7 gives the owner full access, 5 gives the group read and execute, and 0
  // gives the others no entry, hence two.
  ASSERT_EQ(derived->dacl->size(), 2u);
  EXPECT_EQ((*derived->dacl)[0].mask, uint32_t(FILE_ALL_ACCESS));
  EXPECT_EQ((*derived->dacl)[1].mask, uint32_t(FILE_GENERIC_READ | FILE_GENERIC_EXECUTE));
}

TEST_F(NamedSecurityTest, FileModesFromEntries) {
  std::string f = dir_ + "/file";
  // If creat fails it returns -1, close(-1) fails as well, and this one assertion catches both.
  ASSERT_EQ(::close(::creat(f.c_str(), 0600)), 0);
  SID user = Token::Process().User();
  std::vector<Ace> dacl = {
      {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE, user},
      {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_READ, WellKnownSID(kEveryoneSID)},
  };
  ASSERT_FALSE(
      SetNamedSecurityInfo(f, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl));
  // The user's entry gives 6 and Everyone's read gives 4 to all three classes: 6|4, 4 and 4 make
  // 0644.
  EXPECT_EQ(Mode(f), 0644u);
  auto sd = GetNamedSecurityInfo(f, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(sd);
  // GENERIC_READ comes back as it was set, not turned into file rights, which needs the record:
  // the mode could not tell the two apart.
  EXPECT_EQ(sd->dacl, dacl);
  EXPECT_EQ(sd->control, SE_DACL_PRESENT);

  // A null DACL grants everyone everything.
  ASSERT_FALSE(SetNamedSecurityInfo(f, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    nullptr));
  EXPECT_EQ(Mode(f), 0777u);
  sd = GetNamedSecurityInfo(f, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(sd);
  // A null DACL counts as present but has no list. That differs from a DACL that was not asked
  // for, where DaclPresent() is false.
  EXPECT_TRUE(sd->DaclPresent());
  EXPECT_FALSE(sd->dacl);
}

TEST_F(NamedSecurityTest, OwnerAndGroupChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  std::string f = dir_ + "/owned";
  ASSERT_EQ(::close(::creat(f.c_str(), 0600)), 0);
  SID nobody = UserSID(65534), nogroup = GroupSID(65534);
  ASSERT_FALSE(SetNamedSecurityInfo(f, SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                                    &nobody, &nogroup, nullptr));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the DACL was not asked for: the mode stays

  SID admins = WellKnownSID(kBuiltinAdministratorsSID);
  ASSERT_FALSE(SetNamedSecurityInfo(f, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &admins, nullptr,
                                    nullptr));
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  auto sd = GetNamedSecurityInfo(f, SE_FILE_OBJECT, kStateDirInfo);
  ASSERT_TRUE(sd);
  // Administrators and LocalSystem both map to uid 0, so the uid alone could not tell which of
  // them was set.
  EXPECT_EQ(sd->owner, admins);
  // The second call selected only the owner, so the group from the first call has to survive it.
  EXPECT_EQ(sd->group, nogroup);
}

TEST_F(NamedSecurityTest, Refusals) {
  std::string f = dir_ + "/f";
  ASSERT_EQ(::close(::creat(f.c_str(), 0600)), 0);
  std::vector<Ace> deny = {{ACCESS_DENIED_ACE_TYPE, 0, GENERIC_ALL, WellKnownSID(kEveryoneSID)}};
  SID users = WellKnownSID(kBuiltinUsersSID);
  // The pointers are borrowed: the SIDs and entry lists they refer to must outlive the table.
  struct Case {
    std::string name;
    uint32_t info;
    const SID* owner;
    const SID* group;
    const std::vector<Ace>* dacl;
    uint32_t code;
  };
  std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(f.c_str(), link.c_str()), 0);
  // A selected owner must come with a SID, while a null dacl is a valid request for mode 0777. The
  // last two cases therefore fail because of their names, and following the link would have
  // changed f from 0600 to 0777.
  const Case cases[] = {
      {f, DACL_SECURITY_INFORMATION, nullptr, nullptr, &deny, ERROR_NOT_SUPPORTED},
      {f, SACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, ERROR_NOT_SUPPORTED},
      {f, OWNER_SECURITY_INFORMATION, &users, nullptr, nullptr, ERROR_INVALID_OWNER},
      {f, GROUP_SECURITY_INFORMATION, nullptr, &users, nullptr, ERROR_INVALID_PRIMARY_GROUP},
      {f, OWNER_SECURITY_INFORMATION, nullptr, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {dir_ + "/missing", DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
       ERROR_FILE_NOT_FOUND},
      {link, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    base::Error err =
        SetNamedSecurityInfo(c.name, SE_FILE_OBJECT, c.info, c.owner, c.group, c.dacl);
    EXPECT_EQ(ErrnoOf(err), c.code) << c.name << " " << c.info << ": " << err.String();
  }
  EXPECT_EQ(Mode(f), 0600u);  // nothing was applied
  auto missing = GetNamedSecurityInfo(dir_ + "/missing", SE_FILE_OBJECT, kStateDirInfo);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrFileNotFound));
}

}  // namespace
}  // namespace winapi
