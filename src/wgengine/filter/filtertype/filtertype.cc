#include "wgengine/filter/filtertype/filtertype.h"

#include "larkcfg/filter.h"

namespace wgengine::filter::filtertype {

std::string PortRange::String() const { return larkcfg::PortRange{First, Last}.String(); }

std::string NetPortRange::String() const {
  std::string s = Net.String();
  s += ':';
  s += Ports.String();
  return s;
}

namespace {

// A list of one element bare, any other count as "[a,b]".
template <class T>
void AppendList(std::string& out, const std::vector<T>& v) {
  if (v.size() == 1) {
    out += v[0].String();
    return;
  }
  out += '[';
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) out += ',';
    out += v[i].String();
  }
  out += ']';
}

}  // namespace

std::string Match::String() const {
  std::string s = "{[";
  bool first = true;
  for (types::ipproto::Proto p : IPProto) {
    if (!first) s += ' ';
    first = false;
    s += std::to_string(unsigned(uint8_t(p)));
  }
  s += "]}";
  AppendList(s, Srcs);
  s += "=>";
  AppendList(s, Dsts);
  return s;
}

bool operator==(const Match& a, const Match& b) {
  return types::views::SliceEqual(a.IPProto, b.IPProto) && a.Srcs == b.Srcs &&
         a.SrcCaps == b.SrcCaps && a.Dsts == b.Dsts && a.Caps == b.Caps;
}

// Every member is a value or an immutable shared handle, so a plain copy is the deep copy.
std::shared_ptr<Match> Clone(const Match* m) { return m ? std::make_shared<Match>(*m) : nullptr; }

std::shared_ptr<CapMatch> Clone(const CapMatch* c) {
  return c ? std::make_shared<CapMatch>(*c) : nullptr;
}

}  // namespace wgengine::filter::filtertype
