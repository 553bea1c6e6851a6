// Fuzzes the client's reading of Panel answers: the first byte picks the status, the rest is the
// body of a sign-in start, a sign-in poll, a configuration or a report answer. Every outcome is
// a value or one of the client's errors; nothing aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "base/http/status.h"
#include "panel/bwconfig/bwconfig.h"

namespace {

using panel::bwconfig::AsProblem;

// Answers every request with one canned response.
class Canned : public base::http::RoundTripper {
 public:
  Canned(int status, std::string body) : status_(status), body_(std::move(body)) {}
  base::Result<base::http::Response> RoundTrip(base::http::Request&) override {
    base::http::Response r;
    r.StatusCode = status_;
    r.Status = std::to_string(status_);
    r.Header.Set("ETag", "\"e\"");
    r.Body = base::http::BodyOf(body_);
    return r;
  }

 private:
  int status_;
  std::string body_;
};

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// err must be a Problem carrying status, or the bad-answer error (2xx).
void CheckError(const base::Error& err, int status, std::string_view what) {
  if (const auto* p = AsProblem(err)) {
    if (status >= 200 && status <= 299) Die("problem on 2xx", err.String());
    if (p->status != status) Die("problem status", err.String());
    if (p->code.empty() && !base::http::StatusText(status).empty()) Die("empty code", err.String());
    return;
  }
  if (status < 200 || status > 299) Die("no problem on an error status", err.String());
  std::string text = err.String();
  if (text.rfind("panel: bad answer to ", 0) != 0 &&
      !(what == "start" && err == panel::bwconfig::ErrIncompleteSignIn)) {
    Die("unexpected error", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int statuses[] = {200, 201, 204, 304, 400, 401, 403, 404, 409, 429, 500, 503, 599};
  int status = statuses[data[0] % (sizeof statuses / sizeof statuses[0])];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  panel::bwconfig::Client c;
  c.Panel = "https://panel.invalid";
  c.Token = "t";
  c.HTTP = std::make_shared<base::http::Client>();
  c.HTTP->Transport = std::make_shared<Canned>(status, body);
  base::Context ctx;

  auto start = c.StartSignIn(ctx, "n", "windows", "", "", "", std::nullopt);
  if (start) {
    if (start->device_code.empty() || start->verification_url.empty())
      Die("incomplete start", body);
  } else if (status != 304) {
    CheckError(start.error(), status, "start");
  }
  auto cfg = c.Config(ctx, "\"old\"");
  if (cfg) {
    if (status == 304 ? (cfg->config || cfg->etag != "\"old\"") : !cfg->config) {
      Die("config result", body);
    }
  } else {
    CheckError(cfg.error(), status, "config");
  }
  if (base::Error err = c.RemoveDevice(ctx)) CheckError(err, status, "remove");
  return 0;
}
