#include "larkcfg/varu.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"

namespace larkcfg {

namespace {

bool ParseInt64(std::string_view s, int64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

base::Error VARURegionID::UnmarshalJSON(std::string_view raw) {
  if (raw == "null") return nullptr;
  int64_t v = 0;
  if (!ParseInt64(raw, v)) {
    // Let the JSON layer word the error the way it words every other type mismatch.
    if (base::Error err = base::json::Unmarshal(raw, v)) return err;
  }
  v_ = v;
  return nullptr;
}

base::Error VARURegionID::UnmarshalText(std::string_view text) {
  int64_t v = 0;
  if (!ParseInt64(text, v)) return base::Errorf("invalid region ID text %q", text);
  v_ = v;
  return nullptr;
}

base::Result<VARURegionID> ParseVARURegionID(std::string_view text) {
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    return base::Unexpected(
        base::Errorf("strconv.ParseInt: parsing %q: value out of range", text));
  }
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty() ||
      text.front() == '+') {
    return base::Unexpected(base::Errorf("strconv.ParseInt: parsing %q: invalid syntax", text));
  }
  VARURegionID id(v);
  if (!id.IsValid()) return base::Unexpected(base::Errorf("invalid region ID: %s", text));
  return id;
}

const base::netip::Addr& VARUMagicIPAddr() {
  static const base::netip::Addr addr = base::netip::MustParseAddr(kVARUMagicIP);
  return addr;
}

std::vector<VARURegionID> VARUMap::RegionIDs() const {
  std::vector<VARURegionID> ids;
  if (!Regions) return ids;
  ids.reserve(Regions->size());
  for (const auto& [id, region] : *Regions) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace larkcfg
