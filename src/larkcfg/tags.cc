#include "larkcfg/tags.h"

namespace larkcfg {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

base::Error CheckTag(std::string_view tag) {
  constexpr std::string_view kPrefix = "tag:";
  if (!tag.starts_with(kPrefix)) return base::NewError("tags must start with 'tag:'");
  std::string_view name = tag.substr(kPrefix.size());
  if (name.empty()) return base::NewError("tag names must not be empty");
  if (!isLetter(name[0])) return base::NewError("tag names must start with a letter, after 'tag:'");
  for (char c : name) {
    if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '-')
      return base::NewError("tag names can only contain numbers, letters, or dashes");
  }
  return nullptr;
}

}  // namespace larkcfg
