// A sampling CPU profiler: SIGPROF at 100 Hz of process CPU time, each sample the interrupted
// thread's stack, written in the legacy binary profile format (a header of five words, one
// record per distinct stack, a trailer, then /proc/self/maps) that pprof tools read.
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http/handler.h"
#include "vav/localapi/frame.h"
#include "vav/localapi/routes_diag.h"

namespace localapi {
namespace {

constexpr int kHz = 100;
constexpr int kMaxDepth = 64;
constexpr size_t kMaxSamples = 1 << 14;

// One recorded stack; depth 0 marks a slot not yet filled.
struct Sample {
  std::atomic<int> depth{0};
  void* pc = nullptr;    // where the thread was interrupted
  void* pcs[kMaxDepth];  // the handler's own stack: the handler, the signal return, the callers
};

// The samples of the running profile; the signal handler only claims a slot and fills it.
std::atomic<Sample*> gSamples{nullptr};
std::atomic<size_t> gNext{0};
std::atomic<int> gInHandler{0};  // handlers between loading gSamples and their last write
std::mutex gProfileMu;           // held for the whole of one profile: one at a time

void onSIGPROF(int, siginfo_t*, void* uc) {
  const int saved = errno;
  gInHandler.fetch_add(1);
  Sample* s = gSamples;
  if (s != nullptr) {
    size_t i = gNext.fetch_add(1, std::memory_order_relaxed);
    if (i < kMaxSamples) {
      s[i].pc = reinterpret_cast<void*>(static_cast<ucontext_t*>(uc)->uc_mcontext.gregs[REG_RIP]);
      int n = backtrace(s[i].pcs, kMaxDepth);
      s[i].depth.store(n, std::memory_order_release);
    }
  }
  gInHandler.fetch_sub(1);
  errno = saved;
}

void appendWord(std::string& out, uintptr_t v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

base::Result<std::string> CPUProfile(base::Duration d, const base::Context& ctx) {
  std::unique_lock lock(gProfileMu, std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(base::NewError("cpu profiling already in use"));
  auto samples = std::make_unique<Sample[]>(kMaxSamples);
  void* warm[4];
  (void)backtrace(warm, 4);  // loads the unwinder before a signal can need it
  gNext.store(0);
  gSamples = samples.get();

  struct sigaction sa {};
  sa.sa_sigaction = onSIGPROF;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPROF, &sa, nullptr);
  itimerval it{};
  it.it_interval.tv_usec = 1000000 / kHz;
  it.it_value = it.it_interval;
  setitimer(ITIMER_PROF, &it, nullptr);

  auto [waitCtx, cancel] = base::WithTimeout(ctx, d);
  base::Select(base::OnDone(waitCtx, [] {}));
  cancel();

  itimerval off{};
  setitimer(ITIMER_PROF, &off, nullptr);
  // SIGPROF stays ignored afterwards: a signal still pending must not meet the default
  // disposition, which ends the process. Handlers still running finish before the samples go.
  gSamples.store(nullptr);
  signal(SIGPROF, SIG_IGN);
  while (gInHandler.load() != 0) std::this_thread::yield();

  // The interrupted thread's callers follow the signal-return frame; a stack without one
  // (the unwinder lost its way) keeps only the interrupted address.
  std::map<void*, bool> isRestorer;
  auto restorer = [&](void* pc) {
    auto [it, fresh] = isRestorer.emplace(pc, false);
    if (fresh) {
      Dl_info info{};
      it->second = dladdr(pc, &info) != 0 && info.dli_sname != nullptr &&
                   std::strcmp(info.dli_sname, "__restore_rt") == 0;
    }
    return it->second;
  };
  std::map<std::vector<uintptr_t>, uintptr_t> stacks;
  const size_t n = std::min(gNext.load(), kMaxSamples);
  for (size_t i = 0; i < n; i++) {
    const Sample& sm = samples[i];
    int depth = sm.depth.load(std::memory_order_acquire);
    if (depth <= 0) continue;
    std::vector<uintptr_t> pcs{reinterpret_cast<uintptr_t>(sm.pc)};
    int from = depth;
    for (int j = 0; j < depth; j++) {
      if (restorer(sm.pcs[j])) {
        from = j + 1;
        break;
      }
    }
    for (int j = from; j < depth; j++) pcs.push_back(reinterpret_cast<uintptr_t>(sm.pcs[j]));
    stacks[pcs]++;
  }
  std::string out;
  for (uintptr_t w :
       {uintptr_t(0), uintptr_t(3), uintptr_t(0), uintptr_t(1000000 / kHz), uintptr_t(0)}) {
    appendWord(out, w);
  }
  for (const auto& [pcs, count] : stacks) {
    appendWord(out, count);
    appendWord(out, pcs.size());
    for (uintptr_t pc : pcs) appendWord(out, pc);
  }
  for (uintptr_t w : {uintptr_t(0), uintptr_t(1), uintptr_t(0)}) appendWord(out, w);
  if (FILE* f = fopen("/proc/self/maps", "re")) {
    char buf[4096];
    for (size_t got; (got = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, got);
    fclose(f);
  }
  return out;
}

void ServeProfile(base::http::ResponseWriter& w, base::http::Request& r) {
  Params p(r);
  const std::string name = p.Get("name");
  if (name != "profile") {
    return base::http::Error(w, "Unknown profile: " + name, 404);
  }
  ServeCPUProfile(w, r, p.Get("seconds"));
}

void ServeCPUProfile(base::http::ResponseWriter& w, base::http::Request& r, std::string_view s) {
  int seconds = 30;
  if (!s.empty()) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
    if (ec != std::errc() || ptr != s.data() + s.size() || seconds <= 0) {
      return base::http::Error(w, "invalid 'seconds' parameter", 400);
    }
  }
  seconds = std::min(seconds, 60);
  auto prof = CPUProfile(seconds * base::Second, r.Context());
  if (!prof) return base::http::Error(w, prof.error().String(), 500);
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  (void)w.WriteString(*prof);
}

}  // namespace localapi
