// A port-mapping gateway for tests: NAT-PMP (RFC 6886), PCP (RFC 6887: ANNOUNCE and MAP) and a
// UPnP Internet Gateway Device (v1 or v2: SSDP answers, the root device description and SOAP
// control of WANIPConnection / WANPPPConnection), all over one mapping table. Each mapping is
// installed as an nftables DNAT rule in a table of the gateway's own (removed again at Close), so
// a datagram sent to the WAN address and the mapping's external port reaches the internal
// client. Lifetimes are honoured: an expired mapping loses its rule.
//
// Fault switches for client tests: which protocols are served, a result code every NAT-PMP or
// PCP request is refused with, a UPnP error every added mapping is refused with, SOAP actions
// that are accepted and never answered, and a restart that forgets every mapping and starts the
// epoch anew.
//
// The protocol handlers (HandlePxp, HandleSSDP, HandleSOAP, Description) are pure functions of
// the request and the table, so tests drive them without sockets or root.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace testing::portmapgw {

struct Options {
  bool ServePMP = true;
  bool ServePCP = true;
  bool ServeUPnP = true;
  // The LAN address: NAT-PMP, PCP, SSDP and HTTP listen here. Required for Start.
  std::string LanAddr;
  // The WAN address: what the DNAT rules match as destination. Required for Start.
  std::string WanAddr;
  // The external address reported to clients; empty: WanAddr.
  std::string ExternalIP;
  // The HTTP port of the device description and SOAP control (0: any free port).
  int HTTPPort = 0;
  // The Internet Gateway Device version, 1 or 2 (WANIPConnection:1 or :2).
  int IGDVersion = 2;
  // The WAN connection services on the device: "ip" (WANIPConnection) and "ppp"
  // (WANPPPConnection:1), in that order of the list.
  std::vector<std::string> Services{"ip"};
  // What GetStatusInfo reports as NewConnectionStatus.
  std::string ConnectionStatus = "Connected";
  // The epoch (seconds) at start and after Restart; it counts up by the second from there.
  uint32_t Epoch = 0;
  // Caps every granted lifetime and lease, in seconds (0: no cap).
  uint32_t MaxLifetime = 0;
  // Non-zero: every NAT-PMP request answers this result code.
  int PMPResult = 0;
  // Non-zero: every PCP ANNOUNCE and MAP answers this result code.
  int PCPResult = 0;
  // Non-zero: AddPortMapping and AddAnyPortMapping fault with this UPnP error code; 725
  // (OnlyPermanentLeasesSupported) only for a lease other than 0.
  int UPnPError = 0;
  // SOAP actions that are read and never answered ("*": every action).
  std::set<std::string> Stall;
  // The nftables table (family ip) that holds the DNAT rules.
  std::string Table = "testportmapgw";
  // Whether Start installs DNAT rules (needs root and the gateway's network namespace).
  bool DNAT = true;
  // Receives one line per event (mapping made, renewed, deleted, expired, refused).
  std::function<void(std::string_view)> Log;
};

// One entry of the mapping table.
struct Mapping {
  std::string Source;    // "pmp", "pcp" or "upnp": who made it
  std::string Protocol;  // "UDP" or "TCP"
  uint16_t ExternalPort = 0;
  std::string InternalClient;  // dotted IPv4
  uint16_t InternalPort = 0;
  std::string RemoteHost;
  std::string Description;
  bool Enabled = true;
  // The lease as granted, in seconds (0: permanent), and when it ends.
  uint32_t Lease = 0;
  std::optional<std::chrono::steady_clock::time_point> Expires;
  std::optional<std::array<uint8_t, 12>> Nonce;  // PCP mappings
};

// A SOAP answer: HTTP status and body (an action response or a fault), or none for a stalled
// action.
struct SOAPAnswer {
  int Status = 200;
  std::string Body;
  bool Stall = false;
};

class Gateway {
 public:
  explicit Gateway(Options opts);
  ~Gateway();  // Close()
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Installs the nftables table (when DNAT) and starts serving the chosen protocols.
  base::Error Start();
  // Stops serving, releases stalled SOAP requests and removes the nftables table; idempotent.
  void Close();
  // The root device description's URL once started.
  std::string DescriptionURL() const;
  // A copy of the mapping table in creation order.
  std::vector<Mapping> Mappings() const;
  // A gateway restart: every mapping (and its rule) goes and the epoch starts again at epoch.
  void Restart(uint32_t epoch);
  // The current epoch in seconds.
  uint32_t Epoch() const;

  // Answers one NAT-PMP or PCP datagram from src (dotted IPv4); empty: no answer.
  std::vector<uint8_t> HandlePxp(std::span<const uint8_t> req, const std::string& src);
  // Answers one SSDP datagram (an M-SEARCH) with zero or more datagrams.
  std::vector<std::string> HandleSSDP(std::string_view req) const;
  // Answers one SOAP request to the control URL path with its SOAPAction field and body.
  SOAPAnswer HandleSOAP(std::string_view path, std::string_view soapAction, std::string_view body);
  // The root device description for the given base URL ("http://ip:port").
  std::string Description(std::string_view base) const;

 private:
  struct Servers;
  using Clock = std::chrono::steady_clock;

  std::vector<uint8_t> handlePMP(std::span<const uint8_t> req, const std::string& src);
  std::vector<uint8_t> handlePCP(std::span<const uint8_t> req, const std::string& src);
  SOAPAnswer soapAction(std::string_view serviceType, std::string_view action,
                        std::string_view body);
  SOAPAnswer addPortMapping(std::string_view serviceType, std::string_view action,
                            std::string_view body);
  // Index of the mapping with that protocol and external port, or -1; mu_ held.
  int findExternalLocked(std::string_view proto, uint16_t port) const;
  // Index of the NAT-PMP/PCP mapping of that client, protocol and internal port, or -1.
  int findInternalLocked(std::string_view client, std::string_view proto, uint16_t port) const;
  // Appends a NAT-PMP or PCP mapping (its lifetime still unset); returns its index.
  int addPxpLocked(std::string_view source, std::string_view proto, uint16_t ext,
                   const std::string& client, uint16_t internalPort);
  // The suggested port when free (and not 0), else a free port from 1024 up; 0 when none.
  uint16_t freePortLocked(std::string_view proto, uint16_t suggested) const;
  uint32_t capLifetime(uint32_t seconds) const;
  // Makes the DNAT rules match the table; mu_ held.
  void syncLocked();
  void expireLoop();
  void log(const std::string& line) const;
  std::string externalIP() const;

  const Options opts_;
  const std::string uuid_;
  // The epoch's value at its (re)start and the steady-clock time of that, in nanoseconds.
  std::atomic<uint32_t> epochBase_;
  std::atomic<int64_t> epochStartNs_;
  mutable std::mutex mu_;  // guards the members below
  std::vector<Mapping> table_;
  bool dnatInstalled_ = false;
  std::condition_variable closing_;  // wakes the expiry loop and stalled SOAP requests
  bool closed_ = false;

  std::unique_ptr<Servers> servers_;
  std::string descURL_;
  std::thread expiry_;
};

// The text of a NAT-PMP result code (RFC 6886), for logs.
std::string_view PMPResultName(int code);

}  // namespace testing::portmapgw
