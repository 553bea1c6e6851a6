// The per-profile features' fuzz harness: an extension over a state directory of the fuzzer's
// own, whose one profile's stored value each input may set before the store is reopened.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/encoding.h"
#include "feature/profilestore/profilestore.h"
#include "testing/fuzzdir.h"
#include "vav/profiles.h"

namespace feature::profilestore::fuzz {

template <class Ext>
class Harness final : public ipnext::SafeBackend {
 public:
  Harness(const char* stem, std::string key) : stem_(stem), key_(std::move(key)) {
    auto p = std::make_shared<vav::LoginProfile>();
    p->ID = vav::ProfileID("fz01");
    profile_ = vav::LoginProfileView(std::shared_ptr<const vav::LoginProfile>(std::move(p)));
    ext_.emplace([](std::string_view, std::span<const types::logger::Arg>) {}, *this);
  }
  base::Clock& Clock() override { return base::RealClock(); }
  lkd::System* Sys() override { return nullptr; }
  std::string LarkspireVarRoot() override { return testing::fuzz::TempDir(stem_); }

  // Stores value (nullopt: an empty store) as the store file holds it, and reopens the store.
  Ext& Reopen(std::optional<std::string_view> value) {
    const std::string path = ProfileStorePath(LarkspireVarRoot(), profile_.ID(), key_);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::trunc);
    if (value) {
      f << "{\"" << key_ << "\":\"" << base::Base64::Std.Encode(*value) << "\"}";
    } else {
      f << "{}";
    }
    f.close();
    ext_->onChangeProfile(profile_, {}, false);
    return *ext_;
  }

 private:
  const char* stem_;
  std::string key_;
  vav::LoginProfileView profile_;
  std::optional<Ext> ext_;
};

}  // namespace feature::profilestore::fuzz
