// Serve's raw TCP ports: the PROXY protocol header put in front of a forwarded stream and the
// connection wrapper that meters a VIP service's bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/errors.h"
#include "base/net/conn.h"
#include "base/net/forwarding_conn.h"
#include "base/netip/netip.h"
#include "metrics/metrics.h"
#include "vav/ipnlocal/local_backend.h"

namespace ipnlocal {

// The PROXY protocol header announcing a TCP stream from src to dst: version 1 is the text
// line, version 2 the binary form. Both addresses must be of one family; any other version or
// mixed families fail.
base::Result<std::string> proxyProtocolHeader(int version, const base::netip::AddrPort& src,
                                              const base::netip::AddrPort& dst);

// Counts the bytes read from and written to a connection under a VIP service's label.
class serviceMeteredConn final : public base::net::ForwardingConn<> {
 public:
  serviceMeteredConn(std::unique_ptr<base::net::Conn> c,
                     metrics::MultiLabelMap<serveLabels>* inbound,
                     metrics::MultiLabelMap<serveLabels>* outbound, serveLabels key)
      : ForwardingConn(std::move(c)), inbound_(inbound), outbound_(outbound), key_(std::move(key)) {}

  base::io::IoResult Read(std::span<uint8_t> p) override {
    auto r = c_->Read(p);
    if (r.n > 0) inbound_->Add(key_, int64_t(r.n));
    return r;
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    auto r = c_->Write(p);
    if (r.n > 0) outbound_->Add(key_, int64_t(r.n));
    return r;
  }
  base::Error CloseWrite() override {
    base::Error err = c_->CloseWrite();
    return base::Is(err, base::net::ErrCloseWriteUnsupported) ? nullptr : err;
  }

 private:
  metrics::MultiLabelMap<serveLabels>* inbound_;
  metrics::MultiLabelMap<serveLabels>* outbound_;
  serveLabels key_;
};

}  // namespace ipnlocal
