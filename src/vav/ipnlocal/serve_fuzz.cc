// Fuzzes serve's readers of outside input: the serve configuration JSON and the validation of
// an update, redirect codes, the mount-point walk and header value encoding. Any input gives a
// value or an error, never an abort, and the results keep their invariants.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "vav/ipnlocal/serve.h"

namespace {

[[noreturn]] void Die(const char* what, std::string_view in, const std::string& out) {
  std::fprintf(stderr, "%s: input %.*s: %s\n", what, int(in.size()), in.data(), out.c_str());
  std::abort();
}

std::shared_ptr<vav::ServeConfig> parse(std::string_view js) {
  auto sc = std::make_shared<vav::ServeConfig>();
  if (base::json::Unmarshal(js, *sc)) return nullptr;
  return sc;
}

void checkConfigs(std::string_view in) {
  // Two configurations separated by a NUL byte: the current one and the update.
  const size_t cut = in.find('\0');
  auto cur = parse(in.substr(0, cut));
  auto next = cut == std::string_view::npos ? nullptr : parse(in.substr(cut + 1));
  if (cur) {
    auto js = base::json::Marshal(*cur);
    if (!js) return;
    auto again = parse(*js);
    if (!again) Die("encoding does not decode", in, *js);
    auto js2 = base::json::Marshal(*again);
    if (!js2 || *js2 != *js) Die("encoding not stable", in, *js);
  }
  vav::ServeConfigView cv = cur ? cur->View() : vav::ServeConfigView();
  vav::ServeConfigView nv = next ? next->View() : vav::ServeConfigView();
  (void)ipnlocal::validateServeConfigUpdate(cv, nv);
  (void)ipnlocal::validateServeConfigUpdate(nv, cv);
  // The mount-point walk over the first configuration's web servers, with the input as path.
  if (cur) {
    cv.Webs([&](const vav::HostPort&, const vav::WebServerConfigView& web) {
      auto m = ipnlocal::findMountPoint(web, in);
      if (m && (!web->Handlers || !web->Handlers->contains(*m))) Die("mount not a key", in, *m);
      return true;
    });
  }
}

void checkRedirect(std::string_view in) {
  auto [code, target] = ipnlocal::parseRedirectWithCode(in);
  if (code < 300 || code > 399) Die("code out of range", in, std::to_string(code));
  if (target != in && (in.size() < 4 || target != in.substr(4))) Die("target", in, target);
}

void checkMounts(std::string_view in) {
  auto web = std::make_shared<vav::WebServerConfig>();
  web->Handlers.emplace();
  for (const char* k : {"/", "/app/", "/app", "/a/b/", "/x/y"}) {
    (*web->Handlers)[k] = std::make_shared<vav::HTTPHandler>();
  }
  vav::WebServerConfigView v(std::shared_ptr<const vav::WebServerConfig>(std::move(web)));
  auto m = ipnlocal::findMountPoint(v, in);
  if (!m) {
    if (in.starts_with('/')) Die("rooted path without a mount", in, "");
    return;
  }
  if (!v->Handlers->contains(*m)) Die("mount not a key", in, *m);
}

void checkHeader(std::string_view in) {
  const std::string out = ipnlocal::encLarkspireHeaderValue(in);
  for (unsigned char c : out) {
    if (c != '\t' && (c < 0x20 || c >= 0x7f)) Die("unsafe header byte", in, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: checkConfigs(in); break;
    case 1: checkRedirect(in); break;
    case 2: checkMounts(in); break;
    default: checkHeader(in); break;
  }
  return 0;
}
