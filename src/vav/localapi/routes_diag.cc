#include "vav/localapi/frame.h"
namespace localapi {
void registerDiagRoutes(RouteTable&) {}
}  // namespace localapi
