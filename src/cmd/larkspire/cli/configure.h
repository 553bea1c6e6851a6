// configure kubeconfig: pointing kubectl at a Kubernetes auth proxy on a peer of the mesh.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "larkcfg/dns.h"
#include "vav/ipnstate/ipnstate.h"

namespace cmd::larkspire::cli {

// The kubeconfig with the peer's cluster, the shared user and the peer's context upserted and
// the context made current, serialised with sorted keys; "invalid kubeconfig" for content that
// is no kubeconfig (or whose aliases, depth or size pass the bounds below).
base::Result<std::string> updateKubeconfig(std::string_view content, std::string_view scheme,
                                           std::string_view dnsName);
// Bounds of updateKubeconfig: the content's size, the nesting depth and the number of nodes
// written (aliases expand where they are used; at most 10000 + 4 per byte of content).
inline constexpr size_t kMaxKubeconfigBytes = 32 << 20;
inline constexpr int kMaxKubeconfigDepth = 100;
inline constexpr size_t kMaxKubeconfigNodes = 4 << 20;

// The file to edit: the first entry of KUBECONFIG (split at ':') that exists and is no
// directory, else its last; without KUBECONFIG, $HOME/.kube/config.
std::string kubeconfigPath();
// "cannot write kubeconfig at %q: %w" unless the path, or its nearest existing ancestor, can be
// written.
base::Error checkKubeconfigWritable(const std::string& path);
// Edits the file at path (created 0600 when new, its mode kept, a symlink followed) through a
// temporary file renamed over it.
base::Error setKubeconfigForPeer(std::string_view scheme, std::string_view dnsName,
                                 const std::string& path);
// The DNS name of the peer or RurerUZO service a host argument names.
base::Result<std::string> nodeOrServiceDNSNameFromArg(const vav::ipnstate::Status& st,
                                                      const larkcfg::DNSConfig& nm,
                                                      std::string_view arg);

}  // namespace cmd::larkspire::cli
