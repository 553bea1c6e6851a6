#include "base/buildinfo.h"

#include <cstddef>

extern "C" {
// Defined in each executable's generated build record; weak so libraries link without one.
extern const char lk_build_record[] __attribute__((weak));
extern const std::size_t lk_build_record_size __attribute__((weak));
}

namespace base {

std::string BuildRecord::Setting(std::string_view key) const {
  for (const auto& [k, v] : Settings) {
    if (k == key) return v;
  }
  return "";
}

std::optional<BuildRecord> ParseBuildRecord(std::string_view text) {
  BuildRecord rec;
  bool any = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view kind = line.substr(0, tab);
    std::string_view rest = line.substr(tab + 1);
    if (kind == "path") {
      rec.Path = std::string(rest);
      any = true;
    } else if (kind == "mod") {
      rec.MainModule = std::string(rest.substr(0, rest.find('\t')));
      any = true;
    } else if (kind == "build") {
      size_t eq = rest.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;  // a setting needs a key
      rec.Settings.emplace_back(std::string(rest.substr(0, eq)), std::string(rest.substr(eq + 1)));
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return rec;
}

std::string_view EmbeddedBuildRecordText() {
  if (&lk_build_record_size == nullptr || lk_build_record == nullptr) return {};
  std::string_view all(lk_build_record, lk_build_record_size);
  if (all.size() < kBuildRecordStart.size() + kBuildRecordEnd.size()) return {};
  return all.substr(kBuildRecordStart.size(),
                    all.size() - kBuildRecordStart.size() - kBuildRecordEnd.size());
}

const std::optional<BuildRecord>& ReadBuildRecord() {
  static const std::optional<BuildRecord> rec = ParseBuildRecord(EmbeddedBuildRecordText());
  return rec;
}

}  // namespace base
