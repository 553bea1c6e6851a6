#include "wgengine/wglog/wglog.h"

#include <mutex>
#include <vector>

#include "envknob/envknob.h"

namespace wgengine::wglog {

namespace {

bool contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

bool dropLine(std::string_view f) {
  if (contains(f, "Routine:") && !contains(f, "receive incoming")) return true;
  return contains(f, "Failed to send data packet") || contains(f, "Interface up requested") ||
         contains(f, "Interface down requested") || contains(f, "Adding allowedip");
}

}  // namespace

Logger::Logger(types::logger::Logf logf, PeerLookup lookup) : lookup_(std::move(lookup)) {
  types::logger::Logf base = logf;
  if (!envknob::Bool("LK_DEBUG_RAW_WGLOG")) {
    base = [this, logf](std::string_view format, std::span<const types::logger::Arg> args) {
      filter(logf, format, args);
    };
  }
  DeviceLogger.Verbosef = types::logger::WithPrefix(base, "wg: [v2] ");
  DeviceLogger.Errorf = types::logger::WithPrefix(base, "wg: ");
}

void Logger::filter(const types::logger::Logf& logf, std::string_view format,
                    std::span<const types::logger::Arg> args) {
  if (dropLine(format)) return;
  if (!lookup_) return logf.Call(format, args);
  // Replaced arguments live here; the caller's list is copied on the first replacement.
  std::vector<std::string> names;
  std::vector<types::logger::Arg> copy;
  names.reserve(args.size());
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i].is_int || args[i].is_nil) continue;
    auto name = peerStringFor(types::logger::FormatLine("%v", args.subspan(i, 1)));
    if (!name) continue;
    if (copy.empty()) copy.assign(args.begin(), args.end());
    names.push_back(std::move(*name));
    copy[i] = base::fmt_detail::MakeArg(names.back());
  }
  if (copy.empty()) return logf.Call(format, args);
  logf.Call(format, copy);
}

std::optional<std::string> Logger::peerStringFor(const std::string& s) {
  if (s.size() < 5 || !s.starts_with("peer(") || !s.ends_with(")")) return std::nullopt;
  {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(s); it != cache_.end()) return it->second;
  }
  auto name = lookup_(s);
  if (!name) return std::nullopt;
  std::lock_guard lk(mu_);
  cache_[s] = *name;
  return name;
}

void Logger::Invalidate() {
  std::lock_guard lk(mu_);
  cache_.clear();
}

}  // namespace wgengine::wglog
