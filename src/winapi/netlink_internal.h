// The message walk shared by the stand-in's netlink decoders (inside the layer only).
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "base/errors.h"
#include "base/format.h"

namespace winapi::netlink_detail {

// Calls fn(type, payload) for every message of one receive buffer, in order, until fn returns
// false. A message whose length is shorter than its header or overruns the buffer fails with
// "<what>: message of N bytes overruns the buffer"; a trailing partial header is ignored.
template <class F>
base::Error ForEachMessage(std::span<const uint8_t> buf, std::string_view what, F&& fn) {
  size_t off = 0;
  while (buf.size() - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, buf.data() + off, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > buf.size() - off) {
      return base::Errorf("%s: message of %d bytes overruns the buffer", what, h.nlmsg_len);
    }
    // nlmsg_len >= NLMSG_HDRLEN (checked above), so the payload lies inside the message.
    if (!fn(h.nlmsg_type, buf.subspan(off + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN))) break;
    size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= buf.size() - off) break;
    off += step;
  }
  return {};
}

}  // namespace winapi::netlink_detail
