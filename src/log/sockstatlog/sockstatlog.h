// The socket-statistics logger: while enabled it polls socket statistics and writes the
// collected events as JSON lines to its log stream. Logs stay local, so nothing is collected
// and what it writes is discarded; it keeps the shape its callers rely on.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "loglark/filch/filch.h"
#include "loglark/loglark.h"
#include "net/sockstats/sockstats.h"
#include "types/logger/logger.h"

// The directory is log/; `log` cannot name a namespace beside the C library's log().
namespace logs::sockstatlog {

// Bytes sent and received through sockets of one label since the previous event.
using DeltaStat = std::array<uint64_t, 2>;

// One poll's worth of socket statistics; one JSON object per line:
// {"t":<time>,"d":<duration>,"c":<cellular, left out when 0>,"s":{"<label value>":[tx,rx]}}.
struct Event {
  int64_t Time = 0;
  int64_t Duration = 0;
  int IsCellularInterface = 0;
  std::map<net::sockstats::Label, DeltaStat> Stats;

  void MarshalJSON(base::json::Writer& w) const;
};

// The number of events the queue holds.
inline constexpr size_t kEventQueueSize = 110;

class Logger {
 public:
  // A logger that logs through logf; logger, filch and tr may be null. The backend builds none.
  explicit Logger(types::logger::Logf logf, std::shared_ptr<loglark::Logger> logger = nullptr,
                  std::shared_ptr<loglark::filch::Filch> filch = nullptr,
                  std::shared_ptr<base::http::RoundTripper> tr = nullptr);
  // Ends the tasks of the current enabled period, if any.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Starts (true) or stops (false) polling; a call that does not change the state does nothing.
  void SetLoggingEnabled(bool v);
  // Whether logging is enabled.
  bool LoggingEnabled() const { return enabled_.load(); }
  // Reports all of p as written, with no error; the bytes are discarded.
  base::io::IoResult Write(std::span<const uint8_t> p) { return {p.size(), nullptr}; }
  // Does nothing.
  void Flush() {}
  // The public log id of the stream: empty without an uploader, else the lower-case hex
  // SHA-256 of the uploader's private id.
  std::string LogID() const;
  // Ends the current enabled period, if any, and closes the transport's idle connections.
  void Shutdown(const base::Context& ctx);

 private:
  void Poll(base::Context ctx);
  void LogEvents(base::Context ctx, base::Chan<Event> ch);
  // Cancels the enabled period and waits for its tasks. Requires mu_.
  void StopLocked();

  std::atomic<bool> enabled_{false};
  std::mutex mu_;  // serializes enabling and disabling; guards the fields below
  base::CancelFunc cancel_fn_;
  std::optional<base::Chan<Event>> event_ch_;
  std::vector<std::thread> tasks_;
  types::logger::Logf logf_;
  std::shared_ptr<loglark::Logger> logger_;
  std::shared_ptr<loglark::filch::Filch> filch_;
  std::shared_ptr<base::http::RoundTripper> tr_;
};

}  // namespace logs::sockstatlog
