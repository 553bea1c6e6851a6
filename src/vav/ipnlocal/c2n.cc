#include "vav/ipnlocal/c2n.h"

#include <string>

#include "vav/ipnlocal/handler_table.h"

namespace ipnlocal {

namespace {

detail::HandlerTable<C2NHandler>& Table() {
  static auto* t = new detail::HandlerTable<C2NHandler>;
  return *t;
}

}  // namespace

void RegisterC2N(std::string_view pattern, C2NHandler handler) {
  Table().Add(pattern, std::move(handler), "c2n: nil handler for %q",
              "c2n: duplicate handler for %q");
}

const C2NHandler* LookupC2N(std::string_view method, std::string_view path) {
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  if (const C2NHandler* h = Table().Find(key)) return h;
  return Table().Find(path);
}

}  // namespace ipnlocal
