// A stored audit queue comes from a file on disk that may be torn or edited: loading any bytes
// must fail cleanly or give entries, and a queue that does not load must never be written over
// (by an append or a flush), since that would lose the entries it still holds. One that loads
// keeps every entry (one per event ID) in time order when an entry is appended, and a flush
// through a transport that accepts everything empties it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include "vav/auditlog/auditlog.h"
#include "vav/auditlog/testaccess_test.h"
#include "vav/store/mem/mem.h"

namespace auditlog {

namespace {

class acceptAll final : public Transport {
 public:
  base::Error SendAuditLog(const base::Context&, const larkcfg::AuditLogRequest&) override {
    return nullptr;
  }
};

void fuzzOne(std::string_view in) {
  static base::FakeClock clock;
  const vav::ProfileID id("p");
  const vav::StateKey key("auditlog-p");
  auto mem = std::make_shared<vav::store::mem::Store>();
  if (mem->WriteState(key, in)) std::abort();
  auto store = NewStateLogStore(mem);
  auto [before, loadErr] = store->load(id);

  auto l = NewLogger({.Store = store, .Clock = &clock});
  if (l->SetProfileID(id)) std::abort();
  base::Error err = l->Enqueue("DISCONNECT_NODE", "d");
  LoggerTestAccess::SetTransport(*l, std::make_shared<acceptAll>());
  if (loadErr) {
    if (!base::Is(err, ErrAuditLogStorageFailure)) std::abort();
    if (!l->flush(base::Background())) std::abort();
    auto now = mem->ReadState(key);
    if (!now || *now != in) std::abort();
    return;
  }
  if (err) std::abort();
  auto [after, err2] = store->load(id);
  if (err2) std::abort();
  std::set<std::string> ids;
  for (const auto& t : before) ids.insert(t.EventID);
  if (after.size() != ids.size() + 1) std::abort();
  for (size_t i = 0; i < after.size(); i++) {
    if (i > 0 && after[i].TimeStamp < after[i - 1].TimeStamp) std::abort();
    if (after[i].Action != "DISCONNECT_NODE" && !ids.contains(after[i].EventID)) std::abort();
  }
  if (l->flush(base::Background())) std::abort();
  if (!store->load(id).first.empty()) std::abort();
}

}  // namespace
}  // namespace auditlog

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auditlog::fuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
