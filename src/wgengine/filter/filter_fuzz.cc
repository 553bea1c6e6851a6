// Decode and both filter directions on hostile packets: a verdict, never an abort.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/netip/netip.h"
#include "wgengine/filter/filter.h"

namespace {

std::shared_ptr<wgengine::filter::Filter> Make() {
  using base::netip::ParsePrefix;
  wgengine::filter::filtertype::Match m;
  // One protocol list serves both families; the port range below starts at 0, which portless
  // protocols such as 47 need.
  static const std::vector<types::ipproto::Proto> protos = {6, 17, 1, 58, 47, 132};
  m.IPProto = types::views::Slice<types::ipproto::Proto>(
      std::make_shared<const std::vector<types::ipproto::Proto>>(protos));
  m.Srcs = {*ParsePrefix("0.0.0.0/1"), *ParsePrefix("::/1")};
  m.SrcsContains = net::ipset::NewContainsIPFunc(m.Srcs);
  m.Dsts = {{*ParsePrefix("0.0.0.0/0"), {0, 1024}}, {*ParsePrefix("::/0"), {0, 65535}}};
  std::vector<base::netip::Prefix> local = {*ParsePrefix("0.0.0.0/0"), *ParsePrefix("::/0")};
  std::vector<wgengine::filter::filtertype::Match> ms = {m};
  return wgengine::filter::Filter::New(ms, nullptr, local, local, nullptr, {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once, so the flow table carries over between inputs: a UDP flow sent in one run can
  // admit a packet in a later one.
  static auto f = Make();
  std::vector<uint8_t> b(data, data + size);
  net::packet::Parsed p;
  p.Decode(b);
  (void)f->RunOut(p, wgengine::filter::LogDrops | wgengine::filter::HexdumpDrops);
  (void)f->RunIn(p, wgengine::filter::LogDrops | wgengine::filter::LogAccepts);
  return 0;
}
