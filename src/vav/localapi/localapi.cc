#include "vav/localapi/localapi.h"

#include <string>

#include "base/http/handler.h"
#include "vav/ipnlocal/handler_table.h"

namespace localapi {
namespace {

ipnlocal::detail::HandlerTable<LocalAPIHandler>& localAPIHandlers() {
  static auto* t = new ipnlocal::detail::HandlerTable<LocalAPIHandler>();
  return *t;
}

constexpr std::string_view kPrefix = "/localapi/v0/";

}  // namespace

void Register(std::string_view name, LocalAPIHandler h) {
  localAPIHandlers().Add(name, std::move(h), "nil LocalAPI handler registration: %q",
                         "duplicate LocalAPI handler registration: %s");
}

const LocalAPIHandler* Find(std::string_view name) { return localAPIHandlers().Find(name); }

void ServeHTTP(Handler& h, base::http::ResponseWriter& w, base::http::Request& r) {
  std::string_view path = r.URL.Path;
  const LocalAPIHandler* f =
      path.starts_with(kPrefix) ? Find(path.substr(kPrefix.size())) : nullptr;
  if (f == nullptr) {
    base::http::Error(w, "404 page not found", 404);
    return;
  }
  (*f)(h, w, r);
}

}  // namespace localapi
