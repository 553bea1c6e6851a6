// The "debug-capture" LocalAPI route: streams the node's packets as pcap to a caller allowed to
// write, for as long as the request stays open.
#include "feature/capture/route.h"

#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/http/handler.h"
#include "feature/feature.h"
#include "vav/ipnlocal/local_backend.h"

namespace feature::capture {
namespace {

// The response body as a capture output; the sink's writer task is its only writer.
class responseOutput final : public Output {
 public:
  explicit responseOutput(base::http::ResponseWriter& w) : w_(w) {}
  base::io::IoResult Write(std::span<const uint8_t> p) override { return w_.Write(p); }
  void Flush() override { (void)w_.Flush(); }

 private:
  base::http::ResponseWriter& w_;
};

[[maybe_unused]] const bool kRegistered = [] {
  if (!feature::Register("capture")) return false;
  localapi::Register("debug-capture", serveLocalAPIDebugCapture);
  return true;
}();

}  // namespace

void serveLocalAPIDebugCapture(localapi::Handler& h, base::http::ResponseWriter& w,
                               base::http::Request& r) {
  if (!h.PermitWrite) {
    base::http::Error(w, "debug access denied", 403);
    return;
  }
  if (r.Method != "POST") {
    base::http::Error(w, "POST required", 405);
    return;
  }
  ipnlocal::LocalBackend* b = h.LocalBackend();
  if (b == nullptr) {
    base::http::Error(w, "no backend", 500);
    return;
  }
  w.WriteHeader(200);
  (void)w.Flush();
  auto made = b->GetOrSetCaptureSink([] { return Sink::New(); });
  auto sink = std::dynamic_pointer_cast<Sink>(made);
  if (!sink) return;
  auto unregister = sink->RegisterOutput(std::make_shared<responseOutput>(w));
  // Until the client goes away or the sink closes.
  base::Select(base::Recv(sink->WaitCh(), [](std::monostate, bool) {}),
               base::OnDone(r.Context(), [] {}));
  // Joins the output's writer, so nothing writes to w after this returns.
  unregister();
  b->ClearCaptureSink();
}

}  // namespace feature::capture
