// TCP stream throughput over base::net on loopback against a plain blocking-socket copy loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/net/net.h"
#include "bench.h"

namespace {

constexpr size_t kChunk = 64 * 1024;
// The cast matters: 2 << 30 does not fit in a 32-bit int. The total is a whole number of chunks, 2
// GiB / 64 KiB = 32768, so a counter stepping by kChunk lands exactly on it.
constexpr size_t kTotal = size_t(2) << 30;  // bytes per run

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Bytes per second through base::net.
double OurThroughput() {
  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  // Port 0 leaves the choice to the system, so the real address is read back before the writer,
  // which captures it by reference, starts.
  std::string addr = (*ln)->LocalAddr().String();
  std::thread writer([&] {
    auto c = base::net::Dial(base::Background(), "tcp", addr);
    std::vector<uint8_t> buf(kChunk, 'x');
    for (size_t sent = 0; sent < kTotal; sent += kChunk) (*c)->Write(buf);
  });
  auto c = (*ln)->Accept();
  std::vector<uint8_t> buf(kChunk);
  // Timing starts once the connection is accepted, which keeps set-up out of the rate.
  auto t0 = std::chrono::steady_clock::now();
  size_t got = 0;
  while (got < kTotal) {
    auto r = (*c)->Read(buf);
    if (r.err) break;
    got += r.n;
  }
  double s = Seconds(t0);
  // Joined after the clock is read, so the writer's wind-down is not timed, and before addr, which
  // it refers to, goes away.
  writer.join();
  return double(got) / s;
}

// Bytes per second through blocking sockets.
double PlainThroughput() {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(ls, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  listen(ls, 1);
  socklen_t len = sizeof sin;
  // Replaces the zero port in sin with the one the kernel picked; the writer connects through this
  // same struct.
  getsockname(ls, reinterpret_cast<sockaddr*>(&sin), &len);
  std::thread writer([&] {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    std::vector<char> buf(kChunk, 'x');
    for (size_t sent = 0; sent < kTotal;) {
      ssize_t n = write(c, buf.data(), buf.size());
      if (n <= 0) break;
      // A write may take only part of the buffer, so progress counts the bytes accepted.
      sent += size_t(n);
    }
    close(c);
  });
  int c = accept(ls, nullptr, nullptr);
  std::vector<char> buf(kChunk);
  auto t0 = std::chrono::steady_clock::now();
  size_t got = 0;
  while (got < kTotal) {
    ssize_t n = read(c, buf.data(), buf.size());
    if (n <= 0) break;
    got += size_t(n);
  }
  double s = Seconds(t0);
  writer.join();
  close(c);
  close(ls);
  return double(got) / s;
}

}  // namespace

int main() {
  // Alternate the two to share out machine noise; report medians.
  std::vector<double> ours, plain;
  for (int i = 0; i < 5; i++) {
    ours.push_back(OurThroughput());
    plain.push_back(PlainThroughput());
  }
  std::sort(ours.begin(), ours.end());
  std::sort(plain.begin(), plain.end());
  // Index 2 of five sorted runs is the median, and the reported ratio is between the two medians,
  // not a median of per-round ratios.
  double o = ours[2] / 1e6, p = plain[2] / 1e6;
  bench::Report("tcp stream throughput", "MB/s", o, p, o / p, false, 0.9);
}
