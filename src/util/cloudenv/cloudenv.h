// Which public cloud the node runs on, and what that implies for DNS. On this platform
// detection performs no probing and always yields the empty cloud (no cloud known).
#pragma once

#include <string>
#include <string_view>

namespace util::cloudenv {

// A cloud's name; empty means no cloud is known.
using Cloud = std::string;

inline constexpr std::string_view AWS = "aws";
inline constexpr std::string_view GCP = "gcp";
inline constexpr std::string_view Azure = "azure";
inline constexpr std::string_view DigitalOcean = "digitalocean";
inline constexpr std::string_view Hetzner = "hetzner";

// The detected cloud; the first call detects and stores, later calls return the stored value.
Cloud Get();

// The address of the cloud's internal DNS resolver, or empty. For digitalocean and hetzner one
// of two addresses, picked at random once per process.
std::string ResolverIP(std::string_view cloud);

// Whether names under "internal." belong to the cloud's resolver (aws, gcp).
bool HasInternalTLD(std::string_view cloud);

}  // namespace util::cloudenv
