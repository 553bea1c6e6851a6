/*
 * Looks pages up in the generated table by walking kFiles up to kFileCount. Find pairs an entry's
 * bytes with what ContentType derives from its name, so the table itself stores no types. Names
 * gives the keys that Find accepts, which lets a caller list the tree and then fetch each entry.
 */
#include "windows/ui/ui.h"

#include <algorithm>
#include <array>
#include <utility>

#include "windows/ui/table.h"

namespace windows::ui {

std::optional<File> Find(std::string_view path) {
  for (size_t i = 0; i < kFileCount; i++) {
    const Entry& e = kFiles[i];
    if (e.Name == path) {
      // Nothing is copied: the view points at the entry's own bytes, and its length comes from
      // Size, not from a terminator.
      return File{std::string_view(reinterpret_cast<const char*>(e.Data), e.Size),
                  ContentType(e.Name)};
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> Names() {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < kFileCount; i++) out.push_back(kFiles[i].Name);
  return out;
}

std::string_view ContentType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kTypes{{
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".ttf", "font/ttf"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // The dot stays in ext: "x.min.css" gives ".css", while "a." gives ".", which matches no entry.
  std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    // Extensions compare without regard to ASCII case, as the platform's type table does.
    if (e.size() == ext.size() && std::equal(e.begin(), e.end(), ext.begin(), [](char a, char b) {
          // Only the path's character is folded, so keys in kTypes must be lower case to match.
          return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b);
        })) {
      return type;
    }
  }
  return {};
}

}  // namespace windows::ui
