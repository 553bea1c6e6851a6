// The "netstack" metrics set: the namespace's kernel counters under the stack's names, and the
// TCP forwarding limits.
#include <climits>
#include <mutex>
#include <unordered_map>

#include "base/time.h"
#include "wgengine/netstack/netstack.h"
#include "wgengine/netstack/tcpforward.h"

namespace wgengine::netstack {
namespace {

// Publishes the stack's kernel counters and the TCP forwarder's figures as one metrics set whose
// values are computed when an entry is read. ExpVar walks the static table of rows and gives each
// key a function that sums its named counters out of a shared snapshot, refilled from the stack
// once it is too old. The remaining entries bypass the snapshot and ask the stack or the forwarder
// directly under stackMu_, or return a compile-time limit.
constexpr int64_t kForwardInFlightLimit = maxInFlightConnectionAttempts();
constexpr int64_t kForwardInFlightPerClientLimit = maxInFlightConnectionAttemptsPerClient();

// Each key and the kernel counters whose sum it shows (IPv4 and IPv6 tables alike). A key with
// none reads 0: the kernel does not count it.
struct Row {
  const char* key;
  // Names must match the keys of the stack's Counters() exactly; one that matches nothing adds 0
  // without any error. A counter may appear in several rows.
  std::vector<const char*> sources;
};

const std::vector<Row>& rows() {
  // Built once, on first use, and never freed, so the reference stays valid even for a print
  // during process exit.
  static const auto* r = new std::vector<Row>{
      {"counter_dropped_packets", {"Ip.InDiscards", "Ip6InDiscards"}},
      {"counter_ip_packets_received", {"Ip.InReceives", "Ip6InReceives"}},
      {"counter_ip_valid_packets_received", {"Ip.InDelivers", "Ip.ForwDatagrams", "Ip6InDelivers"}},
      {"counter_ip_disabled_packets_received", {}},
      {"counter_ip_invalid_destination_addresses_received", {"Ip.InAddrErrors", "Ip6InAddrErrors"}},
      {"counter_ip_invalid_source_addresses_received", {}},
      {"counter_ip_packets_delivered", {"Ip.InDelivers", "Ip6InDelivers"}},
      {"counter_ip_packets_sent", {"Ip.OutRequests", "Ip6OutRequests"}},
      {"counter_ip_outgoing_packet_errors", {"Ip.OutDiscards", "Ip6OutDiscards"}},
      {"counter_ip_malformed_packets_received", {"Ip.InHdrErrors", "Ip6InHdrErrors"}},
      {"counter_ip_malformed_fragments_received", {"Ip.ReasmFails", "Ip6ReasmFails"}},
      {"counter_ip_iptables_prerouting_dropped", {}},
      {"counter_ip_iptables_input_dropped", {}},
      {"counter_ip_iptables_forward_dropped", {}},
      {"counter_ip_iptables_output_dropped", {}},
      {"counter_ip_iptables_postrouting_dropped", {}},
      {"counter_ip_option_timestamp_received", {}},
      {"counter_ip_option_record_route_received", {}},
      {"counter_ip_option_router_alert_received", {}},
      {"counter_ip_option_unknown_received", {}},
      {"counter_ip_forward_unrouteable", {"Ip.OutNoRoutes", "Ip6InNoRoutes"}},
      {"counter_ip_forward_exhausted_ttl", {"Icmp.OutTimeExcds", "Icmp6OutTimeExcds"}},
      {"counter_ip_forward_initializing_source", {}},
      {"counter_ip_forward_link_local_source", {}},
      {"counter_ip_forward_link_local_destination", {}},
      {"counter_ip_forward_packet_too_big", {"Ip.FragFails", "Ip6FragFails"}},
      {"counter_ip_forward_host_unreachable", {}},
      {"counter_ip_forward_extension_header_problem", {}},
      {"counter_ip_forward_unexpected_multicast_input_interface", {}},
      {"counter_ip_forward_unknown_output_endpoint", {}},
      {"counter_ip_forward_no_multicast_pending_queue_buffer_space", {}},
      {"counter_ip_forward_outgoing_device_no_buffer_space", {}},
      {"counter_ip_forward_errors", {}},
      {"counter_tcp_active_connection_openings", {"Tcp.ActiveOpens"}},
      {"counter_tcp_passive_connection_openings", {"Tcp.PassiveOpens"}},
      {"counter_tcp_established_resets", {"Tcp.EstabResets"}},
      {"counter_tcp_established_closed", {}},
      {"counter_tcp_established_timeout", {"TcpExt.TCPAbortOnTimeout"}},
      {"counter_tcp_listen_overflow_syn_drop", {"TcpExt.ListenDrops"}},
      {"counter_tcp_listen_overflow_ack_drop", {"TcpExt.ListenOverflows"}},
      {"counter_tcp_listen_overflow_syn_cookie_sent", {"TcpExt.SyncookiesSent"}},
      {"counter_tcp_listen_overflow_syn_cookie_rcvd", {"TcpExt.SyncookiesRecv"}},
      {"counter_tcp_listen_overflow_invalid_syn_cookie_rcvd", {"TcpExt.SyncookiesFailed"}},
      {"counter_tcp_failed_connection_attempts", {"Tcp.AttemptFails"}},
      {"counter_tcp_valid_segments_received", {"Tcp.InSegs"}},
      {"counter_tcp_invalid_segments_received", {"Tcp.InErrs"}},
      {"counter_tcp_segments_sent", {"Tcp.OutSegs"}},
      {"counter_tcp_segment_send_errors", {}},
      {"counter_tcp_resets_sent", {"Tcp.OutRsts"}},
      {"counter_tcp_resets_received", {}},
      {"counter_tcp_retransmits", {"Tcp.RetransSegs"}},
      {"counter_tcp_fast_recovery", {"TcpExt.TCPRenoRecovery"}},
      {"counter_tcp_sack_recovery", {"TcpExt.TCPSackRecovery"}},
      {"counter_tcp_tlp_recovery", {"TcpExt.TCPLossProbeRecovery"}},
      {"counter_tcp_slow_start_retransmits", {"TcpExt.TCPSlowStartRetrans"}},
      {"counter_tcp_fast_retransmit", {"TcpExt.TCPFastRetrans"}},
      {"counter_tcp_timeouts", {"TcpExt.TCPTimeouts"}},
      {"counter_tcp_checksum_errors", {"Tcp.InCsumErrors"}},
      {"counter_tcp_failed_port_reservations", {}},
      {"counter_tcp_segments_acked_with_dsack", {"TcpExt.TCPDSACKRecv"}},
      {"counter_tcp_spurious_recovery", {"TcpExt.TCPSpuriousRtxHostQueues"}},
      {"counter_tcp_spurious_rto_recovery", {"TcpExt.TCPSpuriousRTOs"}},
      {"gauge_tcp_current_established", {"Tcp.CurrEstab"}},
      {"gauge_tcp_current_connected", {"Tcp.CurrEstab"}},
      {"counter_udp_packets_received", {"Udp.InDatagrams", "Udp6InDatagrams"}},
      {"counter_udp_unknown_port_errors", {"Udp.NoPorts", "Udp6NoPorts"}},
      {"counter_udp_receive_buffer_errors", {"Udp.RcvbufErrors", "Udp6RcvbufErrors"}},
      {"counter_udp_malformed_packets_received", {"Udp.InErrors", "Udp6InErrors"}},
      {"counter_udp_packets_sent", {"Udp.OutDatagrams", "Udp6OutDatagrams"}},
      {"counter_udp_packet_send_errors", {"Udp.SndbufErrors", "Udp6SndbufErrors"}},
      {"counter_udp_checksum_errors", {"Udp.InCsumErrors", "Udp6InCsumErrors"}},
  };
  return *r;
}

// One reading of the namespace's tables, shared by the entries of one scrape.
struct snapshot {
  std::mutex mu;  // guards the fields below
  // When v was last filled; meaningful only while v is non-empty.
  base::Time at;
  // Counter name to value. Empty means there is no reading yet, or that the last one found no
  // stack or no counters, and the next read tries again.
  std::unordered_map<std::string, int64_t> v;
};

// Metric values are signed, so a larger unsigned count sticks at the maximum instead of turning
// negative: 9223372036854775808 becomes 9223372036854775807.
int64_t clamp(uint64_t v) { return v > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v); }

}  // namespace

// Each call builds a new set with a snapshot of its own. The entries hold a plain `this`, so the
// Impl must still exist, closed or not, whenever the set is printed.
std::shared_ptr<metrics::Set> Impl::ExpVar() {
  auto set = std::make_shared<metrics::Set>();
  auto snap = std::make_shared<snapshot>();
  // The set may be printed after Close: it then reads the stack's counters as 0.
  auto read = [this, snap](const std::vector<const char*>& names) -> int64_t {
    // Lock order is snap->mu, then stackMu_. Printing the set while holding stackMu_ exclusively
    // would block on itself.
    std::lock_guard lock(snap->mu);
    const base::Time now = base::Now();
    // A scrape's many entries thus cost one kernel reading, and their values belong together. A
    // reading 500 ms old is still used; at 501 ms it is replaced. For that long after Close the
    // old values may still show.
    if (snap->v.empty() || now.Sub(snap->at) > 500 * base::Millisecond) {
      // Cleared before the stack is checked, so that a stack that has gone leaves no old values
      // behind.
      snap->v.clear();
      std::shared_lock stackLock(stackMu_);
      if (ipstack_) {
        if (auto c = ipstack_->Counters()) {
          for (auto& [k, n] : *c) snap->v[k] = n;
        }
      }
      snap->at = now;
    }
    uint64_t sum = 0;
    for (const char* n : names) {
      auto it = snap->v.find(n);
      // Missing, zero and negative counters add nothing. The sum is unsigned because two values
      // near the int64 maximum would overflow a signed one. With Ip.InDelivers 10,
      // Ip.ForwDatagrams 4 and Ip6InDelivers 3, the valid-packets key shows 17 and the delivered
      // key 13.
      if (it != snap->v.end() && it->second > 0) sum += uint64_t(it->second);
    }
    return clamp(sum);
  };
  for (const Row& r : rows()) {
    // The qualified call is needed because inside metrics::Set the plain name Set means the class
    // itself. Each function copies `read`, and with it a share of the snapshot, which therefore
    // lives as long as the entries do.
    set->metrics::Map::Set(r.key, std::make_shared<metrics::Func>([read, srcs = r.sources]() -> metrics::FuncValue {
      return read(srcs);
    }));
  }
  set->metrics::Map::Set("counter_tcp_forward_max_in_flight_drop",
           std::make_shared<metrics::Func>([this]() -> metrics::FuncValue {
             // Read live, so this figure can be newer than the snapshot's rows in the same print.
             std::shared_lock stackLock(stackMu_);
             return ipstack_ ? clamp(ipstack_->Held().limitDropped) : int64_t(0);
           }));
  set->metrics::Map::Set("gauge_tcp_forward_in_flight_limit",
           std::make_shared<metrics::Func>([]() -> metrics::FuncValue { return kForwardInFlightLimit; }));
  set->metrics::Map::Set("gauge_tcp_forward_in_flight_per_client_limit",
           std::make_shared<metrics::Func>(
               []() -> metrics::FuncValue { return kForwardInFlightPerClientLimit; }));
  // The TCP forwarder's own figures (zero before Start and after Close).
  auto fwd = [this](int64_t (*get)(const TCPForwarder&)) {
    // `get` is a plain function pointer, so only lambdas without captures can be passed.
    return std::make_shared<metrics::Func>([this, get]() -> metrics::FuncValue {
      std::shared_lock stackLock(stackMu_);
      // The getter runs with stackMu_ held shared and must not lock it itself.
      return tcpFwd_ ? get(*tcpFwd_) : int64_t(0);
    });
  };
  set->metrics::Map::Set("gauge_tcp_forward_in_flight",
                         fwd([](const TCPForwarder& f) { return f.InFlight(); }));
  // Counts clients, not attempts: one client with 512 pending attempts makes this 1, and it
  // returns to 0 when one of them ends.
  set->metrics::Map::Set("gauge_tcp_forward_in_flight_per_client_limit_reached",
                         fwd([](const TCPForwarder& f) { return f.ClientsAtLimit(); }));
  // That client's 513th attempt adds 1 here, while a repeated SYN of an attempt already pending
  // adds nothing.
  set->metrics::Map::Set("counter_tcp_forward_max_in_flight_per_client_drop",
                         fwd([](const TCPForwarder& f) { return clamp(f.InFlightPerClientDropped()); }));
  return set;
}

}  // namespace wgengine::netstack
