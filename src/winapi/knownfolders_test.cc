#include "winapi/knownfolders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace winapi {
namespace {

// Sets or unsets a variable for the life of the object, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(KnownFolders, MapBelowRoot) {
  ScopedEnv root("LK_WINAPI_ROOT", "/r");
  ScopedEnv pd("ProgramData", std::nullopt);
  EXPECT_EQ(Root(), "/r");
  EXPECT_EQ(KnownFolder("ProgramData"), "/r/ProgramData");
  EXPECT_EQ(KnownFolder("SystemRoot"), "/r/Windows");
  std::string local = KnownFolder("LocalAppData");
  EXPECT_TRUE(local.starts_with("/r/Users/")) << local;
  EXPECT_TRUE(local.ends_with("/AppData/Local")) << local;
  EXPECT_GT(local.size(), std::string("/r/Users//AppData/Local").size()) << "empty user name";
  EXPECT_EQ(KnownFolder("Windows"), "");
  EXPECT_EQ(KnownFolder("programdata"), "");
}

TEST(KnownFolders, ProgramDataVariableWins) {
  ScopedEnv root("LK_WINAPI_ROOT", "/r");
  ScopedEnv pd("ProgramData", "/elsewhere/pd");
  EXPECT_EQ(KnownFolder("ProgramData"), "/elsewhere/pd");
  EXPECT_EQ(KnownFolder("SystemRoot"), "/r/Windows");
}

TEST(KnownFolders, DefaultRootByUser) {
  ScopedEnv root("LK_WINAPI_ROOT", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", "/xdg");
  ScopedEnv home("HOME", "/home/someone");
  if (geteuid() == 0) {
    EXPECT_EQ(Root(), "/var/lib/ostrel");
  } else {
    EXPECT_EQ(Root(), "/xdg/ostrel");
    ScopedEnv noxdg("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(Root(), "/home/someone/.local/share/ostrel");
  }
}

}  // namespace
}  // namespace winapi
