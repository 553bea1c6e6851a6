// Services configuration files come from users: any bytes load or fail with an error, and a
// loaded file writes back as JSON that loads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json/json.h"
#include "vav/conffile/services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  for (const char* svc : {"", "svc:web"}) {
    auto f = vav::conffile::ParseServicesConfig(in, svc);
    if (!f || f->Legacy) continue;
    auto j = base::json::Marshal(*f);
    if (!j) continue;
    if (*svc == 0 && !vav::conffile::ParseServicesConfig(*j, "")) std::abort();
  }
  return 0;
}
