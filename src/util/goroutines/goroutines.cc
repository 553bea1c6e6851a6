#include "util/goroutines/goroutines.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/stack.h"
#include "base/sync.h"
#include "base/workerpool.h"

namespace util::goroutines {

// Shared with the tracked threads, which may outlive the Tracker.
struct Tracker::State {
  std::atomic<int64_t> started{0};
  std::atomic<int64_t> running{0};
  base::Mutex mu;  // guards onDone and nextHandle
  std::map<uint64_t, std::function<void()>> onDone;
  uint64_t nextHandle = 0;
};

Tracker::Tracker() : s_(std::make_shared<State>()) {}
Tracker::~Tracker() = default;

void Tracker::Go(std::function<void()> fn) {
  s_->started.fetch_add(1);
  s_->running.fetch_add(1);
  std::thread([s = s_, fn = std::move(fn)] {
    fn();
    s->running.fetch_sub(1);
    // Callbacks are started, not called, under the lock, so they may take it themselves.
    std::lock_guard lock(s->mu);
    for (const auto& [handle, cb] : s->onDone) base::SharedPool().Submit(cb);
  }).detach();
}

std::function<void()> Tracker::AddDoneCallback(std::function<void()> fn) {
  uint64_t handle;
  {
    std::lock_guard lock(s_->mu);
    handle = s_->nextHandle++;
    s_->onDone.emplace(handle, std::move(fn));
  }
  return [w = std::weak_ptr<State>(s_), handle] {
    std::shared_ptr<State> s = w.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    s->onDone.erase(handle);
  };
}

int64_t Tracker::RunningGoroutines() const { return s_->running.load(); }
int64_t Tracker::StartedGoroutines() const { return s_->started.load(); }

namespace {

constexpr size_t kMaxDump = 1 << 20;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The value of hex digits, or false when there are none or it needs more than 64 bits.
bool ParseHex(std::string_view digits, uint64_t& out) {
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (v >> 60) return false;
    v = v << 4 | uint64_t(HexValue(c));
  }
  out = v;
  return true;
}

}  // namespace

namespace detail {

void ScrubHex(std::string& dump) {
  std::unordered_map<std::string, std::string> seen;  // token text => replacement
  size_t i = 0;
  while ((i = dump.find("0x", i)) != std::string::npos) {
    size_t end = i + 2;
    while (end < dump.size() && IsHexDigit(dump[end])) end++;
    std::string token = dump.substr(i, end - i);
    if (token != "0x0") {
      std::string repl;
      if (auto it = seen.find(token); it != seen.end()) {
        repl = it->second;
      } else if (uint64_t v; ParseHex(std::string_view(token).substr(2), v)) {
        repl = base::Sprintf("v%d%%%d", seen.size() + 1, v & 7);
        seen.emplace(token, repl);
      } else {
        repl = "?";
      }
      repl.resize(token.size(), '_');  // cut to the token's length, or padded
      dump.replace(i, token.size(), repl);
    }
    i = end;
  }
}

}  // namespace detail

std::string ScrubbedGoroutineDump(bool all) {
  std::string dump = all ? base::AllStacks() : base::CurrentStack();
  if (dump.size() > kMaxDump) dump.resize(kMaxDump);
  detail::ScrubHex(dump);
  return dump;
}

}  // namespace util::goroutines
