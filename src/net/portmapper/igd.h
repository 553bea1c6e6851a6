// A small UPnP Internet Gateway Device client: root device descriptions, the WAN connection
// services on them, and SOAP actions with their faults. Every call runs under the caller's
// context and through the HTTP client it is given, so the port mapper's bound dialer, time
// limits and request logger apply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace base::http {
class Client;
}

namespace net::portmapper::igd {

// The largest description or SOAP answer read; longer bodies fail.
inline constexpr size_t kMaxBodyBytes = 256 << 10;

struct ServiceInfo {
  std::string ServiceType;
  std::string ServiceId;
  std::string ControlURL;  // as the description has it
};

struct Device {
  std::string DeviceType;
  std::string FriendlyName;
  std::string Manufacturer;
  std::vector<ServiceInfo> Services;
  std::vector<Device> Devices;
};

// A decoded root device description.
struct RootDevice {
  Device Root;
  std::string URLBase;  // the description's URLBase, empty when none
  // Calls f for every service of every device, depth first in document order.
  template <class F>
  void VisitServices(F&& f) const {
    visit(Root, f);
  }

 private:
  template <class F>
  static void visit(const Device& d, F& f) {
    for (const auto& s : d.Services) f(d, s);
    for (const auto& c : d.Devices) visit(c, f);
  }
};

// Decodes a description body.
base::Result<RootDevice> ParseRootDevice(std::string_view xml);
// Fetches and decodes the description at url through hc.
base::Result<RootDevice> FetchRootDevice(const base::Context& ctx, base::http::Client& hc,
                                         const std::string& url);
// Resolves a control URL of a description fetched from loc (URLBase first when present).
std::string ResolveURL(const std::string& loc, const std::string& urlBase,
                       const std::string& ref);

// A SOAP fault: the fault string and the raw XML inside its detail element.
class SOAPError : public base::ErrorBase {
 public:
  SOAPError(std::string faultString, std::string detail)
      : faultString_(std::move(faultString)), detail_(std::move(detail)) {}
  std::string Message() const override;
  const std::string& Detail() const { return detail_; }

 private:
  std::string faultString_;
  std::string detail_;
};

using Args = std::vector<std::pair<std::string, std::string>>;

// Decodes a SOAP answer body: the output arguments of the response element, or a SOAPError.
base::Result<Args> ParseSOAPResponse(std::string_view xml);
// The errorCode of a fault detail whose one element is named UPnPError; none otherwise.
std::optional<int> UPnPErrorCode(std::string_view detailXML);
// The code of err when it is a SOAP fault carrying a UPnP error.
std::optional<int> getUPnPErrorCode(const base::Error& err);

// Performs action of serviceType at controlURL; returns the output arguments named in out, in
// that order (a missing one is an error).
base::Result<std::vector<std::string>> PerformAction(const base::Context& ctx,
                                                     base::http::Client& hc,
                                                     const std::string& controlURL,
                                                     const std::string& serviceType,
                                                     const std::string& action, const Args& in,
                                                     const std::vector<std::string>& out);

// The WAN connection service kinds, in the order they are collected from a device.
enum class Kind { WANIPConnection2, WANIPConnection1, WANPPPConnection1, legacyWANPPPConnection1, legacyWANIPConnection1 };
inline constexpr Kind kKinds[] = {Kind::WANIPConnection2, Kind::WANIPConnection1,
                                  Kind::WANPPPConnection1, Kind::legacyWANPPPConnection1,
                                  Kind::legacyWANIPConnection1};
std::string_view KindName(Kind k);
std::string_view KindServiceType(Kind k);
bool KindIsLegacy(Kind k);

struct StatusInfo {
  std::string ConnectionStatus;
  std::string LastConnectionError;
  uint32_t Uptime = 0;
};

// One WAN connection service instance that the mapper can drive.
class Service {
 public:
  Service(Kind kind, std::string controlURL, std::shared_ptr<base::http::Client> hc)
      : kind_(kind), controlURL_(std::move(controlURL)), hc_(std::move(hc)) {}
  virtual ~Service() = default;

  Kind kind() const { return kind_; }
  const std::string& ControlURL() const { return controlURL_; }

  virtual base::Error AddPortMappingCtx(const base::Context& ctx, const std::string& remoteHost,
                                        uint16_t externalPort, const std::string& protocol,
                                        uint16_t internalPort, const std::string& internalClient,
                                        bool enabled, const std::string& description,
                                        uint32_t leaseSec);
  // WANIPConnection2 only: the port the gateway reserved.
  virtual base::Result<uint16_t> AddAnyPortMappingCtx(
      const base::Context& ctx, const std::string& remoteHost, uint16_t externalPort,
      const std::string& protocol, uint16_t internalPort, const std::string& internalClient,
      bool enabled, const std::string& description, uint32_t leaseSec);
  virtual base::Error DeletePortMappingCtx(const base::Context& ctx, const std::string& remoteHost,
                                           uint16_t externalPort, const std::string& protocol);
  virtual base::Result<std::string> GetExternalIPAddressCtx(const base::Context& ctx);
  virtual base::Result<StatusInfo> GetStatusInfoCtx(const base::Context& ctx);

 private:
  base::Result<std::vector<std::string>> call(const base::Context& ctx, const std::string& action,
                                              const Args& in, const std::vector<std::string>& out);
  Kind kind_;
  std::string controlURL_;
  std::shared_ptr<base::http::Client> hc_;
};

// The instances of kind on dev, in document order, bound to their control URLs; SOAP goes
// through hc.
std::vector<std::shared_ptr<Service>> ServicesOfKind(const RootDevice& dev, const std::string& loc,
                                                     Kind kind,
                                                     std::shared_ptr<base::http::Client> hc);

}  // namespace net::portmapper::igd
