/*
 * Splits slash paths into clean elements and joins them again, with escaping and Unicode helpers
 * beside them. Normalize and Parent both go through CleanAndSplit and Join, so different spellings
 * of a path come out as one string.
 */
#include "drive/driveimpl/shared/pathutil.h"

#include <utf8proc.h>

#include <cstdlib>

#include "base/http/handler.h"
#include "base/http/url.h"
#include "xnet/webdav/xml.h"

namespace drive::driveimpl::shared {

std::vector<std::string> CleanAndSplit(std::string_view p) {
  std::string c = base::http::CleanPath(p);
  std::string_view s = c;
  if (s == ".") s = {};
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::vector<std::string> out;
  size_t i = 0;
  // With no slash left, the rest is the last element. For the root that rest is "", so the result
  // is never empty, which Parent's pop_back relies on.
  while (true) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(i));
      return out;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
}

std::string Normalize(std::string_view p) { return Join(CleanAndSplit(p)); }

std::string Parent(std::string_view p) {
  std::vector<std::string> e = CleanAndSplit(p);
  e.pop_back();
  return Join(e);
}

std::string Join(const std::vector<std::string>& elements) {
  std::string s = "/";
  // {"a", "b"} builds "//a/b", which CleanPath reduces to "/a/b"; empty elements vanish the same
  // way.
  for (const std::string& e : elements) s += "/" + e;
  return base::http::CleanPath(s);
}

std::string JoinEscaped(const std::vector<std::string>& elements) {
  std::vector<std::string> esc;
  esc.reserve(elements.size());
  // Escaping comes before joining, so the slash in "c/d" becomes "%2F" and does not split the
  // element.
  for (const std::string& e : elements) esc.push_back(base::http::PathEscape(e));
  return Join(esc);
}

std::string Base(std::string_view p) {
  if (p.empty() || p == "/") return "";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string NFC(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  const auto n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), utf8proc_ssize_t(s.size()),
                   &out, utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(s);
  std::string r(reinterpret_cast<const char*>(out), size_t(n));
  // utf8proc allocates the result with malloc, so it is freed here after the copy.
  std::free(out);
  return r;
}

std::string EscapeForXML(std::string_view s) { return xnet::webdav::EscapeText(s); }

}  // namespace drive::driveimpl::shared
