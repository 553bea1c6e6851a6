// Test helper: the log entry the daemon makes of an update.
#pragma once

#include "lka/aum.h"
#include "vav/ipnstate/ipnstate.h"

namespace cmd::larkspire::lklockjsonv1::testing {

inline vav::ipnstate::LarknetLockUpdate EntryOf(const lka::AUM& a) {
  vav::ipnstate::LarknetLockUpdate u;
  u.Hash = a.Hash().Bytes();
  u.Change = lka::AUMKindName(a.MessageKind);
  u.Raw = a.Serialize();
  return u;
}

}  // namespace cmd::larkspire::lklockjsonv1::testing
