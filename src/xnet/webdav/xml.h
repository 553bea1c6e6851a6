// A small XML reader over expat (namespaces resolved, raw inner XML kept) and text escaping.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "xnet/webdav/webdav.h"

namespace xnet::webdav {

// s escaped for XML character data: " ' & < > as character references, tab, line feed and
// carriage return as &#x9; &#xA; &#xD;, characters not allowed in XML (and invalid UTF-8) as
// U+FFFD.
std::string EscapeText(std::string_view s);

// One element of a parsed document.
struct XMLElement {
  XMLName Name;
  std::string Lang;        // its own xml:lang attribute, or empty
  std::string_view Inner;  // the raw bytes between its start and end tags
  bool HasText = false;    // character data (white space included) directly inside
  std::vector<std::unique_ptr<XMLElement>> Children;
};

// Parses a whole document (doctypes and entity declarations refused; at most 10,000 elements,
// 64 levels). The element views point into doc, which must outlive the result.
base::Result<std::unique_ptr<XMLElement>> ParseXML(std::string_view doc);

}  // namespace xnet::webdav
