// Helpers shared by the files of the port mapper.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/net/conn.h"
#include "util/clientmetric/clientmetric.h"

namespace net::portmapper {

// The process-wide counters, made at program start.
struct metricsT {
  util::clientmetric::Metric* pxpResponse;
  util::clientmetric::Metric* pcpSent;
  util::clientmetric::Metric* pcpOK;
  util::clientmetric::Metric* pcpAddressMismatch;
  util::clientmetric::Metric* pcpNotAuthorized;
  util::clientmetric::Metric* pcpUnhandledResponseCode;
  util::clientmetric::Metric* pmpSent;
  util::clientmetric::Metric* pmpOK;
  util::clientmetric::Metric* pmpUnhandledOpcode;
  util::clientmetric::Metric* pmpUnhandledResponseCode;
  util::clientmetric::Metric* pmpOutOfResources;
  util::clientmetric::Metric* pmpNetworkFailure;
  util::clientmetric::Metric* pmpNotAuthorized;
  util::clientmetric::Metric* upnpSent;
  util::clientmetric::Metric* upnpResponse;
  util::clientmetric::Metric* upnpResponseAlternatePort;
  util::clientmetric::Metric* upnpSelectLegacy;
  util::clientmetric::Metric* upnpSelectSingle;
  util::clientmetric::Metric* upnpSelectMultiple;
  util::clientmetric::Metric* upnpSelectExternalPublic;
  util::clientmetric::Metric* upnpSelectExternalPrivate;
  util::clientmetric::Metric* upnpSelectUp;
  util::clientmetric::Metric* upnpSelectNone;
  util::clientmetric::Metric* upnpParseErr;
  util::clientmetric::Metric* upnpOK;
  util::clientmetric::Metric* upnpUpdatedMeta;
};
const metricsT& metrics();
// The per-code UPnP error counter, made on first use.
util::clientmetric::Metric* getUPnPErrorsMetric(int code);

// Closes c when ctx ends; the returned function stops the watch (call it once). Once it has
// returned, no close of c is running or still to come, so c may be freed.
std::function<void()> closeCloserOnContextDone(const base::Context& ctx,
                                               base::net::PacketConn* c);

}  // namespace net::portmapper
