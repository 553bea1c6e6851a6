// The mouse cursor's screen position, from the display's default seat.
#pragma once

#include "winapi/winuser/winuser.h"

namespace winapi::winuser {

// GetCursorPos: false when no display is open or the call is off the UI thread.
bool GetCursorPos(POINT* pt);

}  // namespace winapi::winuser
