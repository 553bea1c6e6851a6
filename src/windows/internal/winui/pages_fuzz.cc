// Page messages and asset requests as a page or its loads make them. A message is a page
// command or nothing; a request is answered from ui/ only, never above it, and a file that is
// served is the one its cleaned path names.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "winapi/webview2/webview2.h"
#include "windows/internal/winui/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wi = windows::internal::winui;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto m = wi::parsePageMessage(in); m && in.front() != '{') {
    base::Fatal("parsePageMessage took a message that is no object");
  }

  static const wi::Files files = {{"ui/panel.html", "panel"},
                                  {"ui/a/b.js", "js"},
                                  {"assets/tray-dark.ico", "icon"},
                                  {"secret", "outside"}};
  for (std::string uri : {std::string(wi::kBaseAddress) + std::string(in), std::string(in)}) {
    wi::Served s = wi::serveFile(files, uri);
    if (s.path.empty() || s.path[0] != '/' || s.path.find("/../") != std::string::npos ||
        s.path.ends_with("/..")) {
      base::Fatal("serveFile's cleaned path climbs: " + s.path);
    }
    if (s.status == 200) {
      auto it = files.find("ui/" + s.path.substr(1));
      if (it == files.end() || it->second != s.body) base::Fatal("serveFile served another file");
    } else if (s.status != 404 || !s.body.empty()) {
      base::Fatal("serveFile answered neither 200 nor an empty 404");
    }
    auto r = winapi::webview2::Environment::CreateWebResourceResponse(s.body, s.status, s.reason,
                                                                      s.headers);
    if (!r) base::Fatal("serveFile's answer is no valid response");
  }
  return 0;
}
