// Peer capability names: what a peer may do to this node, granted by packet-filter rules.
#pragma once

#include <string>
#include <string_view>

namespace larkcfg::peercap {

// A peer capability name.
using Cap = std::string;

// Capabilities written as https URLs.
inline constexpr std::string_view kDebugPeer = "https://larkspire.com/cap/debug-peer";
inline constexpr std::string_view kIngress = "https://larkspire.com/cap/ingress";
inline constexpr std::string_view kFileSharingTarget =
    "https://larkspire.com/cap/file-sharing-target";
inline constexpr std::string_view kFileSend = "https://larkspire.com/cap/file-send";
inline constexpr std::string_view kWakeOnLan = "https://larkspire.com/cap/wake-on-lan";

// Capabilities written with the bare namespace.
inline constexpr std::string_view kRelay = "larkspire.com/cap/relay";
inline constexpr std::string_view kRelayTarget = "larkspire.com/cap/relay-target";
inline constexpr std::string_view kDriveSharer = "larkspire.com/cap/drive-sharer";

}  // namespace larkcfg::peercap
