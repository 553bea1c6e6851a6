// Feeds the input to host normalisation and target parsing, and as a Service's host name and
// target, a request's Host and remote address, to the router's handler. The Service admits
// nobody, so no input reaches the network: every request must end in the 404 or 403 page.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "panel/svcrouter/svcrouter.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view in) {
  std::fprintf(stderr, "%s: input %zu bytes\n", what, in.size());
  std::abort();
}

class Writer : public base::http::ResponseWriter {
 public:
  base::http::Header& Header() override { return h_; }
  void WriteHeader(int code) override {
    if (code_ == 0) code_ = code;
  }
  base::io::IoResult Write(std::span<const uint8_t> p) override {
    if (code_ == 0) code_ = 200;
    return {p.size(), nullptr};
  }
  base::Error Flush() override { return nullptr; }
  int code_ = 0;

 private:
  base::http::Header h_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string h = panel::svcrouter::normalizeHost(in);
  if (h.size() > in.size()) Fail("normalised host grew", in);
  for (char c : h) {
    if (c >= 'A' && c <= 'Z') Fail("upper case kept", in);
  }

  auto u = panel::svcrouter::targetURL(in);
  if (u) {
    if (u->Scheme != "http" && u->Scheme != "https") Fail("bad scheme accepted", in);
    if (u->Host.empty()) Fail("empty host accepted", in);
    if (!u->Path.empty() || !u->RawQuery.empty() || !u->Fragment.empty()) Fail("path kept", in);
  } else if (!u.error().String().starts_with("target \"")) {
    Fail("unexpected error text", in);
  }

  static panel::svcrouter::Router router(std::make_shared<const panel::svctarget::Checker>());
  panel::svcrouter::Service svc;
  svc.Hostnames = {std::string(in)};
  svc.Target = std::string(in);
  router.Update({svc}, {});
  base::http::Request r;
  r.Host = std::string(in);
  r.RemoteAddr = std::string(in);
  Writer w;
  router.ServeHTTP(w, r);
  if (w.code_ != 404 && w.code_ != 403) Fail("request got past the allow-list", in);
  return 0;
}
