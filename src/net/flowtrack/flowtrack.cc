#include "net/flowtrack/flowtrack.h"

#include "base/format.h"
#include "base/reflect.h"

namespace net::flowtrack {
namespace {

base::netip::Addr FromSixteen(const std::array<uint8_t, 16>& b) {
  return base::netip::AddrFrom16(b).Unmap();
}

// The JSON form of a tuple.
struct TupleJSON {
  types::ipproto::Proto proto;
  base::netip::AddrPort src;
  base::netip::AddrPort dst;
  LK_RECORD(TupleJSON, LK_FIELD(proto), LK_FIELD(src), LK_FIELD(dst));
};

}  // namespace

base::netip::Addr Tuple::SrcAddr() const { return FromSixteen(src_); }
base::netip::Addr Tuple::DstAddr() const { return FromSixteen(dst_); }

std::string Tuple::String() const {
  return base::Sprintf("(%s %s => %s)", proto_.String(), Src().String(), Dst().String());
}

void Tuple::MarshalJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Key("proto");
  w.Uint(uint8_t(proto_));
  w.Key("src");
  w.String(Src().String());
  w.Key("dst");
  w.String(Dst().String());
  w.EndObject();
}

base::Error Tuple::UnmarshalJSON(std::string_view raw) {
  TupleJSON j;
  if (auto err = base::json::Unmarshal(raw, j)) return err;
  *this = MakeTuple(j.proto, j.src, j.dst);
  return nullptr;
}

}  // namespace net::flowtrack
