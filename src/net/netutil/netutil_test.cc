#include "net/netutil/netutil.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/net/pipe.h"

namespace net::netutil {
namespace {

TEST(OneConnListenerTest, HandsOutOneConnection) {
  auto [a, b] = base::net::Pipe();
  auto* raw = a.get();
  auto l = NewOneConnListener(std::move(a), dummyAddr("one-conn-listener"));
  EXPECT_EQ(l->LocalAddr().String(), "one-conn-listener");
  EXPECT_EQ(l->LocalAddr().Network, "one-conn-listener");
  auto c = l->Accept();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->get(), raw);
  EXPECT_TRUE(base::Is(l->Accept().error(), base::io::ErrEOF));

  auto [x, y] = base::net::Pipe();
  auto l2 = NewOneConnListener(std::move(x), dummyAddr("one-conn-listener"));
  EXPECT_FALSE(l2->Close());
  EXPECT_TRUE(base::Is(l2->Accept().error(), base::io::ErrEOF));
}

TEST(DrainBufConnTest, BufferedBytesFirst) {
  auto [a, b] = base::net::Pipe();
  std::thread w([&b = b] {
    b->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3));
    b->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("defgh"), 5));
  });
  auto br = std::make_unique<base::io::BufReader>(*a);
  auto peek = br->Peek(3);  // reads ahead exactly the first write
  ASSERT_TRUE(peek);
  auto c = NewDrainBufConn(std::move(a), std::move(br));
  uint8_t buf[10];
  auto r1 = c->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r1.n), "abc");
  auto r2 = c->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r2.n), "defgh");
  w.join();
}

TEST(AltConnTest, DataGoesToTheReadWriteCloser) {
  auto [a, b] = base::net::Pipe();
  auto [data, peer] = base::net::Pipe();
  auto addrs = a->LocalAddr().String();
  std::unique_ptr<base::io::ReadWriteCloser> rwc = std::move(data);
  auto c = NewAltReadWriteCloserConn(std::move(rwc), std::move(a));
  EXPECT_EQ(c->LocalAddr().String(), addrs);
  std::thread w([&p = peer] {
    p->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hi"), 2));
  });
  uint8_t buf[4];
  auto r = c->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hi");
  w.join();
  EXPECT_FALSE(c->Close());
  auto after = peer->Read(buf);
  EXPECT_TRUE(after.err);  // closing closed the data stream
  EXPECT_TRUE(NewDefaultTransport());
}

}  // namespace
}  // namespace net::netutil
