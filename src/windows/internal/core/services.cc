/*
 * Rewrites engine texts in the product's words, keeps the remembered account record in a file, and
 * places the flyout panel. Rebrand replaces links first and words second, and rebrandErr sends an
 * error's text through it. FileMemory shares one process-wide lock between its saves, while Load
 * takes no lock. The geometry is plain arithmetic without state.
 */
#include "windows/internal/core/services.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>

#include "atomicfile/atomicfile.h"
#include "base/fs.h"
#include "base/json/json.h"
#include "panel/bwconfig/bwconfig.h"
#include "panel/bwconfig/doclinks.h"

#ifndef LK_ENGINE_DOC_DOMAINS
#define LK_ENGINE_DOC_DOMAINS "larkspire.com", "larkspire.io", "larkspire.net"
#endif

namespace windows::internal::core {
namespace {

constexpr std::array<std::string_view, 3> kDocDomains = {LK_ENGINE_DOC_DOMAINS};

struct Pair {
  std::string_view from, to;
};
// In table order: at each position the first row that matches wins.
constexpr Pair kWords[] = {
    {"local Larkspire daemon", "the Ostrel service"},
    {"larkspired", "brackwoodd"},
    {"Larkspire", "Ostrel"},
    {"larkspire", "ostrel"},
    {"Brackwood", "Ostrel"},
    {"larknet", "Network"},
};

std::string replaceWords(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Every left side begins with "l", "L" or "B".
    size_t next = s.find_first_of("lLB", i);
    if (next == std::string_view::npos) next = s.size();
    out.append(s.substr(i, next - i));
    i = next;
    if (i == s.size()) break;
    bool hit = false;
    // The longer "larkspired" stands before "larkspire"; the other way round it would become
    // "ostreld". The scan moves past the replacement, so replaced text is not matched again.
    for (const Pair& w : kWords) {
      if (s.substr(i).starts_with(w.from)) {
        out.append(w.to);
        i += w.from.size();
        hit = true;
        break;
      }
    }
    // A lone "l", "L" or "B" is copied and stepped over, so the loop always advances.
    if (!hit) out += s[i++];
  }
  return out;
}

std::mutex& saveMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string Rebrand(std::string_view text) {
  // Links go first: the word pass would change the domain names and ReplaceLinks would no longer
  // find them.
  const std::string docs = panel::bwconfig::PanelURL("") + "/docs";
  return replaceWords(panel::bwconfig::doclinks::ReplaceLinks(text, docs, kDocDomains));
}

base::Error rebrandErr(const base::Error& err) {
  if (!err) return nullptr;
  return base::NewError(Rebrand(err.String()));
}

Remembered FileMemory::Load() const {
  Remembered r;
  auto data = base::ReadWholeFile(Path);
  if (data) (void)base::json::Unmarshal(*data, r);
  return r;
}

void FileMemory::Save(const Remembered& r) const {
  std::lock_guard lock(saveMu());
  if (r.Empty()) {
    (void)::unlink(Path.c_str());
    return;
  }
  auto js = base::json::Marshal(r);
  if (!js) return;
  const std::string dir = std::filesystem::path(Path).parent_path().string();
  // A bare file name has no parent directory to create.
  if (!dir.empty()) (void)base::MkdirAll(dir, 0700);
  (void)atomicfile::WriteFile(Path, *js, 0600);
}

Rect FlyoutRect(int anchorX, int anchorY, int monLeft, int monTop, int monRight, int monBottom,
                int width, int height, int margin, int workLeft, int workTop, int workRight,
                int workBottom) {
  (void)monBottom;
  // The lower bound is applied last, so a panel wider than the work area keeps its left edge
  // visible.
  auto clampX = [&] {
    int x = anchorX - width / 2;
    x = std::min(x, workRight - margin - width);
    return std::max(x, workLeft + margin);
  };
  auto clampY = [&] {
    int y = anchorY - height / 2;
    y = std::min(y, workBottom - margin - height);
    return std::max(y, workTop + margin);
  };
  int x, y;
  // The taskbar is on the side where the work area falls short of the monitor. If top, left and
  // right all match, the bottom is assumed, which also covers a hidden taskbar.
  if (monTop < workTop) {
    x = clampX();
    y = workTop + margin;
  } else if (monLeft < workLeft) {
    x = workLeft + margin;
    y = clampY();
  } else if (monRight > workRight) {
    x = workRight - margin - width;
    y = clampY();
  } else {
    x = clampX();
    y = workBottom - margin - height;
  }
  return {x, y, x + width, y + height};
}

}  // namespace windows::internal::core
