/*
 * Turns queued socket-statistics events into JSON lines, in periods that can be switched on and
 * off. Each period runs two threads under one cancelable context: one keeps the poll tick, the
 * other drains the queue every ten seconds and hands each encoded line to Write. Disabling,
 * shutting down and destroying the logger all end a period the same way, by cancelling the context
 * and joining both threads while mu_ is held.
 */
#include "log/sockstatlog/sockstatlog.h"

#include <string_view>
#include <utility>

#include "base/time.h"

namespace logs::sockstatlog {
namespace {

constexpr base::Duration kPollInterval = base::Millisecond * 100;
constexpr base::Duration kLogInterval = base::Second * 10;

}  // namespace

void Event::MarshalJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Key("t");
  w.Int(Time);
  w.Key("d");
  w.Int(Duration);
  if (IsCellularInterface != 0) {
    w.Key("c");
    w.Int(IsCellularInterface);
  }
  // Labels are keyed by their numeric value, as integer-keyed JSON objects are.
  w.Key("s");
  w.BeginObject();
  // The map yields labels in numeric order, so "6" is written before "13".
  for (const auto& [label, d] : Stats) {
    w.Key(std::to_string(label.value()));
    w.BeginArray();
    w.Uint(d[0]);
    w.Uint(d[1]);
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
}

Logger::Logger(types::logger::Logf logf, std::shared_ptr<loglark::Logger> logger,
               std::shared_ptr<loglark::filch::Filch> filch,
               std::shared_ptr<base::http::RoundTripper> tr)
    : logf_(std::move(logf)),
      logger_(std::move(logger)),
      filch_(std::move(filch)),
      tr_(std::move(tr)) {}

Logger::~Logger() {
  std::lock_guard lock(mu_);
  StopLocked();
}

void Logger::SetLoggingEnabled(bool v) {
  if (enabled_.load() == v) return;
  // The flag flips under mu_, so that the tasks started and stopped always match it.
  std::lock_guard lock(mu_);
  // Another call may have made the same change between the check above and the lock; the exchange
  // then fails and no second pair of threads starts.
  bool old = !v;
  if (!enabled_.compare_exchange_strong(old, v)) return;
  if (!v) {
    StopLocked();
    return;
  }
  if (!event_ch_) event_ch_.emplace(kEventQueueSize);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel_fn_ = std::move(cancel);
  tasks_.emplace_back([this, ctx = ctx] { Poll(ctx); });
  tasks_.emplace_back([this, ctx = ctx, ch = *event_ch_] { LogEvents(ctx, ch); });
}

void Logger::StopLocked() {
  if (cancel_fn_) {
    cancel_fn_();
    cancel_fn_ = nullptr;
  }
  // Cancelling has to come first, or these joins would wait on loops that never end. The threads
  // must not take mu_, which the caller holds here.
  for (auto& t : tasks_) t.join();
  tasks_.clear();
}

std::string Logger::LogID() const {
  if (!logger_) return "";
  return logger_->PrivateID().Public().String();
}

void Logger::Shutdown(const base::Context& /*ctx*/) {
  {
    std::lock_guard lock(mu_);
    StopLocked();
  }
  if (tr_) tr_->CloseIdleConnections();
}

void Logger::Poll(base::Context ctx) {
  // Socket statistics are not collected on this platform: each tick only waits for the next.
  while (!ctx.WaitFor(kPollInterval)) {
  }
}

void Logger::LogEvents(base::Context ctx, base::Chan<Event> ch) {
  while (!ctx.WaitFor(kLogInterval)) {
    while (std::optional<Event> ev = ch.TryRecv()) {
      base::Result<std::string> line = base::json::Marshal(*ev);
      if (!line) {
        logf_("sockstatlog: error encoding log: %v", line.error());
        // The event is dropped and the rest of the queue is still written.
        continue;
      }
      line->push_back('\n');
      Write(std::span(reinterpret_cast<const uint8_t*>(line->data()), line->size()));
    }
  }
}

}  // namespace logs::sockstatlog
