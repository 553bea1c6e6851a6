/*
 * Compares two display messages field by field, with the optional action last.
 */
#include "larkcfg/map.h"

namespace larkcfg {

bool DisplayMessage::Equal(const DisplayMessage& o) const {
  if (Title != o.Title || Text != o.Text || Severity != o.Severity ||
      ImpactsConnectivity != o.ImpactsConnectivity) {
    return false;
  }
  // This return also guards the dereferences below, which need both actions present.
  if (!PrimaryAction || !o.PrimaryAction) return !PrimaryAction && !o.PrimaryAction;
  return PrimaryAction->URL == o.PrimaryAction->URL &&
         PrimaryAction->Label == o.PrimaryAction->Label;
}

}  // namespace larkcfg
