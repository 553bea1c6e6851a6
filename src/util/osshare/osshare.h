// The Explorer context-menu entry "Send with Larkspire..." that starts the GUI program with
// "/push" and the chosen file. The entry is machine-wide, under HKEY_CLASSES_ROOT\*\shell.
#pragma once

#include "types/logger/logger.h"

namespace util::osshare {

// Adds (on) or removes (off) the entry. Every failure is logged through logf, each line prefixed
// with "SetFileSharingEnabled(<on>) error: "; nothing is returned. Adding needs the GUI path,
// found once per process (the product key's GUIPath, else larkspire-vav.exe beside the running
// program); when none is found, adding does nothing for the life of the process.
void SetFileSharingEnabled(bool enabled, const types::logger::Logf& logf);

// Forgets the GUI path found so far. Tests only.
void ResetGUIPathForTest();

}  // namespace util::osshare
