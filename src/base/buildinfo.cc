/*
 * Reads the build record that the linker may have placed in the program and turns its text into
 * fields. ReadBuildRecord drives the path: EmbeddedBuildRecordText cuts the markers off the linked
 * bytes, ParseBuildRecord splits what is left into lines, and the result is kept for the life of
 * the process. A program linked without a record yields an empty result at each step rather than
 * an error.
 */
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
    // With no newline left, nl is npos and nl + 1 would wrap to 0, so the same text would be
    // parsed forever.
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
      // Only the first '=' splits, so "-ldflags=-X a=b" gives the key "-ldflags" and the value "-X
      // a=b".
      size_t eq = rest.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;  // a setting needs a key
      rec.Settings.emplace_back(std::string(rest.substr(0, eq)), std::string(rest.substr(eq + 1)));
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return rec;
}

namespace {
// The markers XOR 0x5a, so their plain bytes appear only in the generated record.
constexpr unsigned char kStartMasked[16] = {0x6a, 0x2d, 0xf5, 0x56, 0xc8, 0x2e, 0x52, 0x58,
                                            0x1b, 0xbb, 0x9b, 0x5d, 0xbc, 0x8c, 0x42, 0xbc};
constexpr unsigned char kEndMasked[16] = {0xa3, 0x68, 0x19, 0x6b, 0xdc, 0x42, 0x7a, 0x28,
                                          0x5a, 0xd8, 0x18, 0x4a, 0x1b, 0x4c, 0x82, 0xa8};

std::string Unmask(const unsigned char (&m)[16]) {
  std::string s(16, '\0');
  for (size_t i = 0; i < 16; i++) s[i] = char(m[i] ^ 0x5a);
  return s;
}
}  // namespace

std::string_view BuildRecordStartMarker() {
  static const std::string m = Unmask(kStartMasked);
  return m;
}

std::string_view BuildRecordEndMarker() {
  static const std::string m = Unmask(kEndMasked);
  return m;
}

std::string_view EmbeddedBuildRecordText() {
  // An undefined weak symbol has a null address, so both addresses are tested before the size is
  // read.
  if (&lk_build_record_size == nullptr || lk_build_record == nullptr) return {};
  std::string_view all(lk_build_record, lk_build_record_size);
  // Below 32 bytes the unsigned subtraction that follows would wrap.
  if (all.size() < BuildRecordStartMarker().size() + BuildRecordEndMarker().size()) return {};
  return all.substr(BuildRecordStartMarker().size(),
                    all.size() - BuildRecordStartMarker().size() - BuildRecordEndMarker().size());
}

const std::optional<BuildRecord>& ReadBuildRecord() {
  static const std::optional<BuildRecord> rec = ParseBuildRecord(EmbeddedBuildRecordText());
  return rec;
}

}  // namespace base
