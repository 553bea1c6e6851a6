// Small services the tray model and its window layer share: error texts in the product's words,
// the memory of the last account's display data, and the flyout panel's geometry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/reflect.h"
#include "base/time.h"
#include "panel/bwstatus/bwstatus.h"

namespace windows::internal::core {

// The engine's words and documentation links in the product's words: links become the Panel's
// documentation address, then words are replaced in one left-to-right pass. Linear in the text.
std::string Rebrand(std::string_view text);
// No error for none, else a plain error holding Rebrand of err's text (it wraps nothing).
base::Error rebrandErr(const base::Error& err);

// What the tray program last knew of the current account; every key omitted when empty.
struct Remembered {
  std::string Profile;  // the login profile the record belongs to
  std::optional<panel::bwstatus::Member> Member;
  std::string Address;
  std::string Network;
  std::string DeviceName;
  // No member, address, network or device name (the profile does not count).
  bool Empty() const { return !Member && Address.empty() && Network.empty() && DeviceName.empty(); }
  friend bool operator==(const Remembered&, const Remembered&) = default;
  LK_RECORD(Remembered, LK_FIELD(Profile, "profile,omitempty"),
            LK_FIELD(Member, "member,omitempty"), LK_FIELD(Address, "address,omitempty"),
            LK_FIELD(Network, "network,omitempty"), LK_FIELD(DeviceName, "device_name,omitempty"));
};

// The file holding one Remembered record. Load and Save report nothing.
struct FileMemory {
  std::string Path;
  // The record in the file; empty when missing or unreadable, partial when damaged.
  Remembered Load() const;
  // Writes r whole (file 0600, directory 0700), or deletes the file when r is empty. Saves of
  // one process are serialised.
  void Save(const Remembered& r) const;
};

// The flyout panel's rectangle near the anchor, beside the taskbar that the monitor and work
// rectangles reveal. All values in physical pixels.
struct Rect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};
Rect FlyoutRect(int anchorX, int anchorY, int monLeft, int monTop, int monRight, int monBottom,
                int width, int height, int margin, int workLeft, int workTop, int workRight,
                int workBottom);

}  // namespace windows::internal::core
