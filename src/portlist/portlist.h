// Listening TCP ports of this computer, polled: a sorted, de-duplicated list of the ports that
// processes listen on, and whether it changed since the previous poll.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/errors.h"
#include "base/time.h"
#include "net/netstat/netstat.h"

namespace portlist {

// One listening service.
struct Port {
  std::string Proto;  // always "tcp"
  uint16_t Port = 0;
  std::string Process;  // the owning module's name; empty when unknown
  int Pid = 0;
};

// A list of ports. Its text form has one line per port: "%-3s %5d %q".
struct List : std::vector<Port> {
  using std::vector<Port>::vector;
  std::string String() const;
};

// How often the port-list feature polls.
base::Duration PollInterval();

// Sorts by port, then protocol, then process name, and keeps the first of each (Proto, Port).
void SortAndDedup(List& l);

// The lister of this platform: remembers each listener's module name for as long as it keeps
// appearing, so that the name is asked for once per (port, process id).
class windowsImpl {
 public:
  using TableFunc = std::function<base::Result<net::netstat::Table>()>;
  explicit windowsImpl(bool includeLocalhost, TableFunc get = net::netstat::Get);
  // Appends the current listening ports to l, sorted and de-duplicated.
  base::Result<List> AppendListeningPorts(List l);
  base::Error Close() { return base::Error(); }

 private:
  struct Known {
    struct Port port;
    bool keep = false;
  };
  TableFunc get_;
  bool includeLocalhost_;
  std::map<std::tuple<std::string, uint16_t, int>, Known> known_;
};

// Polls the listening ports. One task at a time uses a poller.
class Poller {
 public:
  // When false (the default), only ports that listen on 0.0.0.0 or :: are listed. Set before
  // the first poll.
  bool IncludeLocalhost = false;

  Poller() = default;
  // A poller whose lister reads its table from get (tests).
  explicit Poller(windowsImpl::TableFunc get) : get_(std::move(get)) {}

  // The new list when it differs from the previous one (compared by Port, Proto and Process),
  // nullopt when unchanged, or an error. A first poll that finds nothing reports no change.
  base::Result<std::optional<List>> Poll();
  // The initialisation error, if there was one, else the lister's close result.
  base::Error Close();

 private:
  windowsImpl::TableFunc get_;
  bool initDone_ = false;
  base::Error initErr_;
  std::unique_ptr<windowsImpl> os_;
  List scratch_;
  List prev_;
};

}  // namespace portlist
