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

using panel::bwconfig::doclinks::LabelChar;
using panel::bwconfig::doclinks::TailChar;
using panel::bwconfig::doclinks::WordChar;

bool segmentChar(char c) { return LabelChar(c) || c == '.'; }

// Whether a documentation domain followed by a word boundary starts at q.
bool domainAt(std::string_view s, size_t q) {
  for (std::string_view d : kDocDomains) {
    if (!d.empty() && s.substr(q).starts_with(d)) {
      const size_t e = q + d.size();
      if (WordChar(d.back()) != (e < s.size() && WordChar(s[e]))) return true;
    }
  }
  return false;
}

// Replaces every documentation link, as the expression
//   (https?://)?([a-z0-9-]+\.)*(domain)\b[^\s"'<>)\],]*
// matches leftmost-first, by docs. A link's labels and domain lie in one run of label characters
// and dots (a segment), and its tail runs from the segment to the first stop character, so each
// segment holds at most one match and is looked at once: linear in the text.
std::string replaceLinks(std::string_view s, std::string_view docs) {
  std::string out;
  size_t copied = 0;
  size_t p = 0;
  const size_t n = s.size();
  while (p < n) {
    if (!segmentChar(s[p])) {
      p++;
      continue;
    }
    const size_t a = p;
    size_t b = a;
    while (b < n && segmentChar(s[b])) b++;
    // The earliest start of a match in [a, b): for a domain at q, the labels before it reach
    // back to just after the last empty label (a dot at the segment's start or after a dot).
    size_t best = std::string_view::npos;
    size_t afterEmpty = a;
    for (size_t q = a; q < b && best != a; q++) {
      if (domainAt(s, q)) {
        const size_t start = (q > a && s[q - 1] == '.') ? afterEmpty : q;
        best = std::min(best, start);
      }
      if (s[q] == '.' && (q == a || s[q - 1] == '.')) afterEmpty = q + 1;
    }
    if (best == std::string_view::npos) {
      p = b;
      continue;
    }
    size_t start = best;
    if (start == a) {
      if (a >= copied + 8 && s.substr(a - 8, 8) == "https://") {
        start = a - 8;
      } else if (a >= copied + 7 && s.substr(a - 7, 7) == "http://") {
        start = a - 7;
      }
    }
    size_t end = b;
    while (end < n && TailChar(s[end])) end++;
    out.append(s.substr(copied, start - copied));
    out.append(docs);
    copied = end;
    p = end;
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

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
    for (const Pair& w : kWords) {
      if (s.substr(i).starts_with(w.from)) {
        out.append(w.to);
        i += w.from.size();
        hit = true;
        break;
      }
    }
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
  const std::string docs = panel::bwconfig::PanelURL("") + "/docs";
  return replaceWords(replaceLinks(text, docs));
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
  if (!dir.empty()) (void)base::MkdirAll(dir, 0700);
  (void)atomicfile::WriteFile(Path, *js, 0600);
}

Rect FlyoutRect(int anchorX, int anchorY, int monLeft, int monTop, int monRight, int monBottom,
                int width, int height, int margin, int workLeft, int workTop, int workRight,
                int workBottom) {
  (void)monBottom;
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
