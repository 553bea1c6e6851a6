// Any status and body as the daemon's LocalAPI answer to every adapter call and to a whole view
// build, and as the Panel's answer to a sign-in start: a record or an error, never an abort. The
// first byte picks the status, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/status.h"
#include "base/json/json.h"
#include "windows/internal/core/app.h"

namespace {

namespace core = windows::internal::core;

class Canned final : public base::http::RoundTripper {
 public:
  Canned(int status, std::string body) : status_(status), body_(std::move(body)) {}
  base::Result<base::http::Response> RoundTrip(base::http::Request& req) override {
    if (req.Body) (void)req.Body->Close();
    base::http::Response r;
    r.StatusCode = status_;
    r.Status = std::to_string(status_) + " " + std::string(base::http::StatusText(status_));
    r.Body = base::http::BodyOf(body_);
    return r;
  }

 private:
  int status_;
  std::string body_;
};

constexpr int kStatuses[] = {200, 201, 204, 400, 403, 404, 412, 500};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  client::local::Client lc;
  lc.Transport = std::make_shared<Canned>(status, body);
  auto d = std::make_shared<core::LocalDaemon>(&lc);
  const base::Context ctx = base::Background();
  auto check = [](const base::Error& err) {
    if (err && err.String().empty()) std::abort();
  };
  auto res = [&](const auto& r) { check(r ? base::Error() : r.error()); };
  res(d->Device(ctx));
  res(d->RemoveDevice(ctx));
  res(d->Profiles(ctx));
  res(d->SwitchProfile(ctx, "p"));
  res(d->RemoveProfile(ctx, "p"));
  res(d->SignInState(ctx));
  res(d->StartSignIn(ctx, {}));
  res(d->CancelSignIn(ctx));
  check(d->StoreDevice(ctx, {}));

  core::App app;
  app.Daemon = d;
  app.Accounts = d;
  const core::View v = app.Refresh(ctx);
  if (!base::json::Marshal(v)) std::abort();

  core::PanelStart ps;
  (void)base::json::Unmarshal(body, ps);
  if (!ps.verification_uri_complete.empty()) std::abort();
  return 0;
}
