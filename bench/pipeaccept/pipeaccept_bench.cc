// Connections accepted per second on the LocalAPI pipe (safesocket over winio and the winapi
// pipe: peer credentials, the access check and the connection's wrappers) against a bare accept
// loop on a plain Unix socket, driven by the same clients in the same run. Each client connects
// and closes as fast as it can; the server accepts and closes. About 0.5 on an AMD machine
// (release build): the pipe's own work per connection (credentials, access check, skipping
// clients gone before the accept) is about as much as the bare accept's.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "safesocket/safesocket.h"
#include "winapi/pipe.h"

namespace {

constexpr int kClients = 4;
constexpr auto kDuration = std::chrono::milliseconds(1000);

sockaddr_un UnixAddr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  return sa;
}

// Connects to path and closes at once, until the time is up; the connections made.
int64_t Dial(const std::string& path, std::chrono::steady_clock::time_point until) {
  const sockaddr_un sa = UnixAddr(path);
  int64_t n = 0;
  while (std::chrono::steady_clock::now() < until) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      std::this_thread::sleep_for(std::chrono::microseconds(100));  // backlog full
      continue;
    }
    // A byte, so that the pipe does not skip the connection as one gone before its accept.
    (void)!send(fd, "x", 1, MSG_NOSIGNAL);
    close(fd);
    n++;
  }
  return n;
}

// Runs the clients against socket path while accept serves; accepted connections per second.
double AcceptsPerSecond(const std::string& path, const std::function<bool()>& accept) {
  std::atomic<int64_t> accepted{0};
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop.load() && accept()) accepted++;
  });
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++) clients.emplace_back([&] { Dial(path, start + kDuration); });
  for (auto& t : clients) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = double(accepted.load()) / secs;
  stop = true;
  // One more connection wakes an accept that waits (a connect never waits: the socket is
  // non-blocking, and a full backlog means the server has more to accept anyway).
  const sockaddr_un sa = UnixAddr(path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) {
    (void)connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    (void)!send(fd, "x", 1, MSG_NOSIGNAL);
  }
  server.join();
  if (fd >= 0) close(fd);
  return rate;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("lk-bench-pipeaccept-" + std::to_string(getpid()));
  fs::create_directories(dir);
  setenv("LK_WINAPI_ROOT", dir.c_str(), 1);

  const std::string pipe = "\\\\.\\pipe\\lk-bench-pipeaccept";
  auto pl = safesocket::Listen(pipe);
  auto pipe_sock = winapi::PipeSocketPath(pipe);
  if (!pl || !pipe_sock) {
    std::fprintf(stderr, "listen: %s\n", pl ? "no socket path" : pl.error().String().c_str());
    return 1;
  }
  auto pipe_accept = [&] {
    auto c = (*pl)->Accept();
    if (!c) return false;
    (void)(*c)->Close();
    return true;
  };

  const std::string sock = (dir / "plain.sock").string();
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un sa = UnixAddr(sock);
  if (lfd < 0 || bind(lfd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(lfd, 4096) != 0) {
    std::perror("plain socket");
    return 1;
  }
  auto bare_accept = [&] {
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    close(c);
    return true;
  };

  auto r = bench::AlternateRounds(
      3, [&] { return AcceptsPerSecond(*pipe_sock, pipe_accept); },
      [&] { return AcceptsPerSecond(sock, bare_accept); });
  (void)(*pl)->Close();
  close(lfd);
  fs::remove_all(dir);
  bool ok = bench::Report("pipe accept via safesocket+winio vs bare Unix accept", "conn/s",
                          r.candidate, r.baseline, r.ratio, false, 0.35);
  return ok ? 0 : 1;
}
