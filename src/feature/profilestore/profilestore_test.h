// The per-profile routes' fixture: a real backend served to curl on one socket per kind of
// caller, with a state directory of its own and logged-in profiles to switch between.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "larkcfg/ids.h"
#include "testing/nettest/nettest.h"
#include "testing/tmpdir.h"
#include "types/key/node.h"
#include "types/persist/persist.h"
#include "vav/ipnlocal/extension_host.h"
#include "vav/ipnlocal/profile_manager.h"
#include "vav/localapi/localapi_test.h"
#include "vav/prefs.h"

// Gives an Options-built backend the extensions registered under names, as the daemon's backend
// has them: built, told of profile changes and initialised. (This binary defines the backend's
// surface test peer for that alone.)
namespace ipnlocal {
struct SurfaceTestPeer {
  static void InstallExtensions(LocalBackend& b, const std::vector<std::string>& names) {
    std::vector<const ipnext::Definition*> defs;
    for (const ipnext::Definition* d : ipnext::Extensions()) {
      for (const std::string& n : names) {
        if (d->Name() == n) defs.push_back(d);
      }
    }
    ASSERT_FALSE(b.initExtensionHost(defs));
    {
      std::lock_guard lk(b.mu_);
      b.pm_->SetExtensionHost(b.extHost_.get());
    }
    b.extHost_->Init();
  }
};
}  // namespace ipnlocal

namespace feature::profilestore::testutil {

using localapi::testutil::Answer;
using localapi::testutil::Caller;

class ProfileRouteFixture : public localapi::testutil::LocalAPIFixture {
 protected:
  void SetUp() override {
    LocalAPIFixture::SetUp();
    if (IsSkipped()) return;
    testing::TmpName tmpl("profilestore-XXXXXX");
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    varRoot_ = tmpl.str();
    ipnlocal::SurfaceTestPeer::InstallExtensions(*b_, {"favorites", "serviceclientprefs"});
  }
  void TearDown() override {
    LocalAPIFixture::TearDown();
    if (!varRoot_.empty()) std::filesystem::remove_all(varRoot_);
  }
  // Gives the backend its state directory (profiles opened from now on are file-backed).
  void UseVarRoot() { b_->SetVarRoot(varRoot_); }
  // Switches to a new profile logged in as user; returns its ID.
  vav::ProfileID Login(int64_t user) {
    // The restart after the switch finds no coordination dialer here; the switch is done.
    (void)b_->NewProfile();
    auto p = vav::NewPrefs();
    p->LoggedOut = false;
    auto persist = std::make_shared<types::persist::Persist>();
    persist->PrivateNodeKey = types::key::NewNode();
    persist->UserProfile.ID = larkcfg::UserID(user);
    persist->UserProfile.LoginName = "user" + std::to_string(user) + "@example.com";
    persist->NodeID = larkcfg::StableNodeID("n" + std::to_string(user));
    p->Persist = persist;
    b_->SetPrefs(p->View());
    return b_->CurrentProfile().ID();
  }
  // Switches to the stored profile pid (its restart fails as in Login).
  void Switch(const vav::ProfileID& pid) {
    (void)b_->SwitchProfile(pid);
    ASSERT_EQ(b_->CurrentProfile().ID(), pid);
  }
  // POSTs body as user to route.
  Answer Post(const std::string& route, const std::string& body, Caller c = Caller::User) {
    const std::string file = varRoot_ + "/body";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    return Curl(c, "-X POST --data-binary @" + file, "/localapi/v0/" + route);
  }
  Answer Get(const std::string& route, Caller c = Caller::User) {
    return Curl(c, "", "/localapi/v0/" + route);
  }
  // The stored value of key for profile pid as jq and base64 read it from the store file.
  std::string StoredValue(const vav::ProfileID& pid, const std::string& key) {
    std::string file = ProfileStorePath(varRoot_, pid, key);
    auto [rc, out] =
        testing::nettest::Shell("jq -j --arg k " + key + " '.[$k]' " + file + " | base64 -d");
    EXPECT_EQ(rc, 0) << out;
    return out;
  }

  std::string varRoot_;
};

}  // namespace feature::profilestore::testutil
