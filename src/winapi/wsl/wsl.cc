/*
 * Finds the installed distributions by reading one directory and renders their names as wsl.exe
 * prints them. ListOutput marks whatever comes first as the default, so it relies on getting the
 * list in the sorted order Distributions returns.
 */
#include "winapi/wsl/wsl.h"

#include <algorithm>
#include <filesystem>

#include "winapi/knownfolders.h"

namespace winapi::wsl {

std::string DistributionsDir() { return Root() + "/WSL"; }

bool ValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::vector<std::string> Distributions() {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing directory sets ec and gives an empty range, so the result is then an empty list.
  for (const auto& e : std::filesystem::directory_iterator(DistributionsDir(), ec)) {
    std::string name = e.path().filename().string();
    if (ValidName(name) && std::filesystem::is_directory(e.path() / "etc", ec)) {
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ListOutput(const std::vector<std::string>& names) {
  std::string text = "Windows Subsystem for Linux Distributions:\r\n";
  for (size_t i = 0; i < names.size(); i++) {
    text += names[i];
    if (i == 0) text += " (Default)";
    text += "\r\n";
  }
  // The names are ASCII here: UTF-16LE is each byte followed by a zero.
  std::string out;
  out.reserve(2 * text.size());
  for (char c : text) out += c, out += '\0';
  return out;
}

}  // namespace winapi::wsl
