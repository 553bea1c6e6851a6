/*
 * Turns lower-level registry, token and account calls into plain values and errors for the rest of
 * the program. The registry routines open the product key afresh on each call, so nothing but the
 * log function is kept between calls. A missing key or value stays distinguishable from other
 * failures, because callers treat absence as normal. The SID, process and session routines are
 * independent of the registry ones, except that the pseudo-user lookup reads a profile path from
 * the system's own key.
 */
#include "util/winutil/winutil.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include "base/format.h"
#include "winapi/errors.h"
#include "winapi/process.h"
#include "winapi/registry.h"
#include "winapi/sysinfo.h"
#include "winapi/token.h"

namespace util::winutil {
namespace {

std::mutex logMu;  // guards logf
// The reference is valid for the life of the process, but it may be read or assigned only while
// logMu is held.
types::logger::Logf& LogfRef() {
  // Allocated once and never freed, so a log call during static destruction still finds it.
  static auto* l =
      new types::logger::Logf([](std::string_view f, std::span<const types::logger::Arg> a) {
        std::string line = types::logger::FormatLine(f, a);
        // Adds a newline only when the text lacks one; an empty line becomes a bare newline.
        if (line.empty() || line.back() != '\n') line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
      });
  return *l;
}

template <class... A>
void Log(std::string_view format, const A&... args) {
  types::logger::Logf l;
  {
    // The function is copied under the lock and called after its release, so a slow sink does not
    // block other threads, and one that logs again does not deadlock on this non-recursive mutex.
    std::lock_guard lk(logMu);
    l = LogfRef();
  }
  l(format, args...);
}

bool NotFound(const base::Error& e) { return base::Is(e, winapi::ErrFileNotFound); }

base::Result<winapi::Key> OpenBase(uint32_t access) {
  auto k = winapi::Key::Open(winapi::HKEY::kLocalMachine, kRegBase, access);
  if (!k && !NotFound(k.error())) {
    Log("winutil: opening registry key %s: %v", kRegBase, k.error());
  }
  return k;
}

}  // namespace

// A Log call that copied the former function before the swap may still run it after this returns,
// so whatever that function captures must outlive such calls.
types::logger::Logf SetLogfForTest(types::logger::Logf logf) {
  std::lock_guard lk(logMu);
  auto old = LogfRef();
  LogfRef() = std::move(logf);
  return old;
}

base::Result<std::string> GetRegString(std::string_view name) {
  auto k = OpenBase(winapi::KEY_READ);
  if (!k) return base::Unexpected(k.error());
  auto v = k->GetStringValue(name);
  if (!v && !NotFound(v.error())) Log("winutil: reading string value %s: %v", name, v.error());
  return v;
}

base::Result<uint64_t> GetRegInteger(std::string_view name) {
  auto k = OpenBase(winapi::KEY_READ);
  if (!k) return base::Unexpected(k.error());
  auto v = k->GetIntegerValue(name);
  if (!v && !NotFound(v.error())) Log("winutil: reading integer value %s: %v", name, v.error());
  return v;
}

base::Result<std::vector<std::string>> GetRegStrings(std::string_view name) {
  auto k = OpenBase(winapi::KEY_READ);
  if (!k) return base::Unexpected(k.error());
  auto v = k->GetStringsValue(name);
  if (!v && !NotFound(v.error())) Log("winutil: reading string value %s: %v", name, v.error());
  return v;
}

base::Error SetRegStrings(std::string_view name, const std::vector<std::string>& values) {
  auto k = winapi::Key::Create(winapi::HKEY::kLocalMachine, kRegBase, winapi::KEY_SET_VALUE);
  if (!k) {
    Log("winutil: creating registry key %s: %v", kRegBase, k.error());
    return k.error();
  }
  return k->SetStringsValue(name, values);
}

base::Error DeleteRegValue(std::string_view name) {
  auto k = OpenBase(winapi::KEY_SET_VALUE);
  // Nothing to delete counts as done, whether the whole key is absent (here) or just the value
  // (below).
  if (!k) return NotFound(k.error()) ? nullptr : k.error();
  base::Error err = k->DeleteValue(name);
  if (err && NotFound(err)) return nullptr;
  return err;
}

base::Result<std::string> GUIPathFromReg() {
  auto p = GetRegString("GUIPath");
  if (!p) return p;
  // The empty test comes first because the next one reads the first character.
  if (p->empty() || (*p)[0] != '/') {
    return base::Unexpected(base::NewError("registry value formatted incorrectly"));
  }
  struct stat st;
  if (stat(p->c_str(), &st) != 0) {
    // Carrying errno over as a Windows error lets callers test for ErrFileNotFound here as they do
    // for a missing value.
    return base::Unexpected(winapi::MakeErrno(winapi::FromLinuxErrno(errno)));
  }
  return p;
}

base::Result<UserSIDs> GetCurrentUserSIDs() {
  winapi::Token t = winapi::Token::Process();
  return UserSIDs{t.User(), t.PrimaryGroup()};
}

bool IsSIDValidPrincipal(std::string_view text) {
  auto sid = winapi::SID::Parse(text);
  if (!sid) return false;
  auto acct = winapi::LookupAccountSid(*sid);
  if (!acct) return false;
  // A SID can parse and resolve and still be refused: uses outside this list, such as deleted or
  // unknown accounts, give false.
  switch (acct->use) {
    case winapi::SidNameUse::kUser:
    case winapi::SidNameUse::kGroup:
    case winapi::SidNameUse::kDomain:
    case winapi::SidNameUse::kAlias:
    case winapi::SidNameUse::kWellKnownGroup:
    case winapi::SidNameUse::kComputer:
      return true;
    default:
      return false;
  }
}

base::Result<winapi::User> LookupPseudoUser(std::string_view text) {
  auto sid = winapi::SID::Parse(text);
  if (!sid) return base::Unexpected(sid.error());
  // The authority is a six-byte big-endian number, so the 5 of S-1-5-18 sits in the last byte.
  if (sid->IdentifierAuthority() != std::array<uint8_t, 6>{0, 0, 0, 0, 0, 5}) {
    return base::Unexpected(base::Errorf("SID %q does not use \"NT AUTHORITY\"", text));
  }
  // S-1-5-32-544 carries 32 and 544 and stops here; passing also makes index 0 below valid.
  if (sid->SubAuthorities().size() != 1) {
    return base::Unexpected(base::Errorf("SID %q should have only one subauthority", text));
  }
  uint32_t rid = sid->SubAuthorities()[0];
  if (rid < 17 || rid > 20) {
    return base::Unexpected(base::Errorf("SID %q does not represent a known pseudo-user", text));
  }
  auto acct = winapi::LookupAccountSid(*sid);
  if (!acct) return base::Unexpected(acct.error());
  winapi::User u;
  u.Uid = std::string(text);
  u.Gid = std::string(text);
  u.Username = base::Sprintf("%s\\%s", acct->domain, acct->name);
  u.Name = acct->name;
  // Best effort: the stored, unexpanded profile path.
  auto k = winapi::Key::Open(
      winapi::HKEY::kLocalMachine,
      "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + std::string(text),
      winapi::KEY_QUERY_VALUE);
  // If the key or value cannot be read, HomeDir is left unset and the user is still returned.
  if (k) {
    if (auto p = k->GetStringValue("ProfileImagePath")) u.HomeDir = *p;
  }
  return u;
}

base::Result<std::string> ProcessImageName(pid_t pid) {
  auto p = winapi::ProcessImageName(pid);
  if (!p) return p;
  if (p->size() >= 260)
    return base::Unexpected(winapi::MakeErrno(winapi::ERROR_INSUFFICIENT_BUFFER));
  return p;
}

uint32_t WTSGetActiveConsoleSessionId() { return winapi::WTSGetActiveConsoleSessionId(); }

bool IsDomainJoined() {
  auto j = winapi::NetGetJoinInformation();
  // A failed query reads as not joined.
  return j && j->status == winapi::NetSetupDomainName;
}

}  // namespace util::winutil
