#include "util/cloudenv/cloudenv.h"

#include <atomic>
#include <mutex>

#include "base/rand.h"

namespace util::cloudenv {
namespace {

// Detection on Windows yields the empty cloud at once.
Cloud Detect() { return Cloud(); }

std::string PickOnce(std::once_flag& once, std::string& choice, const char* a, const char* b) {
  std::call_once(once, [&] { choice = base::RandIntn(2) == 0 ? a : b; });
  return choice;
}

}  // namespace

Cloud Get() {
  // The stored value: set once by the first caller to finish detecting (every detection yields
  // the same value), never freed.
  static std::atomic<const Cloud*> detected{nullptr};
  if (const Cloud* c = detected.load(std::memory_order_acquire)) return *c;
  const Cloud* fresh = new Cloud(Detect());
  const Cloud* expected = nullptr;
  if (!detected.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return *expected;
  }
  return *fresh;
}

std::string ResolverIP(std::string_view cloud) {
  if (cloud == AWS) return "169.254.169.253";
  if (cloud == GCP) return "169.254.169.254";
  if (cloud == Azure) return "168.63.129.16";
  if (cloud == DigitalOcean) {
    static std::once_flag once;
    static std::string choice;
    return PickOnce(once, choice, "67.207.67.2", "67.207.67.3");
  }
  if (cloud == Hetzner) {
    static std::once_flag once;
    static std::string choice;
    return PickOnce(once, choice, "185.12.64.1", "185.12.64.2");
  }
  return std::string();
}

bool HasInternalTLD(std::string_view cloud) { return cloud == AWS || cloud == GCP; }

}  // namespace util::cloudenv
