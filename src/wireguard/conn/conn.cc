#include "wireguard/conn/conn.h"

#include "base/format.h"

namespace wireguard::conn {

std::string ErrUDPGSODisabled::Message() const {
  return base::Sprintf("disabled UDP GSO on %s, NIC(s) may not support checksum offload", onLaddr_);
}

}  // namespace wireguard::conn
