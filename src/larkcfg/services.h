// Virtual-IP services (names, hosted services, server descriptions) and the JSON answers of
// control-to-node requests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/json.h"
#include "base/netip/netip.h"
#include "base/reflect.h"
#include "larkcfg/capmap.h"
#include "larkcfg/filter.h"
#include "larkcfg/map.h"

namespace larkcfg {

// A service name: "svc:" and a DNS label.
class ServiceName {
 public:
  ServiceName() = default;
  explicit ServiceName(std::string s) : s_(std::move(s)) {}

  // Checks the "svc:" prefix and the label after it; all errors are visible errors.
  base::Error Validate() const;
  // The name itself.
  const std::string& String() const { return s_; }
  // The text the name wraps (its order in sets).
  const std::string& value() const { return s_; }
  // The name without a leading "svc:".
  std::string_view WithoutPrefix() const;

  bool IsZero() const { return s_.empty(); }
  std::string MarshalText() const { return s_; }
  base::Error UnmarshalText(std::string_view text) {
    s_.assign(text);
    return nullptr;
  }
  friend bool operator==(const ServiceName&, const ServiceName&) = default;
  friend auto operator<=>(const ServiceName&, const ServiceName&) = default;

 private:
  std::string s_;
};

// text as a service name when it validates, else the empty name.
ServiceName AsServiceName(std::string_view text);

// One service this node hosts, as it reports it.
struct VIPService {
  ServiceName Name;
  std::optional<std::vector<ProtoPortRange>> Ports;
  bool Active = false;  // advertised, not only configured

  LK_RECORD(VIPService, LK_FIELD(Name), LK_FIELD(Ports), LK_FIELD(Active));
};

// A kind of service action.
using ServiceActionType = std::string;
// The name of a further parameter of a service action.
using ServiceActionAttribute = std::string;

// Something a user can do with a service.
struct ServiceAction {
  ServiceActionType Type;
  uint16_t Port = 0;
  std::string DisplayName;
  std::optional<std::map<ServiceActionAttribute, RawMessage>> Attributes;

  LK_RECORD(ServiceAction, LK_FIELD(Type), LK_FIELD(Port), LK_FIELD(DisplayName, ",omitzero"),
            LK_FIELD(Attributes, ",omitzero"));
};

// A service as the server describes it in a "services/..." node capability.
struct ServiceDetails {
  ServiceName Name;
  std::string DisplayName;
  std::vector<base::netip::Addr> Addrs;
  std::vector<ProtoPortRange> Ports;
  std::optional<std::vector<ServiceAction>> Actions;

  LK_RECORD(ServiceDetails, LK_FIELD(Name), LK_FIELD(DisplayName, ",omitzero"),
            LK_FIELD(Addrs, ",omitempty"), LK_FIELD(Ports, ",omitempty"),
            LK_FIELD(Actions, ",omitzero"));
};

// The service addresses this node hosts: the value of the "service-host" capability.
using ServiceIPMappings = std::map<ServiceName, std::optional<std::vector<base::netip::Addr>>>;

// The answer to a query for the node's hosted services.
struct C2NVIPServicesResponse {
  std::vector<std::optional<VIPService>> VIPServices;
  std::string ServicesHash;  // equal to Hostinfo's ServicesHash

  LK_RECORD(C2NVIPServicesResponse, LK_FIELD(VIPServices, ",omitempty"), LK_FIELD(ServicesHash));
};

// The optional body of a debug request for the network map.
struct C2NDebugNetmapRequest {
  std::optional<MapResponse> Candidate;
  std::optional<std::vector<std::string>> OmitFields;

  LK_RECORD(C2NDebugNetmapRequest, LK_FIELD(Candidate, "candidate,omitzero"),
            LK_FIELD(OmitFields, "omitFields,omitzero"));
};

struct C2NDebugNetmapResponse {
  RawMessage Current;
  RawMessage Candidate;

  LK_RECORD(C2NDebugNetmapResponse, LK_FIELD(Current, "current"),
            LK_FIELD(Candidate, "candidate,omitzero"));
};

struct C2NPostureIdentityResponse {
  std::vector<std::string> SerialNumbers;
  std::vector<std::string> IfaceHardwareAddrs;
  bool PostureDisabled = false;

  LK_RECORD(C2NPostureIdentityResponse, LK_FIELD(SerialNumbers, ",omitempty"),
            LK_FIELD(IfaceHardwareAddrs, ",omitempty"), LK_FIELD(PostureDisabled, ",omitempty"));
};

// The state of this node's certificate for one domain.
struct C2NTLSCertInfo {
  bool Valid = false;
  std::string Error;  // "no certificate", "invalid PEM", "invalid certificate: %v", ...
  bool Missing = false;
  bool Expired = false;
  std::string NotBefore;  // RFC 3339, UTC
  std::string NotAfter;

  LK_RECORD(C2NTLSCertInfo, LK_FIELD(Valid, ",omitempty"), LK_FIELD(Error, ",omitempty"),
            LK_FIELD(Missing, ",omitempty"), LK_FIELD(Expired, ",omitempty"),
            LK_FIELD(NotBefore, ",omitempty"), LK_FIELD(NotAfter, ",omitempty"));
};

// The routes an app connector learned per domain.
struct C2NAppConnectorDomainRoutesResponse {
  std::optional<std::map<std::string, std::optional<std::vector<base::netip::Addr>>>> Domains;

  LK_RECORD(C2NAppConnectorDomainRoutesResponse, LK_FIELD(Domains));
};

}  // namespace larkcfg

template <>
struct std::hash<larkcfg::ServiceName> {
  size_t operator()(const larkcfg::ServiceName& n) const noexcept {
    return std::hash<std::string>()(n.String());
  }
};
