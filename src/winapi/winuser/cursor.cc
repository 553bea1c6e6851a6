/*
 * Follows GDK from display to seat to pointer device; a missing link returns false and leaves the
 * caller's point untouched.
 */
#include "winapi/winuser/cursor.h"

#include <gtk/gtk.h>

namespace winapi::winuser {

bool GetCursorPos(POINT* pt) {
  // DisplayAvailable may itself start GTK, making this the UI thread if none is set yet.
  if (!pt || !DisplayAvailable()) return false;
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  pt->x = x;
  pt->y = y;
  return true;
}

}  // namespace winapi::winuser
