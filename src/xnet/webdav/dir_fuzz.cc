// Fuzzes name resolution of the directory file system and the handler's methods on fuzzed
// paths: every resolved path lies at or below the root, and no request touches what lies beside
// the served directory.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "base/http/request.h"
#include "testing/fuzzdir.h"
#include "testing/httprecorder.h"
#include "xnet/webdav/file.h"

namespace {

using namespace xnet::webdav;

[[noreturn]] void Die(const char* what, std::string_view in) {
  std::fprintf(stderr, "%s: input %.*s\n", what, int(in.size()), in.data());
  std::abort();
}

// Built once and shared by all inputs, so what one request leaves under share is there for the
// next. The constructor puts two entries under top, share and sentinel, which is the count checked
// after each request.
struct Tree {
  Tree() : top(testing::fuzz::TempDir("webdav-dir")) {
    root = top + "/share";
    std::filesystem::create_directories(root);
    std::ofstream(top + "/sentinel") << "secret";
    h.FileSystem = std::make_shared<Dir>(root);
    h.LockSystem = NewMemLS();
  }
  std::string top, root;
  Handler h;
};

// The character after the prefix must be a slash: for root /t/share, /t/share/a passes and
// /t/shared does not.
bool below(const std::string& p, const std::string& root) {
  return p == root || (p.starts_with(root) && p[root.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tree t;
  if (size < 2) return 0;
  static constexpr const char* kMethods[] = {"GET",  "PUT",  "DELETE",   "MKCOL",     "COPY",
                                             "MOVE", "LOCK", "PROPFIND", "PROPPATCH", "OPTIONS"};
  const char* method = kMethods[data[0] % 10];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // "<path>\n<destination>" for COPY and MOVE.
  std::string path(rest.substr(0, rest.find('\n')));
  // Without a newline the destination is /d, so a lone path still gives COPY and MOVE somewhere to
  // go. Later newlines stay part of the destination.
  std::string dest = rest.find('\n') == std::string_view::npos
                         ? "/d"
                         : std::string(rest.substr(rest.find('\n') + 1));

  Dir d(t.root);
  // Resolve gives no path for a name with a NUL byte, which counts as a refusal and not as a
  // failure.
  if (auto p = d.Resolve(path); p && !below(*p, t.root)) Die("resolved outside the root", path);

  base::http::Request r;
  r.Method = method;
  r.URL.Path = path;
  r.Host = "f.test";
  r.Header.Set("Destination", dest);
  r.Header.Set("Overwrite", "T");
  r.Body = base::http::BodyOf("x");
  r.ContentLength = 1;
  testing::http::Recorder rec;
  t.h.ServeHTTP(rec, r);

  std::ifstream s(t.top + "/sentinel");
  std::string got((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
  // A sentinel that was removed or cannot be opened reads as empty, so this one comparison catches
  // deletion as well as changed content.
  if (got != "secret") Die("sentinel touched", rest);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(t.top)) {
    (void)e;
    entries++;
  }
  if (entries != 2) Die("a file appeared beside the share", rest);
  if (!std::filesystem::is_directory(t.root)) Die("the share itself went away", rest);
  return 0;
}
