// ostrel-testupdate: the test update server as a program, for tests in other processes.
//
//   ostrel-testupdate --dir DIR [--key PEM] [--addr 127.0.0.1:0]
//                     [--file /path=FILE]... [--feed /path=VERSION [--package ARCH=/path]...]
//
// Serves each FILE at its path, and a feed at the --feed path whose release has the given
// version and a package for each --package, made from a file served at that path. Prints
// "url=<base URL>", "key=<update key>" and "ca=<CA file>", then serves until its standard input
// ends.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "testing/updateserver/updateserver.h"

namespace {

int Usage(const char* why) {
  std::fprintf(stderr, "ostrel-testupdate: %s\n", why);
  return 2;
}

// Splits "a=b" at its first "=".
bool Pair(const std::string& arg, std::string* a, std::string* b) {
  size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *a = arg.substr(0, eq);
  *b = arg.substr(eq + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, key, addr = "127.0.0.1:0", feedPath, version;
  std::vector<std::pair<std::string, std::string>> files, packages;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return Usage(("missing value of " + flag).c_str());
    std::string v = argv[++i], a, b;
    if (flag == "--dir") {
      dir = v;
    } else if (flag == "--key") {
      key = v;
    } else if (flag == "--addr") {
      addr = v;
    } else if (flag == "--file" && Pair(v, &a, &b)) {
      files.emplace_back(a, b);
    } else if (flag == "--feed" && Pair(v, &a, &b)) {
      feedPath = a;
      version = b;
    } else if (flag == "--package" && Pair(v, &a, &b)) {
      packages.emplace_back(a, b);
    } else {
      return Usage(("bad argument " + flag + " " + v).c_str());
    }
  }
  if (dir.empty()) return Usage("--dir is required");
  auto s = testing::updateserver::Server::Start(dir, key, addr);
  if (!s) return Usage(s.error().String().c_str());
  std::map<std::string, std::string> bodies;
  for (const auto& [path, file] : files) {
    auto data = base::ReadWholeFile(file);
    if (!data) return Usage(("cannot read " + file).c_str());
    bodies[path] = *data;
    (*s)->Publish(path, *data);
  }
  if (!feedPath.empty()) {
    std::map<std::string, std::string> pkgs;
    for (const auto& [arch, path] : packages) {
      if (!bodies.contains(path)) return Usage(("no --file for package " + path).c_str());
      pkgs[arch] = (*s)->PackageJSON((*s)->URL() + path, bodies[path]);
    }
    (*s)->Publish(feedPath, (*s)->Feed(testing::updateserver::Server::Release(version, {}, pkgs)));
  }
  std::printf("url=%s\nkey=%s\nca=%s/ca.crt\n", (*s)->URL().c_str(), (*s)->PublicKey().c_str(),
              dir.c_str());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  (*s)->Close();
  return 0;
}
