/*
 * Serves one notification-area icon and its menu over D-Bus, keeping the state in the Icon and
 * answering hosts from a single bus thread. Setters may run on other threads: they change rows,
 * pixmaps or tool-tip under mu_, and markLocked records what changed and wakes the loop through an
 * eventfd. The loop then emits the matching signal, and hosts call back into Callbacks, which
 * answer from state copied under the same mutex. Clicks travel the other way, from a D-Bus call to
 * the left-click handler or to a row's channel. Register must finish the bus set-up before the
 * thread starts, and Remove must join that thread before the bus is freed.
 */
#include "winapi/shellnotify/shellnotify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/format.h"
#include "winapi/sdbus_internal.h"

namespace winapi::shellnotify {

namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemIface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kMenuIface[] = "com.canonical.dbusmenu";
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
// The most menu ids one GetGroupProperties may ask for.
constexpr size_t kMaxGroup = 256;

// One property of a menu row.
struct Prop {
  const char* name;
  char type;  // 's', 'b' or 'i'
  // Read for type 's' alone; the other two types use i.
  std::string s;
  // Carries 'b' as well as 'i': sd-bus reads a D-Bus boolean from a 4-byte int, so one field
  // serves both.
  int32_t i = 0;
};

// Writes one {sv} dictionary entry: the key, then a variant whose signature is the property's own
// type. Each step runs only while r is still non-negative, so the first error is what the caller
// gets back; the other append functions here work the same way.
int appendProp(sd_bus_message* m, const Prop& p) {
  // sd-bus takes the variant's contents as a string, so the type letter needs its terminating
  // zero: 'b' becomes "b".
  const char sig[2] = {p.type, 0};
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", p.name);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', sig);
  if (r >= 0) {
    if (p.type == 's') {
      r = sd_bus_message_append(m, "s", p.s.c_str());
    } else {
      r = sd_bus_message_append_basic(m, p.type, &p.i);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Writes the a(iiay) value used by the pixmap properties and inside ToolTip. An empty list still
// opens and closes the array, since the reply has to match the declared signature even with no
// images.
int appendPixmaps(sd_bus_message* m, const std::vector<Pixmap>& ps) {
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  for (const auto& p : ps) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(m, "ii", p.width, p.height);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', p.argb.data(), p.argb.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// An empty filter means every property, which is how GetLayout and GetGroupProperties callers ask
// for all of them.
bool wanted(const std::vector<std::string>& names, std::string_view name) {
  if (names.empty()) return true;
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// Reads a string array; an absent or empty one is an empty list.
int readNames(sd_bus_message* m, std::vector<std::string>* out) {
  char** strv = nullptr;
  int r = sd_bus_message_read_strv(m, &strv);
  if (r < 0) return r;
  // sd_bus_message_read_strv hands over both the array and its strings, so each string is freed
  // once copied and the array after the loop. The pointer may stay null for an empty list, hence
  // the test of s before *s.
  for (char** s = strv; s && *s; s++) {
    out->emplace_back(*s);
    free(*s);
  }
  free(strv);
  return 0;
}

}  // namespace

// Owns the connection and the slots of the published objects and the signal match. Register builds
// it locally, so an early error return releases whatever was set up so far.
struct Icon::Bus {
  sd_bus* b = nullptr;
  std::vector<sd_bus_slot*> slots;
  ~Bus() {
    // Slots go before the bus they belong to. Dropping a slot also unhooks its callback, so no
    // further message reaches the Icon through it.
    for (auto* s : slots) sd_bus_slot_unref(s);
    sd_bus_flush_close_unref(b);
  }
};

// The sd-bus callbacks, with access to the Icon's state.
struct Callbacks {
  // The vtables give offset 0 for each property, so sd-bus passes on the pointer given at
  // registration unchanged: the Icon itself.
  static Icon* self(void* userdata) { return static_cast<Icon*>(userdata); }

  // ---- the item ----
  static int itemProp(sd_bus*, const char*, const char*, const char* property,
                      sd_bus_message* reply, void* userdata, sd_bus_error*) {
    Icon* ic = self(userdata);
    std::string_view p = property;
    if (p == "IconPixmap") {
      std::vector<Pixmap> ps;
      {
        // The images are copied and the lock released before the message is built, so a setter on
        // another thread waits just for the copy.
        std::lock_guard l(ic->mu_);
        ps = ic->pixmaps_;
      }
      return appendPixmaps(reply, ps);
    }
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return appendPixmaps(reply, {});
    if (p == "ToolTip") {
      std::string tip;
      {
        std::lock_guard l(ic->mu_);
        tip = ic->tooltip_;
      }
      // The tool-tip text goes into the first of the two closing strings; the image list between
      // them and the leading string stays empty.
      int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
      if (r >= 0) r = sd_bus_message_append(reply, "s", "");
      if (r >= 0) r = appendPixmaps(reply, {});
      if (r >= 0) r = sd_bus_message_append(reply, "ss", tip.c_str(), "");
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return r;
    }
    if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
    if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
    if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
    const char* v = "";
    if (p == "Category") v = "ApplicationStatus";
    // id_ is set by the constructor and not changed afterwards, so it is read without mu_.
    if (p == "Id" || p == "Title") v = ic->id_.c_str();
    if (p == "Status") v = "Active";
    return sd_bus_message_append(reply, "s", v);
  }

  static int activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Icon* ic = self(userdata);
    // Runs the handler on the bus thread and before the reply: while it works, the caller waits
    // and no other bus message is handled. mu_ is not held, so the handler may use the Icon's
    // setters.
    if (ic->onLeftClick_) ic->onLeftClick_();
    return sd_bus_reply_method_return(m, "");
  }
  static int ignore(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "");
  }

  // ---- the menu ----
  static std::vector<Prop> props(const Icon::Row* row, const std::vector<std::string>& names) {
    std::vector<Prop> out;
    auto add = [&](Prop p) {
      if (wanted(names, p.name)) out.push_back(std::move(p));
    };
    if (!row) {
      add({"children-display", 's', "submenu"});
      return out;
    }
    if (row->separator) {
      add({"type", 's', "separator"});
      // Booleans skip the string member with an empty one, so that the flag lands in i.
      add({"visible", 'b', "", row->visible});
      return out;
    }
    add({"label", 's', row->title});
    add({"enabled", 'b', "", row->enabled});
    add({"visible", 'b', "", row->visible});
    if (!row->tooltip.empty()) add({"tooltip", 's', row->tooltip});
    if (row->checkbox) {
      add({"toggle-type", 's', "checkmark"});
      add({"toggle-state", 'i', "", row->checked ? 1 : 0});
    }
    return out;
  }

  // Appends (ia{sv}av) for menu id (0 is the root, whose children are the rows when depth
  // allows).
  static int appendNode(sd_bus_message* m, const std::vector<Icon::Row>& rows, int32_t id,
                        int32_t depth, const std::vector<std::string>& names) {
    // Row n sits at index n - 1 because id 0 is taken by the root. The id must have passed
    // validID, as there is no check here.
    const Icon::Row* row = id == 0 ? nullptr : &rows[static_cast<size_t>(id - 1)];
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", id);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const auto& p : props(row, names)) {
      if (r >= 0) r = appendProp(m, p);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    // Only the root has children, so the recursion goes one level deep. Depth 0 asks for the node
    // alone; 1 or more includes the rows, and so does -1, the "no limit" value, because the test
    // is for non-zero.
    if (id == 0 && depth != 0) {
      for (size_t i = 0; i < rows.size() && r >= 0; i++) {
        r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
        if (r >= 0) r = appendNode(m, rows, static_cast<int32_t>(i + 1), depth - 1, names);
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  // Ids run from 0 for the root up to the number of rows, inclusive: with 3 rows, 0 to 3 are valid
  // and 4 is not. The sign is tested first, since a negative id cast to size_t would turn into a
  // huge number.
  static bool validID(const std::vector<Icon::Row>& rows, int32_t id) {
    return id >= 0 && static_cast<size_t>(id) <= rows.size();
  }

  static int getLayout(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    Icon* ic = self(userdata);
    int32_t parent = 0, depth = -1;
    std::vector<std::string> names;
    // Arguments must be read in signature order, "ii" and then the string array. A negative return
    // from a handler makes sd-bus answer the call with an error.
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r >= 0) r = readNames(m, &names);
    if (r < 0) return r;
    std::vector<Icon::Row> rows;
    uint32_t rev;
    {
      // Rows and revision are taken under one lock, so the number sent describes exactly the rows
      // sent with it.
      std::lock_guard l(ic->mu_);
      rows = ic->rows_;
      rev = ic->revision_;
    }
    if (!validID(rows, parent)) {
      return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "u", rev);
    if (r >= 0) r = appendNode(reply, rows, parent, depth, names);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    // Reached on failure too: reply may still be null, which sd_bus_message_unref accepts. After a
    // successful send this drops just the local reference.
    sd_bus_message_unref(reply);
    return r;
  }

  static int getGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    Icon* ic = self(userdata);
    const void* raw = nullptr;
    size_t n = 0;
    std::vector<std::string> names;
    int r = sd_bus_message_read_array(m, 'i', &raw, &n);
    if (r < 0) return r;
    // sd_bus_message_read_array gives a pointer into the message and a size in bytes, so 12 bytes
    // are 3 ids. They are copied because the list may be extended below.
    std::vector<int32_t> ids(static_cast<const int32_t*>(raw),
                             static_cast<const int32_t*>(raw) + n / sizeof(int32_t));
    r = readNames(m, &names);
    if (r < 0) return r;
    std::vector<Icon::Row> rows;
    {
      std::lock_guard l(ic->mu_);
      rows = ic->rows_;
    }
    // A menu has few rows: a longer list only repeats them and would grow the answer.
    if (ids.size() > kMaxGroup) {
      return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "%zu menu items", ids.size());
    }
    // No ids means the whole menu, root included: 2 rows give 0, 1 and 2. This comes after the
    // size check, so the limit applies to what the caller sent and not to the menu's own length.
    if (ids.empty()) {
      for (size_t i = 0; i <= rows.size(); i++) ids.push_back(static_cast<int32_t>(i));
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (int32_t id : ids) {
      // Unknown ids are left out rather than failing the call, so a host holding ids from
      // elsewhere still gets the valid ones. After an error the rest of the list is passed over.
      if (r < 0 || !validID(rows, id)) continue;
      r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply, "i", id);
      if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sv}");
      for (const auto& p : props(id == 0 ? nullptr : &rows[static_cast<size_t>(id - 1)], names)) {
        if (r >= 0) r = appendProp(reply, p);
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int getProperty(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    Icon* ic = self(userdata);
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    std::vector<Icon::Row> rows;
    {
      std::lock_guard l(ic->mu_);
      rows = ic->rows_;
    }
    if (!validID(rows, id)) {
      return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
    }
    // With a single name in the filter, the result holds one property or none. None also covers a
    // property that exists for other kinds of row, such as "toggle-state" on a plain one.
    auto ps = props(id == 0 ? nullptr : &rows[static_cast<size_t>(id - 1)], {name});
    if (ps.empty())
      return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no property %s", name);
    sd_bus_message* reply = nullptr;
    const char sig[2] = {ps[0].type, 0};
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', sig);
    if (r >= 0) {
      r = ps[0].type == 's' ? sd_bus_message_append(reply, "s", ps[0].s.c_str())
                            : sd_bus_message_append_basic(reply, ps[0].type, &ps[0].i);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  // A "clicked" on a shown, enabled row reaches its channel; a full channel drops the click.
  static void event(Icon* ic, int32_t id, std::string_view kind) {
    if (kind != "clicked") return;
    std::lock_guard l(ic->mu_);
    // Id 0 is the root, which cannot be clicked. The row is looked up in the live list under mu_,
    // so its flags are the current ones even if the host still shows an older layout.
    if (id <= 0 || static_cast<size_t>(id) > ic->rows_.size()) return;
    const Icon::Row& row = ic->rows_[static_cast<size_t>(id - 1)];
    if (row.separator || !row.visible || !row.enabled || !row.item) return;
    (void)row.item->Clicked().TrySend(true);
  }

  static int onEvent(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int32_t id = 0;
    const char* kind = nullptr;
    uint32_t ts = 0;
    int r = sd_bus_message_read(m, "is", &id, &kind);
    // The event's data is not used, but it has to be stepped over to reach the timestamp behind
    // it.
    if (r >= 0) r = sd_bus_message_skip(m, "v");
    if (r >= 0) r = sd_bus_message_read(m, "u", &ts);
    if (r < 0) return r;
    event(self(userdata), id, kind);
    return sd_bus_reply_method_return(m, "");
  }

  static int onEventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    while (r >= 0) {
      // Returns 0 at the end of the array, which ends the loop without an error; a negative value
      // ends it as a failure. Events ahead of a malformed one have been delivered by then.
      r = sd_bus_message_enter_container(m, 'r', "isvu");
      if (r <= 0) break;
      int32_t id = 0;
      const char* kind = nullptr;
      uint32_t ts = 0;
      r = sd_bus_message_read(m, "is", &id, &kind);
      if (r >= 0) r = sd_bus_message_skip(m, "v");
      if (r >= 0) r = sd_bus_message_read(m, "u", &ts);
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r >= 0) event(self(userdata), id, kind);
    }
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
    // The count 0 makes an empty array, so no id is reported as unknown, even if event ignored
    // some.
    return sd_bus_reply_method_return(m, "ai", 0);
  }

  // False tells the host that it need not refetch before showing the menu; changes are announced
  // through LayoutUpdated instead.
  static int aboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "b", 0);
  }
  static int aboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    // Two empty arrays, one count for each.
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }

  static int menuProp(sd_bus*, const char*, const char*, const char* property,
                      sd_bus_message* reply, void*, sd_bus_error*) {
    std::string_view p = property;
    if (p == "Version") return sd_bus_message_append(reply, "u", 3);
    if (p == "IconThemePath") return sd_bus_message_append(reply, "as", 0);
    // Both remaining string properties end here: TextDirection gives "ltr" and Status gives
    // "normal".
    return sd_bus_message_append(reply, "s", p == "TextDirection" ? "ltr" : "normal");
  }

  // ---- the watcher ----
  static int registered(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // A failed registration is logged and the icon keeps running; ownerChanged tries again when a
    // watcher takes the name.
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      self(userdata)->logf_("tray: registering with the item watcher: %s",
                            e->message ? e->message : e->name);
    }
    return 0;
  }
  // Asks the watcher to show the item without waiting for the answer, which arrives in registered
  // on the bus thread. The bus is a parameter because Register calls this before bus_ is set. With
  // no slot kept, the pending call belongs to the bus, so the Icon must outlive it.
  static void registerItem(Icon* ic, sd_bus* b) {
    int r = sd_bus_call_method_async(b, nullptr, kWatcher, kWatcherPath, kWatcher,
                                     "RegisterStatusNotifierItem", registered, ic, "s",
                                     ic->busName_.c_str());
    if (r < 0) ic->logf_("tray: registering with the item watcher: %v", sdbus::busError("call", r));
  }
  // The watcher came (back): register again.
  static int ownerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *from = nullptr, *to = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0) return 0;
    // The new owner is empty when the watcher leaves the bus, and then there is nothing to
    // register with.
    if (to && *to) registerItem(self(userdata), sd_bus_message_get_bus(m));
    return 0;
  }
};

namespace {

// The signatures must match what itemProp appends for each name. Properties flagged CONST may be
// cached by clients for good; IconPixmap and ToolTip are not flagged, as SetIcon and SetTooltip
// change them and the loop announces that with NewIcon and NewToolTip.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", Callbacks::itemProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", Callbacks::itemProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", Callbacks::itemProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", Callbacks::itemProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", Callbacks::itemProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", Callbacks::itemProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", Callbacks::itemProp, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", Callbacks::itemProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", Callbacks::itemProp, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", Callbacks::itemProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", Callbacks::itemProp, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", Callbacks::itemProp, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", Callbacks::itemProp, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", Callbacks::itemProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", Callbacks::itemProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", Callbacks::activate, 0),
    SD_BUS_METHOD("ContextMenu", "ii", "", Callbacks::ignore, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", Callbacks::ignore, 0),
    SD_BUS_METHOD("Scroll", "is", "", Callbacks::ignore, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// Each result signature here is the one its callback builds by hand, so a change to either side
// needs the other changed as well.
const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", Callbacks::menuProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", Callbacks::menuProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", Callbacks::menuProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", Callbacks::menuProp, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", Callbacks::getLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", Callbacks::getGroupProperties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", Callbacks::getProperty, 0),
    SD_BUS_METHOD("Event", "isvu", "", Callbacks::onEvent, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", Callbacks::onEventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", Callbacks::aboutToShow, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", Callbacks::aboutToShowGroup, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

// Shared by all icons of the process, so that two of them with the same pid still ask for
// different bus names, ending in -1 and -2 for instance.
std::atomic<int> nextIcon{1};

}  // namespace

// ---- Item ----

template <typename F>
void Item::change(F fn) {
  // Held while fn runs, so fn should do no more than set fields and must not call back into the
  // Icon. The index stays valid because rows are appended but not removed or reordered.
  std::lock_guard l(icon_->mu_);
  Icon::Row& row = icon_->rows_[static_cast<size_t>(id_ - 1)];
  Icon::Row before = row;
  fn(row);
  // Hosts fetch the whole layout again on each LayoutUpdated: signal real changes only.
  if (!(row == before)) icon_->markLocked(Icon::kLayout);
}

void Item::SetTitle(std::string_view title) {
  change([&](Icon::Row& r) { r.title = title; });
}
void Item::SetTooltip(std::string_view tooltip) {
  change([&](Icon::Row& r) { r.tooltip = tooltip; });
}
void Item::Enable() {
  change([](Icon::Row& r) { r.enabled = true; });
}
void Item::Disable() {
  change([](Icon::Row& r) { r.enabled = false; });
}
// A click does not change the mark by itself: event just posts to the channel, and the owner
// answers with Check or Uncheck. On a row without a checkbox the flag is stored and the layout
// signalled, but props does not send it.
void Item::Check() {
  change([](Icon::Row& r) { r.checked = true; });
}
void Item::Uncheck() {
  change([](Icon::Row& r) { r.checked = false; });
}
void Item::Hide() {
  change([](Icon::Row& r) { r.visible = false; });
}
void Item::Show() {
  change([](Icon::Row& r) { r.visible = true; });
}
// Reports the state last set by the program, not what a host may be displaying.
bool Item::Checked() const {
  std::lock_guard l(icon_->mu_);
  return icon_->rows_[static_cast<size_t>(id_ - 1)].checked;
}

// ---- Icon ----

Icon::Icon(std::string id, types::logger::Logf logf) : id_(std::move(id)), logf_(std::move(logf)) {}

// Harmless after an explicit Remove, which leaves nothing joinable, wake_ at -1 and closed_ set.
Icon::~Icon() { Remove(); }

// Stored without mu_, and the bus thread reads it without mu_ too. Setting it before Register
// starts that thread is what keeps the two apart.
void Icon::SetOnLeftClick(std::function<void()> fn) { onLeftClick_ = std::move(fn); }

std::string Icon::BusName() const {
  std::lock_guard l(mu_);
  return busName_;
}

Item* Icon::AddItem(std::string_view title, std::string_view tooltip) {
  return addItem(Row{.title = std::string(title), .tooltip = std::string(tooltip)});
}

Item* Icon::AddCheckbox(std::string_view title, std::string_view tooltip, bool checked) {
  return addItem(Row{.checkbox = true,
                     .checked = checked,
                     .title = std::string(title),
                     .tooltip = std::string(tooltip)});
}

Item* Icon::addItem(Row r) {
  std::lock_guard l(mu_);
  // Separators take ids as well, so after an item and a separator the next item gets id 3. The id
  // is computed before the row is appended and must equal its index plus one.
  auto id = static_cast<int32_t>(rows_.size() + 1);
  // Items live on the heap, so the pointers given out and the one in the row survive growth of the
  // vector. Plain new is used because the constructor is private to Item and its friends, out of
  // reach for make_unique.
  items_.push_back(std::unique_ptr<Item>(new Item(this, id)));
  r.item = items_.back().get();
  rows_.push_back(std::move(r));
  markLocked(kLayout);
  return items_.back().get();
}

void Icon::AddSeparator() {
  std::lock_guard l(mu_);
  // The row has no Item, so rows_ and items_ do not share indices; a row finds its Item through
  // the pointer.
  rows_.push_back(Row{.separator = true});
  markLocked(kLayout);
}

// The caller must hold mu_. Before Register wake_ is -1, so the bits just collect and the loop's
// first pass signals them. Afterwards the write wakes poll; the eventfd adds up writes, so several
// changes may lead to a single wake-up.
void Icon::markLocked(uint32_t dirty) {
  dirty_ |= dirty;
  if (dirty & kLayout) revision_++;
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
}

void Icon::SetIcon(std::string_view ico) {
  // Decoded before the lock is taken, so the bus thread is not held up by the work and a failure
  // leaves the present images in place.
  auto ps = DecodeICO(ico);
  if (!ps.has_value()) {
    logf_("tray: set icon: %v", ps.error());
    return;
  }
  std::lock_guard l(mu_);
  pixmaps_ = std::move(*ps);
  markLocked(kIcon);
}

void Icon::SetTooltip(std::string_view text) {
  std::lock_guard l(mu_);
  if (tooltip_ == text) return;
  tooltip_ = text;
  markLocked(kTooltip);
}

// Returns an error from any set-up step before a thread is started. The objects and the watcher
// match are in place before the name is requested, so whoever sees the name can already query the
// item, and a watcher that appears during set-up is noticed.
base::Error Icon::Register(std::function<void()> ready) {
  auto bus = std::make_unique<Bus>();
  int r = sd_bus_open_user(&bus->b);
  if (r < 0) return sdbus::busError("connecting to the session bus", r);
  std::string name = base::Sprintf("org.kde.StatusNotifierItem-%d-%d", getpid(), nextIcon++);
  struct {
    const char* path;
    const char* iface;
    const sd_bus_vtable* vtable;
  } objects[] = {{kItemPath, kItemIface, kItemVtable}, {kMenuPath, kMenuIface, kMenuVtable}};
  for (const auto& o : objects) {
    sd_bus_slot* slot = nullptr;
    r = sd_bus_add_object_vtable(bus->b, &slot, o.path, o.iface, o.vtable, this);
    if (r < 0) return sdbus::busError(base::Sprintf("publishing %s", o.iface), r);
    bus->slots.push_back(slot);
  }
  sd_bus_slot* slot = nullptr;
  std::string match = base::Sprintf(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='%s'",
      kWatcher);
  r = sd_bus_add_match(bus->b, &slot, match.c_str(), Callbacks::ownerChanged, this);
  if (r < 0) return sdbus::busError("watching the item watcher", r);
  bus->slots.push_back(slot);
  // Flags 0 neither queue for the name nor replace an owner: a name already taken is an error.
  r = sd_bus_request_name(bus->b, name.c_str(), 0);
  if (r < 0) return sdbus::busError(base::Sprintf("requesting %s", name), r);
  // The last step that can fail, so no error return has to close it. Non-blocking mode keeps
  // writers under mu_ from stalling on it.
  int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return sdbus::busError("eventfd", -errno);
  {
    // markLocked may be running on another thread and reads wake_ under this lock. busName_ has to
    // be set before registerItem, which sends it.
    std::lock_guard l(mu_);
    busName_ = name;
    wake_ = efd;
  }
  Callbacks::registerItem(this, bus->b);
  // Must come before the thread starts, as loop reads bus_ at once. From here on the connection is
  // used by that thread alone until Remove has joined it.
  bus_ = std::move(bus);
  thread_ = std::jthread([this] { loop(); });
  // A separate thread lets ready build the menu, or block, while the bus thread is already
  // answering hosts.
  if (ready) readyTask_ = std::jthread(std::move(ready));
  return nullptr;
}

void Icon::loop() {
  sd_bus* b = bus_->b;
  while (!stop_.load()) {
    int r;
    // Handles messages until nothing is left, running the callbacks on this thread. Messages
    // already read into sd-bus's queue do not make the descriptor readable, so polling earlier
    // could leave them waiting.
    while ((r = sd_bus_process(b, nullptr)) > 0) {
    }
    if (r < 0) {
      logf_("tray: bus: %v", sdbus::busError("processing", r));
      return;
    }
    uint32_t dirty, rev;
    {
      // Takes and clears the bits in one step. A change made later sets them again and writes to
      // the eventfd, so the poll below returns at once and nothing is missed. Changes in between
      // are merged: three new rows from revision 1 can give a single LayoutUpdated with revision
      // 4.
      std::lock_guard l(mu_);
      dirty = dirty_;
      dirty_ = 0;
      rev = revision_;
    }
    if (dirty & kIcon) r = sd_bus_emit_signal(b, kItemPath, kItemIface, "NewIcon", "");
    if (dirty & kTooltip) r = sd_bus_emit_signal(b, kItemPath, kItemIface, "NewToolTip", "");
    if (dirty & kLayout) {
      // Parent 0 is the root, so the host refetches the whole menu.
      r = sd_bus_emit_signal(b, kMenuPath, kMenuIface, "LayoutUpdated", "ui", rev, 0);
    }
    if (r < 0) logf_("tray: bus: %v", sdbus::busError("signal", r));
    uint64_t usec = UINT64_MAX;
    int timeout = -1;
    // sd-bus gives an absolute time on the monotonic clock, while poll wants milliseconds from
    // now. UINT64_MAX means no deadline, which leaves -1, an unlimited wait.
    if (sd_bus_get_timeout(b, &usec) >= 0 && usec != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
      // Rounded up, so that 1500 us left become 2 ms and 400 us become 1 ms; rounding down to 0
      // would spin until the deadline. The cap of 60000 ms keeps the value within int, and waking
      // early just costs another pass.
      timeout = usec <= nowUs
                    ? 0
                    : static_cast<int>(std::min<uint64_t>((usec - nowUs + 999) / 1000, 60000));
    }
    // wake_ is read without mu_ here: it was set before this thread started and is closed after
    // the thread has been joined. The requested bus events include writing when output is queued.
    pollfd fds[2] = {{sd_bus_get_fd(b), static_cast<short>(sd_bus_get_events(b)), 0},
                     {wake_, POLLIN, 0}};
    // An interrupted poll is no error: revents are still zero, so the loop simply goes round
    // again.
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
      logf_("tray: bus: %v", sdbus::busError("poll", -errno));
      return;
    }
    if (fds[1].revents & POLLIN) {
      // One read resets the counter, however many writes it holds. Left unread, it would make each
      // later poll return immediately.
      uint64_t n;
      (void)!read(wake_, &n, sizeof n);
    }
  }
}

// Joins both threads, so it must not be called from the left-click handler or from ready. It waits
// for ready to finish by itself, as nothing tells that task to stop; joining it first means it no
// longer adds rows during the teardown.
void Icon::Remove() {
  if (readyTask_.joinable()) readyTask_.join();
  // Set before the wake-up, so that the loop finds it when poll returns.
  stop_.store(true);
  {
    std::lock_guard l(mu_);
    if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!write(wake_, &one, sizeof one);
    }
  }
  // mu_ is released by now: callbacks still running on the bus thread take it, and joining with it
  // held could deadlock.
  if (thread_.joinable()) thread_.join();
  // Closing the connection gives up the bus name, which withdraws the item. It waits for the join
  // because loop uses the bus until it returns.
  bus_.reset();
  std::lock_guard l(mu_);
  if (wake_ >= 0) close(wake_);
  // Back to -1, so later setters skip the write and a second Remove does not close the descriptor
  // again.
  wake_ = -1;
  for (auto& it : items_) {
    // Ends the wait of whoever is reading clicks. The Items themselves stay until the Icon is
    // destroyed, and closed_ keeps a second Remove from closing their channels twice.
    if (!closed_) it->clicked_.Close();
  }
  closed_ = true;
}

}  // namespace winapi::shellnotify
