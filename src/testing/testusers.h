// Accounts that tests make are named <prefix><pid of the test binary>[letters]. A binary that is
// killed leaves its accounts behind; a test that makes accounts calls SweepTestUsers(prefix)
// first, which removes those of its prefix whose binary no longer runs.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace testing {

// The pid in name when it is <prefix><digits>[a-z]*, else 0.
inline pid_t TestUserPID(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  size_t digits = 0;
  while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) digits++;
  if (digits == 0 || digits > 9) return 0;
  for (char c : name.substr(digits)) {
    if (c < 'a' || c > 'z') return 0;
  }
  return static_cast<pid_t>(std::stol(std::string(name.substr(0, digits))));
}

// Removes the accounts of prefix left by test binaries that no longer run (as root; elsewhere
// nothing) and returns how many it removed.
inline int SweepTestUsers(std::string_view prefix) {
  if (geteuid() != 0) return 0;
  std::vector<std::string> left;
  setpwent();
  while (passwd* pw = getpwent()) {
    const pid_t pid = TestUserPID(pw->pw_name, prefix);
    if (pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH) {
      left.push_back(pw->pw_name);
    }
  }
  endpwent();
  int removed = 0;
  for (const auto& name : left) {
    // The name is the prefix, digits and letters: nothing the shell reads otherwise.
    if (std::system(("userdel " + name + " >/dev/null 2>&1").c_str()) == 0) removed++;
  }
  return removed;
}

}  // namespace testing
