/*
 * Feeds rejected-connection events from two sources into one aggregator and serves its contents as
 * JSON. Init gives both sources the same callback, OnSelfChange switches the recording on or off,
 * and Shutdown undoes both. The two public handlers share Serve and differ only in the permission
 * check.
 */
#include "feature/connreject/connreject.h"

#include "base/http/handler.h"
#include "base/json/json.h"

namespace feature::connreject {

Extension::Extension(types::logger::Logf logf)
    : logf_(types::logger::WithPrefix(logf, "connreject: ")) {}

base::Error Extension::Init(ConnRejectCallbacker* tun, ConnRejectCallbacker* engine) {
  tun_ = tun;
  engine_ = engine;
  // The callback holds a bare this, so Shutdown must remove it before the Extension is destroyed.
  auto cb = [this](const net::connreject::Event& e) { Note(e); };
  if (tun_ != nullptr) tun_->SetConnRejectCallback(cb);
  if (engine_ != nullptr) engine_->SetConnRejectCallback(cb);
  return nullptr;
}

void Extension::OnSelfChange(const std::optional<std::function<bool(std::string_view)>>& has_cap) {
  // Having no self node counts as off.
  bool on = has_cap.has_value() && (*has_cap)(kNodeAttrConnReject);
  // SetEnabled returns the previous state, so a repeated value ends at the next line without a log
  // entry.
  bool was = agg_.SetEnabled(on);
  if (was == on) return;
  logf_(on ? "enabled via NodeAttrConnReject" : "disabled via NodeAttrConnReject");
}

base::Error Extension::Shutdown() {
  if (tun_ != nullptr) tun_->SetConnRejectCallback(nullptr);
  if (engine_ != nullptr) engine_->SetConnRejectCallback(nullptr);
  agg_.SetEnabled(false);
  return nullptr;
}

namespace {
void Serve(Extension* ext, base::http::ResponseWriter& w, base::http::Request& r) {
  // The method is checked first: a POST without an extension gets 405, not 500.
  if (r.Method != "GET") {
    base::http::Error(w, "GET required", 405);
    return;
  }
  if (ext == nullptr) {
    base::http::Error(w, "connreject extension unavailable", 500);
    return;
  }
  // Marshalling comes before any output, so a failure can still be answered with a 500.
  auto js = base::json::Marshal(net::connreject::BuildResponse(ext->Agg()));
  if (!js) {
    base::http::Error(w, js.error().String(), 500);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  *js += '\n';
  (void)w.WriteString(*js);
}
}  // namespace

void ServeDebugRejects(bool permit_read, Extension* ext, base::http::ResponseWriter& w,
                       base::http::Request& r) {
  if (!permit_read) {
    base::http::Error(w, "debug-rejects access denied", 403);
    return;
  }
  Serve(ext, w, r);
}

void HandleC2NDebugRejects(Extension* ext, base::http::ResponseWriter& w, base::http::Request& r) {
  Serve(ext, w, r);
}

}  // namespace feature::connreject
