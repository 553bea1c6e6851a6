#include "control/controlclient/client.h"

#include "base/json/json.h"

namespace control::controlclient {

bool Equal(const Status* a, const Status* b) {
  if (!a || !b) return a == b;
  if (a == b) return true;
  if (a->Err != b->Err || a->URL != b->URL || a->LoggedIn != b->LoggedIn ||
      a->InMapPoll != b->InMapPoll) {
    return false;
  }
  if (!types::persist::Equals(a->Persist.get(), b->Persist.get())) return false;
  if (!a->NetMap || !b->NetMap) return a->NetMap == b->NetMap;
  if (a->NetMap == b->NetMap) return true;
  // Deep equality through the maps' full JSON form, which covers every field.
  auto ja = base::json::Marshal(*a->NetMap);
  auto jb = base::json::Marshal(*b->NetMap);
  return ja && jb && *ja == *jb;
}

}  // namespace control::controlclient
