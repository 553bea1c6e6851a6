/*
 * Keeps the process-wide client in an atomic pointer that is never null and does not own what it
 * points to.
 */
#include "util/syspolicy/policyclient/policyclient.h"

#include <atomic>

namespace util::syspolicy::policyclient {
namespace {
NoPolicyClient noPolicy;
std::atomic<Client*> current{&noPolicy};
}  // namespace

Client& Get() { return *current.load(std::memory_order_acquire); }
void Set(Client* c) { current.store(c ? c : &noPolicy, std::memory_order_release); }

}  // namespace util::syspolicy::policyclient
