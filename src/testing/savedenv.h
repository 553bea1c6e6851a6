// Environment variables a test sets, put back as they were (set or unset) when it ends.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing {

class SavedEnv {
 public:
  SavedEnv() = default;
  ~SavedEnv() { Restore(); }
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;

  // Sets k to v, keeping what k held before.
  void Set(const std::string& k, const std::string& v) {
    save(k);
    setenv(k.c_str(), v.c_str(), 1);
  }
  // Unsets k, keeping what k held before.
  void Unset(const std::string& k) {
    save(k);
    unsetenv(k.c_str());
  }
  // Puts back every variable Set changed, the latest change first.
  void Restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
    saved_.clear();
  }

 private:
  void save(const std::string& k) {
    const char* old = std::getenv(k.c_str());
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testing
