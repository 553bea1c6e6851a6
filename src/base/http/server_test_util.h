// Helpers for the server tests: a server on one end of a pipe, and raw reads and writes.
#pragma once

#include <gmock/gmock.h>

#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "base/net/pipe.h"

namespace base::http {

// Runs a shell command under a time bound; returns its exit status and output (stdout and
// stderr).
inline std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string full = "timeout 60 " + cmd + " 2>&1";
  FILE* f = popen(full.c_str(), "r");
  if (!f) return {-1, ""};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

inline void WriteAll(net::Conn& c, std::string_view s) {
  c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Reads until EOF or error (with a 10 s bound).
inline std::string ReadAllFrom(net::Conn& c) {
  c.SetReadDeadline(Now().Add(10 * Second));
  std::string out;
  uint8_t buf[8192];
  for (;;) {
    auto [n, err] = c.Read(buf);
    out.append(reinterpret_cast<char*>(buf), n);
    if (err) return out;
  }
}

inline int Count(std::string_view s, std::string_view sub) {
  int n = 0;
  for (size_t p = s.find(sub); p != s.npos; p = s.find(sub, p + sub.size())) n++;
  return n;
}

// A server serving one end of a pipe; the test drives the other end.
struct PipeServer {
  explicit PipeServer(Handler h, std::function<void(Server&)> configure = nullptr) {
    srv.Handler = std::move(h);
    if (configure) configure(srv);
    auto [a, b] = net::Pipe();
    client = std::move(a);
    t = std::thread([this, b = std::move(b)]() mutable { srv.ServeConn(std::move(b)); });
  }
  ~PipeServer() {
    client->Close();
    Join();
  }
  void Join() {
    if (t.joinable()) t.join();
  }
  // Writes on a thread of its own (pipe writes wait for the reader).
  void Write(std::string s) {
    if (writer.joinable()) writer.join();
    writer = std::thread([this, s = std::move(s)] { WriteAll(*client, s); });
    writer.join();
  }
  // Sends request (then more, separately) and reads until the server closes.
  std::string Exchange(std::string request, std::string more = "") {
    std::thread w([&] {
      WriteAll(*client, request);
      if (!more.empty()) WriteAll(*client, more);
    });
    std::string out = ReadAllFrom(*client);
    client->Close();
    w.join();
    return out;
  }
  std::string ReadAll() { return ReadAllFrom(*client); }
  // Reads until the bytes read end with marker (10 s bound).
  std::string ReadUntil(std::string_view marker) {
    client->SetReadDeadline(Now().Add(10 * Second));
    std::string out;
    uint8_t b;
    while (!out.ends_with(marker)) {
      auto [n, err] = client->Read(std::span<uint8_t>(&b, 1));
      if (err) break;
      out += static_cast<char>(b);
    }
    return out;
  }

  Server srv;
  std::unique_ptr<net::Conn> client;
  std::thread t, writer;
};

}  // namespace base::http
