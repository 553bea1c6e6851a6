/*
 * Exercises the pipe through both ends, with std::async supplying the second thread wherever a
 * call has to block until the other end acts. Covered are split reads, deadlines, half-close and
 * full close.
 */
#include "base/net/pipe.h"

#include <gtest/gtest.h>

#include <future>

namespace base::net {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReadN(Conn& c, size_t n) {
  std::string out(n, '\0');
  auto r = io::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  EXPECT_FALSE(r.err) << r.err.String();
  out.resize(r.n);
  return out;
}

TEST(Pipe, SynchronousWithDeadlinesAndClose) {
  auto [a, b] = Pipe();
  auto w = std::async(std::launch::async, [&, &a = a] { return a->Write(Bytes("hello world")); });
  EXPECT_EQ(ReadN(*b, 5), "hello");
  EXPECT_EQ(ReadN(*b, 6), " world");
  EXPECT_EQ(w.get().n, 11u);

  a->SetWriteDeadline(Now().Add(10 * Millisecond));
  EXPECT_TRUE(IsTimeout(a->Write(Bytes("stuck")).err));
  // A zero Time removes the deadline, so later calls aren't bound by the expired one.
  a->SetWriteDeadline(Time());
  b->SetReadDeadline(Now().Add(10 * Millisecond));
  uint8_t buf[4];
  EXPECT_TRUE(IsTimeout(b->Read(buf).err));
  b->SetReadDeadline(Time());

  // A blocked read is released by the writer's half-close with EOF.
  auto r = std::async(std::launch::async, [&, &b = b] {
    uint8_t x[4];
    return b->Read(x);
  });
  // The result is the same if this runs before the Read starts, since Read checks write_closed
  // before it sleeps.
  a->CloseWrite();
  EXPECT_TRUE(Is(r.get().err, io::ErrEOF));

  b->Close();
  EXPECT_TRUE(Is(a->Read(buf).err, io::ErrEOF));
  EXPECT_TRUE(Is(b->Read(buf).err, ErrClosed));
}

TEST(Pipe, CloseReleasesBlockedWriter) {
  auto [a, b] = Pipe();
  auto w = std::async(std::launch::async, [&, &a = a] { return a->Write(Bytes("never read")); });
  // Gives the writer time to block; if the close came first, Write would still return
  // io::ErrClosedPipe with 0 bytes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  b->Close();
  auto r = w.get();
  EXPECT_TRUE(Is(r.err, io::ErrClosedPipe)) << r.err.String();
  EXPECT_EQ(r.n, 0u);
}

}  // namespace
}  // namespace base::net
