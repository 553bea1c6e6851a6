// The node's public IP addresses as the cloud's instance metadata service reports them. Only
// AWS is asked; on this platform no cloud is detected, so nothing reaches the network.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/netip/netip.h"
#include "types/logger/logger.h"
#include "util/cloudenv/cloudenv.h"

namespace base::http {
class Client;
}

namespace util::cloudinfo {

// The metadata client.
class CloudInfo {
 public:
  // The client of the detected cloud, asking http://169.254.169.254 on a fresh connection per
  // request with a 2 s dial limit.
  static std::unique_ptr<CloudInfo> New(types::logger::Logf logf);
  // The same for a given cloud and metadata base URL (no trailing slash).
  static std::unique_ptr<CloudInfo> NewWithEndpoint(types::logger::Logf logf, cloudenv::Cloud cloud,
                                                    std::string endpoint);
  ~CloudInfo();

  // The public addresses, IPv4 before IPv6, each family ascending. Empty without error for
  // every cloud but aws. One call is bounded by 2 s.
  base::Result<std::vector<base::netip::Addr>> GetPublicIPs(const base::Context& ctx);

 private:
  CloudInfo() = default;
  base::Result<std::vector<base::netip::Addr>> getAWS(const base::Context& ctx);
  // The lines of a metadata path; none for 404.
  base::Result<std::vector<std::string>> getAWSMetadata(const base::Context& ctx,
                                                        const std::string& token,
                                                        const std::string& path);

  std::unique_ptr<base::http::Client> client;
  types::logger::Logf logf;
  cloudenv::Cloud cloud;
  std::string endpoint;
};

}  // namespace util::cloudinfo
