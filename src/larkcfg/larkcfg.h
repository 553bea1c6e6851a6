// The records of the coordination protocol, all in one include.
#pragma once

#include "larkcfg/capmap.h"    // IWYU pragma: export
#include "larkcfg/capver.h"    // IWYU pragma: export
#include "larkcfg/dns.h"       // IWYU pragma: export
#include "larkcfg/filter.h"    // IWYU pragma: export
#include "larkcfg/hostinfo.h"  // IWYU pragma: export
#include "larkcfg/ids.h"       // IWYU pragma: export
#include "larkcfg/map.h"       // IWYU pragma: export
#include "larkcfg/netlock.h"   // IWYU pragma: export
#include "larkcfg/node.h"      // IWYU pragma: export
#include "larkcfg/register.h"  // IWYU pragma: export
#include "larkcfg/services.h"  // IWYU pragma: export
#include "larkcfg/ssh.h"       // IWYU pragma: export
#include "larkcfg/user.h"      // IWYU pragma: export
#include "larkcfg/varu.h"      // IWYU pragma: export
#include "larkcfg/views.h"     // IWYU pragma: export
