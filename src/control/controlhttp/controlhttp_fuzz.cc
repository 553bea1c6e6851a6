// Hostile bytes as the server's answer to the upgrade request on port 80: the HTTP/1.1
// response head and whatever follows it (the Noise response). Every outcome is a channel or an
// error, never a crash. The TLS port is refused at once so each run ends quickly.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "control/controlbase/feed_conn_fuzz.h"
#include "control/controlhttp/controlhttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto machineKey = types::key::NewMachine();
  static const auto serverKey = types::key::NewMachine().Public();
  auto in = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  control::controlhttp::Dialer d;
  d.Hostname = "127.0.0.1";
  d.MachineKey = machineKey;
  d.ControlKey = serverKey;
  d.ProtocolVersion = 148;
  d.HTTPPort = "80";
  d.HTTPSPort = "443";
  d.testFallbackDelay = 10 * base::Second;
  d.NetDial = [in](const base::Context&, std::string_view,
                   std::string_view addr) -> base::Result<std::unique_ptr<base::net::Conn>> {
    if (addr.ends_with(":443")) return base::Unexpected(base::NewError("refused"));
    return std::make_unique<control::fuzzing::FeedConn>(*in, 61);
  };
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5 * base::Second);
  auto c = d.Dial(ctx);
  cancel();
  if (c) (*c)->Close();
  return 0;
}
