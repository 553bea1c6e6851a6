#include "base/stack.h"

#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

namespace base {

namespace {

std::string Format(const void* frames, size_t count) {
  std::ostringstream os;
  os << boost::stacktrace::stacktrace::from_dump(frames, count * sizeof(void*));
  return os.str();
}

// Keeps whole lines of text within max_bytes, ending a cut text with "...\n".
std::string Truncate(std::string text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  constexpr std::string_view kCut = "...\n";
  if (max_bytes < kCut.size()) return text.substr(0, max_bytes);
  size_t keep = text.rfind('\n', max_bytes - kCut.size() - 1);
  keep = keep == std::string::npos ? 0 : keep + 1;
  text.resize(keep);
  text += kCut;
  return text;
}

// ---- Capturing another thread's frames ----
//
// One request is in flight at a time (dump_mu). The requester publishes the target thread and a
// sequence number, then signals the thread. The handler claims the request by moving the state
// from kRequested to kWriting, so a late answer to a request that the requester has abandoned
// never touches the buffer; the requester abandons only by winning the same exchange.

constexpr int kSignalOffset = 5;
constexpr size_t kMaxFrames = 128;
constexpr long kAnswerTimeoutNs = 100'000'000;

enum : uint64_t { kIdle = 0, kRequested = 1, kWriting = 2, kDone = 3, kPhaseMask = 3 };

struct Slot {
  std::atomic<pid_t> target{0};
  std::atomic<uint64_t> state{kIdle};  // sequence << 2 | phase
  void* frames[kMaxFrames];
  size_t count = 0;
  uintptr_t pc = 0;  // where the thread was interrupted
  sem_t answered;
};

Slot slot;
std::mutex dump_mu;

struct Unwind {
  void** out;
  size_t count;
  size_t max;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* ctx, void* arg) {
  auto* u = static_cast<Unwind*>(arg);
  if (u->count >= u->max) return _URC_END_OF_STACK;
  uintptr_t ip = _Unwind_GetIP(ctx);
  if (ip == 0) return _URC_END_OF_STACK;
  u->out[u->count++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

// Async-signal-safe: atomics, gettid, the unwinder (warmed up before the handler is installed,
// so it has loaded everything it needs) and sem_post.
void OnDumpSignal(int, siginfo_t*, void* uctx) {
  int saved_errno = errno;
  uint64_t st = slot.state.load(std::memory_order_acquire);
  if ((st & kPhaseMask) == kRequested &&
      slot.target.load(std::memory_order_relaxed) == static_cast<pid_t>(syscall(SYS_gettid)) &&
      slot.state.compare_exchange_strong(st, (st & ~kPhaseMask) | kWriting,
                                         std::memory_order_acquire)) {
    slot.pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(uctx)->uc_mcontext.gregs[REG_RIP]);
    Unwind u{slot.frames, 0, kMaxFrames};
    _Unwind_Backtrace(&CollectFrame, &u);
    slot.count = u.count;
    slot.state.store((st & ~kPhaseMask) | kDone, std::memory_order_release);
    sem_post(&slot.answered);
  }
  errno = saved_errno;
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    sem_init(&slot.answered, 0, 0);
    void* warm[4];
    Unwind u{warm, 0, 4};
    _Unwind_Backtrace(&CollectFrame, &u);
    struct sigaction sa = {};
    sa.sa_sigaction = &OnDumpSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&sa.sa_mask);
    sigaction(SIGRTMIN + kSignalOffset, &sa, nullptr);
  });
}

timespec Deadline(long ns) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_nsec += ns;
  ts.tv_sec += ts.tv_nsec / 1'000'000'000;
  ts.tv_nsec %= 1'000'000'000;
  return ts;
}

enum class Capture { kOk, kGone, kNoAnswer };

// Captures the stack of thread tid into frames. dump_mu must be held.
Capture CaptureThread(pid_t tid, uint64_t seq, std::vector<void*>& frames) {
  slot.target.store(tid, std::memory_order_relaxed);
  uint64_t requested = (seq << 2) | kRequested;
  slot.state.store(requested, std::memory_order_release);
  if (syscall(SYS_tgkill, getpid(), tid, SIGRTMIN + kSignalOffset) != 0) {
    slot.state.store(kIdle, std::memory_order_relaxed);
    return Capture::kGone;
  }
  timespec deadline = Deadline(kAnswerTimeoutNs);
  bool posted = false;
  while (!posted) {
    if (sem_clockwait(&slot.answered, CLOCK_MONOTONIC, &deadline) == 0) {
      posted = true;
    } else if (errno != EINTR) {
      break;
    }
  }
  if (!posted) {
    uint64_t st = requested;
    if (slot.state.compare_exchange_strong(st, kIdle, std::memory_order_acquire)) {
      return Capture::kNoAnswer;
    }
    // The thread claimed the request just now; its answer is moments away.
    while (sem_wait(&slot.answered) != 0) {
    }
  }
  slot.state.load(std::memory_order_acquire);
  size_t count = slot.count;
  // Drop the handler's own frames and the signal trampoline: the thread's stack starts at the
  // interrupted instruction. When the unwinder reports it differently, only the handler goes.
  size_t first = count > 0 ? 1 : 0;
  for (size_t i = 0; i < count; i++) {
    if (reinterpret_cast<uintptr_t>(slot.frames[i]) == slot.pc) {
      first = i;
      break;
    }
  }
  frames.assign(slot.frames + first, slot.frames + count);
  slot.state.store(kIdle, std::memory_order_relaxed);
  return Capture::kOk;
}

std::string ThreadName(pid_t tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/comm";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "?";
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return "?";
  std::string name(buf, static_cast<size_t>(n));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> tids;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return tids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && v > 0) tids.push_back(static_cast<pid_t>(v));
  }
  closedir(d);
  std::sort(tids.begin(), tids.end());
  return tids;
}

}  // namespace

std::string CurrentStack() {
  std::ostringstream os;
  os << boost::stacktrace::stacktrace();
  return os.str();
}

std::string CurrentStack(size_t max_bytes) { return Truncate(CurrentStack(), max_bytes); }

std::string AllStacks() {
  InstallHandler();
  std::lock_guard lock(dump_mu);
  static uint64_t seq = 0;
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  std::string out;
  std::vector<void*> frames;
  for (pid_t tid : ThreadIds()) {
    std::string head = "thread " + std::to_string(tid) + " [" + ThreadName(tid) + "]";
    if (tid == self) {
      out += head + " (current):\n" + CurrentStack() + "\n";
      continue;
    }
    switch (CaptureThread(tid, ++seq, frames)) {
      case Capture::kGone:
        break;  // exited since the listing
      case Capture::kNoAnswer:
        out += head + ": no answer within 100ms\n\n";
        break;
      case Capture::kOk:
        out += head + ":\n" + Format(frames.data(), frames.size()) + "\n";
        break;
    }
  }
  return out;
}

}  // namespace base
