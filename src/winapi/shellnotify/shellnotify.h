// The notification-area icon with its menu: a StatusNotifierItem with a dbusmenu on the session
// bus, registered with the item watcher (again whenever the watcher comes back). The icon's
// images come from ICO bytes, its tool-tip is the item's ToolTip, each menu row carries its
// tool-tip as an extra "tooltip" property. The bus work runs on a thread of the Icon's own; a
// left click (Activate) calls the left-click handler there, a row's "clicked" event goes to the
// row's click channel.
//
//   shellnotify::Icon icon;
//   icon.SetOnLeftClick([&] { ui.Do(toggle); });
//   icon.Register([&] { auto* quit = icon.AddItem("Quit", ""); ... });
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/errors.h"
#include "base/sync.h"
#include "types/logger/logger.h"
#include "winapi/shellnotify/ico.h"

namespace winapi::shellnotify {

class Icon;
struct Callbacks;

// One menu row; owned by its Icon, valid until the Icon is destroyed. Any thread.
class Item {
 public:
  void SetTitle(std::string_view title);
  void SetTooltip(std::string_view tooltip);
  void Enable();
  void Disable();
  void Check();
  void Uncheck();
  void Hide();
  void Show();
  bool Checked() const;
  // One value per click of a shown, enabled row; closed when the icon is removed.
  const base::Chan<bool>& Clicked() const { return clicked_; }

 private:
  friend class Icon;
  struct Callbacks;
  Item(Icon* icon, int32_t id) : icon_(icon), id_(id) {}
  template <typename F>
  void change(F fn);

  Icon* icon_;
  int32_t id_;
  base::Chan<bool> clicked_{8};
};

class Icon {
 public:
  // id names the item to the watcher and in its bus name.
  explicit Icon(std::string id = "ostrel", types::logger::Logf logf = {});
  ~Icon();
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;

  // Called on the bus thread for each left click; set before Register.
  void SetOnLeftClick(std::function<void()> fn);
  // Connects to the session bus, publishes the item and its menu, asks the watcher to show it,
  // and then calls ready on a task of its own.
  base::Error Register(std::function<void()> ready);
  // Menu rows, appended in order; any thread.
  Item* AddItem(std::string_view title, std::string_view tooltip);
  Item* AddCheckbox(std::string_view title, std::string_view tooltip, bool checked);
  void AddSeparator();
  // Sets the icon from an ICO file's bytes; an undecodable one is logged and changes nothing.
  void SetIcon(std::string_view ico);
  // Sets the item's tool-tip; the same text again signals nothing.
  void SetTooltip(std::string_view text);
  // Withdraws the item from the bus and ends its thread; the rows' click channels close.
  void Remove();
  // The item's bus name ("org.kde.StatusNotifierItem-<pid>-<n>"), once registered.
  std::string BusName() const;

 private:
  friend class Item;
  friend struct Callbacks;
  struct Row {
    bool separator = false;
    bool checkbox = false;
    bool checked = false;
    bool enabled = true;
    bool visible = true;
    std::string title{};
    std::string tooltip{};
    Item* item = nullptr;
    bool operator==(const Row&) const = default;
  };
  struct Bus;
  enum Dirty : uint32_t { kIcon = 1, kTooltip = 2, kLayout = 4 };

  Item* addItem(Row r);
  void markLocked(uint32_t dirty);
  void loop();

  std::string id_;
  types::logger::Logf logf_;
  std::function<void()> onLeftClick_;

  mutable base::Mutex mu_;  // guards everything below
  std::vector<Row> rows_;   // rows_[i] has menu id i + 1
  std::vector<std::unique_ptr<Item>> items_;
  std::vector<Pixmap> pixmaps_;
  std::string tooltip_;
  uint32_t revision_ = 1;
  uint32_t dirty_ = 0;
  std::string busName_;
  bool closed_ = false;  // the click channels are closed

  std::unique_ptr<Bus> bus_;  // the bus thread's; set up by Register
  int wake_ = -1;             // eventfd: state changed or Remove
  std::atomic<bool> stop_{false};
  std::jthread thread_;
  std::jthread readyTask_;
};

}  // namespace winapi::shellnotify
