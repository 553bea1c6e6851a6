// Test helper: a work queue under several producers and workers at once.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

namespace wireguard::device::testing {

// Three producers hand 20000 items each to `send(p, next, burst)` (which queues some prefix of
// the burst, or blocks, and returns how many it took) while six workers take them through
// `recv(w, out)` (0 once closed and drained); then `close()`. Every item must arrive exactly
// once, and each producer's items in order at any one worker.
template <class Send, class Recv, class Close>
void CheckEveryItemOnceInOrder(Send send, Recv recv, Close close) {
  constexpr int kProducers = 3, kWorkers = 6, kPerProducer = 20000;
  std::vector<std::vector<uint64_t>> seen(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&, w] {
      std::array<uint64_t, 4> got;
      for (;;) {
        size_t n = recv(w, std::span(got));
        if (n == 0) return;
        seen[size_t(w)].insert(seen[size_t(w)].end(), got.begin(), got.begin() + ptrdiff_t(n));
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      uint64_t next = 0;
      while (next < kPerProducer) {
        std::array<uint64_t, 5> burst;
        size_t k = std::min<size_t>(1 + next % burst.size(), kPerProducer - next);
        for (size_t i = 0; i < k; i++) burst[i] = uint64_t(p) << 32 | (next + i);
        next += send(p, next, std::span(burst).first(k));
      }
    });
  }
  for (auto& t : producers) t.join();
  close();
  for (auto& t : workers) t.join();
  std::vector<int> count(size_t(kProducers) * kPerProducer);
  for (const auto& s : seen) {
    std::vector<int64_t> last(kProducers, -1);
    for (uint64_t v : s) {
      size_t p = v >> 32, i = v & 0xffffffff;
      ASSERT_LT(p, size_t(kProducers));
      count[p * kPerProducer + i]++;
      EXPECT_GT(int64_t(i), last[size_t(p)]);
      last[size_t(p)] = int64_t(i);
    }
  }
  for (size_t i = 0; i < count.size(); i++) ASSERT_EQ(count[i], 1) << "item " << i;
}

}  // namespace wireguard::device::testing
