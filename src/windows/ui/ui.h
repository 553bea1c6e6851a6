// The embedded ui/ tree: the panel, sign-in and update pages with their script and styles,
// compiled into the program.
//
//   if (auto f = windows::ui::Find("panel.html")) respond(200, f->ContentType, f->Data);
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace windows::ui {

struct File {
  std::string_view Data;
  std::string_view ContentType;  // from the name's extension; empty when it has no known type
};

// The file at path, relative to the ui/ tree and already cleaned ("panel.html", no leading "/").
// Names match exactly; directories and anything outside the tree are not found.
std::optional<File> Find(std::string_view path);

// The names of every embedded file, in table order.
std::vector<std::string_view> Names();

// The content type for a path's extension (the text from the last "." after the last "/"):
// ".js" is "text/javascript; charset=utf-8", ".html" and ".css" carry "; charset=utf-8" as well,
// other known extensions their standard type; empty for unknown ones and for no extension.
std::string_view ContentType(std::string_view path);

}  // namespace windows::ui
