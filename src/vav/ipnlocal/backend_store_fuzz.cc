// Whatever the state store holds when the daemon starts, building the backend over it either
// fails with an error or gives a backend that works: its profiles listed and each switched to,
// its preferences read, the current profile deleted, and a clean shutdown. The input is the
// store's content as records "key=value" separated by NUL bytes (the value may hold anything
// else), so that the keys the backend reads ("_profiles", "_current-profile",
// "server-mode-start-key", "profile-…") are easy to reach.
//
// Each input builds its own system and engine: the backend's shutdown closes its engine, and a
// backend leaves its callbacks, filter and configuration in the engine, so no engine could serve
// the next input as new.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "lkd/lkd.h"
#include "util/usermetric/usermetric.h"
#include "vav/ipnlocal/engine_system_test_util.h"
#include "vav/ipnlocal/local_backend.h"
#include "vav/store/mem/mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto store = std::make_shared<vav::store::mem::Store>();
  while (!in.empty()) {
    const size_t end = std::min(in.find('\0'), in.size());
    const std::string_view rec = in.substr(0, end);
    in.remove_prefix(std::min(end + 1, in.size()));
    const size_t eq = rec.find('=');
    if (eq == std::string_view::npos) continue;
    (void)store->WriteState(vav::StateKey(std::string(rec.substr(0, eq))), rec.substr(eq + 1));
  }

  // The engine's parts insist on a logger that is set.
  static const types::logger::Logf quiet = [](std::string_view,
                                              std::span<const types::logger::Arg>) {};
  auto sys = lkd::NewSystem();
  util::usermetric::Registry metrics;
  auto e = ipnlocal::testutil::NewEngineIn(sys, quiet, &metrics);
  if (!e) __builtin_trap();  // the engine over the fake device always comes up
  sys->Set(std::static_pointer_cast<vav::StateStore>(store));
  auto lb = ipnlocal::LocalBackend::NewLocalBackend(quiet, "fuzz", sys, 0);
  // The system's bus outlives the engine and the backend; its router stops last.
  auto closeBus = [&] { sys->Bus.Get()->Close(); };
  if (!lb) {
    (*e)->Close();
    closeBus();
    return 0;
  }
  auto& b = **lb;
  (void)b.Prefs();
  for (const auto& p : b.ListProfiles()) {
    if (b.SwitchProfile(p.ID())) continue;
    (void)b.Prefs();
    (void)b.CurrentProfile();
  }
  (void)b.DeleteProfile(b.CurrentProfile().ID());
  b.Shutdown();
  closeBus();
  return 0;
}
