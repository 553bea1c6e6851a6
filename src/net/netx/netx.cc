#include "net/netx/netx.h"

#include "base/chan.h"
#include "base/workerpool.h"

namespace net::netx {

using base::net::Conn;

bool NetworkAllows(std::string_view network, const base::netip::Addr& addr) {
  if (network.ends_with('4')) return addr.Unmap().Is4();
  if (network.ends_with('6')) return addr.Is6() && !addr.Is4In6();
  return true;
}

namespace {

// One attempt's result. The connection sits in a slot that the attempt keeps a handle on, so
// that it can close a connection nobody took.
struct Outcome {
  std::shared_ptr<std::unique_ptr<Conn>> c;
  base::Error err;
};

}  // namespace

base::Result<std::unique_ptr<Conn>> RaceDial(const base::Context& parent, std::string_view network,
                                             const std::vector<base::netip::AddrPort>& addrs,
                                             base::Duration delay, const DialFunc& dial,
                                             base::Clock* clock) {
  base::Clock& clk = clock ? *clock : base::RealClock();
  auto [ctx, cancel] = base::WithCancel(parent);

  std::vector<base::netip::AddrPort> v6, v4;
  for (const auto& a : addrs) (a.Addr().Is6() && !a.Addr().Is4In6() ? v6 : v4).push_back(a);
  std::vector<base::netip::AddrPort> order;
  for (size_t i = 0; i < std::max(v6.size(), v4.size()); i++) {
    if (i < v6.size()) order.push_back(v6[i]);
    if (i < v4.size()) order.push_back(v4[i]);
  }

  base::Chan<Outcome> results;  // unbuffered: an attempt hands its connection over
  base::Chan<std::monostate> failed(1);
  std::string net(network);
  base::Context actx = ctx;
  base::WorkerPool::Shared().Submit([=, &clk] {
    for (size_t i = 0; i < order.size(); i++) {
      if (i > 0) {
        base::Timer t = clk.NewTimer(delay);
        bool stop = false;
        base::Select(base::Recv(actx.Done(), [&] { stop = true; }), base::Recv(failed),
                     base::Recv(t.C()));
        t.Stop();
        if (stop) return;
      }
      std::string addr = order[i].String();
      base::WorkerPool::Shared().Submit([=] {
        auto r = dial(actx, net, addr);
        Outcome o;
        if (r) {
          o.c = std::make_shared<std::unique_ptr<Conn>>(std::move(*r));
        } else {
          o.err = r.error();
          failed.TrySend(std::monostate{});
        }
        bool delivered = false;
        base::Select(base::Send(results, o, [&] { delivered = true; }), base::Recv(actx.Done()));
        if (!delivered && o.c) (*o.c)->Close();
      });
    }
  });

  base::Error firstErr;
  size_t fails = 0;
  for (;;) {
    std::optional<Outcome> got;
    base::Select(base::Recv(results, [&](std::optional<Outcome> o) { got = std::move(o); }),
                 base::Recv(ctx.Done()));
    if (!got) {
      base::Error err = parent.Err() ? parent.Err() : ctx.Err();
      cancel();
      return base::Unexpected(err);
    }
    if (got->c) {
      cancel();
      return std::move(*got->c);
    }
    if (!firstErr) firstErr = got->err;
    if (++fails == order.size()) {
      cancel();
      return base::Unexpected(firstErr);
    }
  }
}

}  // namespace net::netx
