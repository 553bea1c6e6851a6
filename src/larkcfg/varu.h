// The relay map: VARU regions with their relay servers, and the region number type.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/json.h"
#include "base/netip/netip.h"
#include "base/reflect.h"

namespace larkcfg {

// A relay region number. Valid numbers lie in [1, 2^53-1]; 0 means no region. A JSON number on
// the wire and decimal text as a map key.
class VARURegionID {
 public:
  constexpr VARURegionID() = default;
  constexpr VARURegionID(int64_t v) : v_(v) {}  // NOLINT: a region ID is its number
  constexpr int64_t value() const { return v_; }
  constexpr operator int64_t() const { return v_; }  // NOLINT

  // Whether the number lies in the valid range.
  bool IsValid() const { return v_ >= 1 && v_ <= kMaxValid; }
  bool IsZero() const { return v_ == 0; }
  // Decimal text.
  std::string String() const { return std::to_string(v_); }

  void MarshalJSON(base::json::Writer& w) const { w.Int(v_); }
  // Reads a JSON number; null leaves the value as it was. On failure the value is unchanged.
  base::Error UnmarshalJSON(std::string_view raw);
  std::string MarshalText() const { return String(); }
  // Reads decimal text (a map key). On failure the value is unchanged.
  base::Error UnmarshalText(std::string_view text);

  static constexpr int64_t kMaxValid = (int64_t(1) << 53) - 1;

 private:
  int64_t v_ = 0;
};

// Reads a signed decimal region number; a number outside the valid range fails with
// "invalid region ID: %s".
base::Result<VARURegionID> ParseVARURegionID(std::string_view text);

// The address that stands for the VARU relay where an address is needed.
inline constexpr std::string_view kVARUMagicIP = "127.3.3.40";
// kVARUMagicIP parsed once.
const base::netip::Addr& VARUMagicIPAddr();

// Parameters for choosing the home region.
struct VARUHomeParams {
  // Per region, a factor applied to its measured latency; factors <= 0 are ignored.
  std::optional<std::map<VARURegionID, double>> RegionScore;

  LK_RECORD(VARUHomeParams, LK_FIELD(RegionScore, ",omitempty"));
};

// One relay server.
struct VARUNode {
  std::string Name;      // unique name
  VARURegionID RegionID;  // the region it belongs to
  std::string HostName;  // DNS name, for dialing and TLS
  // "sha256-raw:" and the hex SHA-256 of the certificate, or the certificate's name.
  std::string CertName;
  // IPv4 address; empty: resolve HostName; not an IPv4 address ("none"): no IPv4.
  std::string IPv4;
  std::string IPv6;  // as IPv4, for IPv6
  int STUNPort = 0;  // 0 means 3478; negative: no STUN
  bool STUNOnly = false;
  int VARUPort = 0;  // 0 means 443 (TLS) or 3340 (plain HTTP)
  bool InsecureForTests = false;
  std::string STUNTestIP;
  bool CanPort80 = false;

  // Whether this is a test server: STUNTestIP set or IPv4 "127.0.0.1".
  bool IsTestNode() const { return !STUNTestIP.empty() || IPv4 == "127.0.0.1"; }

  LK_RECORD(VARUNode, LK_FIELD(Name), LK_FIELD(RegionID), LK_FIELD(HostName),
            LK_FIELD(CertName, ",omitempty"), LK_FIELD(IPv4, ",omitempty"),
            LK_FIELD(IPv6, ",omitempty"), LK_FIELD(STUNPort, ",omitempty"),
            LK_FIELD(STUNOnly, ",omitempty"), LK_FIELD(VARUPort, ",omitempty"),
            LK_FIELD(InsecureForTests, ",omitempty"), LK_FIELD(STUNTestIP, ",omitempty"),
            LK_FIELD(CanPort80, ",omitempty"));
};

// One relay region.
struct VARURegion {
  VARURegionID RegionID;   // equal to its key in VARUMap::Regions
  std::string RegionCode;  // short code, shown in status and logs
  std::string RegionName;  // long name
  double Latitude = 0;
  double Longitude = 0;
  bool Avoid = false;            // never chosen as home
  bool NoMeasureNoHome = false;  // not measured, never home; only to reach peers homed there
  // The relay servers in order of preference; null elements stay null.
  std::optional<std::vector<std::optional<VARUNode>>> Nodes;

  LK_RECORD(VARURegion, LK_FIELD(RegionID), LK_FIELD(RegionCode), LK_FIELD(RegionName),
            LK_FIELD(Latitude, ",omitempty"), LK_FIELD(Longitude, ",omitempty"),
            LK_FIELD(Avoid, ",omitempty"), LK_FIELD(NoMeasureNoHome, ",omitempty"),
            LK_FIELD(Nodes));
};

// The relay map.
struct VARUMap {
  std::optional<VARUHomeParams> HomeParams;
  // The regions by number; a null value in a received map deletes that region.
  std::optional<std::map<VARURegionID, std::optional<VARURegion>>> Regions;
  // The map is complete: no built-in regions are added.
  bool OmitDefaultRegions = false;

  // The keys of Regions, ascending; empty when Regions is absent.
  std::vector<VARURegionID> RegionIDs() const;

  LK_RECORD(VARUMap, LK_FIELD(HomeParams, ",omitempty"), LK_FIELD(Regions),
            LK_FIELD(OmitDefaultRegions, "omitDefaultRegions,omitempty"));
};

}  // namespace larkcfg

template <>
struct std::hash<larkcfg::VARURegionID> {
  size_t operator()(larkcfg::VARURegionID id) const { return std::hash<int64_t>()(id.value()); }
};
