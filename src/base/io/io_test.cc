#include "base/io/io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace base::io {
namespace {

using namespace std::chrono_literals;

const Error& ErrTest = Sentinel("test failure");

std::span<uint8_t> Bytes(std::string& s) {
  return {reinterpret_cast<uint8_t*>(s.data()), s.size()};
}

// Serves data in reads of at most `chunk` bytes. At the end it reports `end` (ErrEOF by
// default), together with the last bytes when `end_with_data` is set, as readers may.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string data, size_t chunk, bool end_with_data = false, Error end = ErrEOF)
      : data_(std::move(data)), chunk_(chunk), end_with_data_(end_with_data), end_(end) {}
  IoResult Read(std::span<uint8_t> p) override {
    reads++;
    size_t n = std::min({p.size(), chunk_, data_.size() - off_});
    std::copy_n(data_.data() + off_, n, p.data());
    off_ += n;
    if (off_ == data_.size() && (n == 0 || end_with_data_)) return {n, end_};
    return {n, nullptr};
  }
  size_t Left() const { return data_.size() - off_; }
  int reads = 0;

 private:
  std::string data_;
  size_t off_ = 0;
  size_t chunk_;
  bool end_with_data_;
  Error end_;
};

// Never yields anything: no bytes and no error.
class StuckReader : public Reader {
 public:
  IoResult Read(std::span<uint8_t>) override { return {}; }
};

// An endless stream of 'x', counting what it handed out.
class EndlessReader : public Reader {
 public:
  IoResult Read(std::span<uint8_t> p) override {
    std::fill(p.begin(), p.end(), 'x');
    total += p.size();
    return {p.size(), nullptr};
  }
  size_t total = 0;
};

// Accepts `room` bytes, then fails with `err` (or, with a null err, writes short silently).
class LimitedWriter : public Writer {
 public:
  LimitedWriter(size_t room, Error err) : room_(room), err_(err) {}
  IoResult Write(std::span<const uint8_t> p) override {
    writes++;
    size_t n = std::min(p.size(), room_);
    got.append(reinterpret_cast<const char*>(p.data()), n);
    room_ -= n;
    return {n, n < p.size() ? err_ : nullptr};
  }
  std::string got;
  int writes = 0;

 private:
  size_t room_;
  Error err_;
};

TEST(Io, ReadAtLeastAndReadFull) {
  struct Case {
    const char* name;
    std::string data;
    size_t chunk;
    bool end_with_data;
    Error end;
    size_t buf, min;
    size_t want_n;
    Error want_err;
  };
  const Case cases[] = {
      {"full in single bytes", "abcdef", 1, false, ErrEOF, 6, 6, 6, nullptr},
      {"full with EOF on the last read", "abcdef", 4, true, ErrEOF, 6, 6, 6, nullptr},
      {"stream ends part way", "abc", 2, false, ErrEOF, 6, 6, 3, ErrUnexpectedEOF},
      {"stream ends part way, EOF with data", "abc", 2, true, ErrEOF, 6, 6, 3, ErrUnexpectedEOF},
      {"empty stream", "", 4, false, ErrEOF, 6, 6, 0, ErrEOF},
      {"buffer below min", "abcdef", 4, false, ErrEOF, 2, 3, 0, ErrShortBuffer},
      {"at least 3 in chunks of 2", "abcdefgh", 2, false, ErrEOF, 8, 3, 4, nullptr},
      {"error after min is dropped", "abcd", 4, true, ErrTest, 8, 2, 4, nullptr},
      {"error before min passes through", "ab", 4, true, ErrTest, 8, 3, 2, ErrTest},
      {"min 0 reads nothing", "abc", 4, false, ErrEOF, 8, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    ChunkReader r(c.data, c.chunk, c.end_with_data, c.end);
    std::string buf(c.buf, '\0');
    IoResult res = c.min == c.buf ? ReadFull(r, Bytes(buf)) : ReadAtLeast(r, Bytes(buf), c.min);
    EXPECT_EQ(res.n, c.want_n) << c.name;
    EXPECT_EQ(res.err, c.want_err) << c.name << ": " << res.err.String();
    EXPECT_EQ(buf.substr(0, res.n), c.data.substr(0, res.n)) << c.name;
  }
  StuckReader stuck;
  std::string buf(4, '\0');
  EXPECT_EQ(ReadFull(stuck, Bytes(buf)).err, ErrNoProgress);
}

TEST(Io, ReadAll) {
  struct Case {
    const char* name;
    std::string data;
    size_t chunk;
    bool end_with_data;
    Error end;
    size_t limit;
    Error want_err;
  };
  const std::string big(100'000, 'q');
  const Case cases[] = {
      {"empty", "", 3, false, ErrEOF, SIZE_MAX, nullptr},
      {"chunks, EOF with data", "hello, world", 5, true, ErrEOF, SIZE_MAX, nullptr},
      {"large input", big, 777, false, ErrEOF, SIZE_MAX, nullptr},
      {"exactly the limit", "12345", 2, false, ErrEOF, 5, nullptr},
      {"one over the limit", "123456", 2, false, ErrEOF, 5, ErrReadLimit},
      {"limit zero, empty", "", 2, true, ErrEOF, 0, nullptr},
      {"limit zero, one byte", "1", 2, true, ErrEOF, 0, ErrReadLimit},
      {"reader failure", "abc", 2, false, ErrTest, SIZE_MAX, ErrTest},
  };
  for (const Case& c : cases) {
    ChunkReader r(c.data, c.chunk, c.end_with_data, c.end);
    Result<std::string> got = ReadAll(r, c.limit);
    if (c.want_err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.want_err) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().String();
      EXPECT_EQ(*got, c.data) << c.name;
    }
  }
  // Over the limit, no more than limit + 1 bytes are taken from an endless source.
  EndlessReader endless;
  EXPECT_EQ(ReadAll(endless, 1000).error(), ErrReadLimit);
  EXPECT_LE(endless.total, 1001u);
  StuckReader stuck;
  EXPECT_EQ(ReadAll(stuck).error(), ErrNoProgress);
}

TEST(Io, CopyFamily) {
  const std::string data = "The quick brown fox jumps over the lazy dog";
  {
    ChunkReader src(data, 7, true);
    Buffer dst;
    IoResult res = Copy(dst, src);
    EXPECT_EQ(res.n, data.size());
    EXPECT_EQ(res.err, nullptr);
    EXPECT_EQ(dst.String(), data);
  }
  {
    // The destination's failure stops the copy; n counts what it took.
    ChunkReader src(data, 8);
    LimitedWriter dst(10, ErrTest);
    IoResult res = Copy(dst, src);
    EXPECT_EQ(res.n, 10u);
    EXPECT_EQ(res.err, ErrTest);
    EXPECT_EQ(dst.got, data.substr(0, 10));
  }
  {
    ChunkReader src(data, 8);
    LimitedWriter dst(10, nullptr);  // short write without an error
    EXPECT_EQ(Copy(dst, src).err, ErrShortWrite);
  }
  {
    ChunkReader src(data, 8, false, ErrTest);
    Buffer dst;
    IoResult res = Copy(dst, src);
    EXPECT_EQ(res.n, data.size());
    EXPECT_EQ(res.err, ErrTest);
  }
  {
    ChunkReader src(data, 3);
    Buffer dst;
    uint8_t buf[2];
    EXPECT_EQ(CopyBuffer(dst, src, buf).n, data.size());
    EXPECT_EQ(dst.String(), data);
  }
  struct NCase {
    uint64_t n;
    size_t want_n;
    Error want_err;
  };
  for (NCase c :
       {NCase{0, 0, nullptr}, NCase{9, 9, nullptr}, NCase{data.size(), data.size(), nullptr},
        NCase{data.size() + 1, data.size(), ErrEOF}}) {
    ChunkReader src(data, 4);
    Buffer dst;
    IoResult res = CopyN(dst, src, c.n);
    EXPECT_EQ(res.n, c.want_n) << c.n;
    EXPECT_EQ(res.err, c.want_err) << c.n;
    EXPECT_EQ(dst.String(), data.substr(0, c.want_n));
    // CopyN reads no further than it copies.
    EXPECT_EQ(src.Left(), data.size() - c.want_n) << c.n;
  }
}

TEST(Io, LimitMultiTee) {
  ChunkReader base("0123456789", 4);
  LimitedReader lr = LimitReader(base, 6);
  EXPECT_EQ(*ReadAll(lr), "012345");
  EXPECT_EQ(lr.N(), 0u);
  uint8_t one[1];
  EXPECT_EQ(lr.Read(one).err, ErrEOF);
  EXPECT_EQ(base.Left(), 4u);

  // Empty readers, EOF with data, and a last reader whose EOF comes with its data.
  ChunkReader a("ab", 5, true), empty("", 1), b("cde", 2, false), c("f", 1, true);
  MultiReader mr({&a, &empty, &b, &c});
  std::string got;
  uint8_t buf[8];
  IoResult res;
  do {
    res = mr.Read(buf);
    got.append(reinterpret_cast<char*>(buf), res.n);
    if (res.err != ErrEOF) {
      EXPECT_EQ(res.err, nullptr);
    }
  } while (!res.err);
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(res.n, 1u);  // 'f' arrived with the final EOF
  EXPECT_EQ(mr.Read(buf).err, ErrEOF);
  MultiReader none({});
  EXPECT_EQ(none.Read(buf).err, ErrEOF);

  Buffer first, third;
  LimitedWriter second(3, ErrTest);
  MultiWriter mw({&first, &second, &third});
  EXPECT_EQ(mw.WriteString("ab").err, nullptr);
  IoResult w = mw.WriteString("cd");
  EXPECT_EQ(w.err, ErrTest);
  EXPECT_EQ(first.String(), "abcd");
  EXPECT_EQ(second.got, "abc");
  EXPECT_EQ(third.String(), "ab");  // not reached by the failed write

  ChunkReader src("tee me", 4, true);
  Buffer copy;
  TeeReader tee(src, copy);
  EXPECT_EQ(*ReadAll(tee), "tee me");
  EXPECT_EQ(copy.String(), "tee me");
  ChunkReader src2("tee me", 4);
  LimitedWriter small(2, ErrTest);
  TeeReader failing(src2, small);
  IoResult t = failing.Read(buf);
  EXPECT_EQ(t.n, 4u);
  EXPECT_EQ(t.err, ErrTest);

  EXPECT_EQ(Discard.WriteString("gone").n, 4u);
}

TEST(Io, StringReaderAndBuffer) {
  std::string s = "view me";
  StringReader view(s);
  s[0] = 'V';  // a view reads the caller's bytes in place
  EXPECT_EQ(view.Size(), 7u);
  EXPECT_EQ(*ReadAll(view), "View me");
  EXPECT_EQ(view.Len(), 0u);

  StringReader owned(std::string("short"));  // short enough for the string's inline storage
  StringReader moved = std::move(owned);
  uint8_t buf[3];
  EXPECT_EQ(moved.Read(buf).n, 3u);
  EXPECT_EQ(moved.Len(), 2u);
  EXPECT_EQ(*ReadAll(moved), "rt");
  EXPECT_EQ(moved.Read(buf).err, ErrEOF);
  EXPECT_EQ(moved.Read(std::span<uint8_t>()).err, nullptr);
  StringReader lit("literal");
  EXPECT_EQ(*ReadAll(lit), "literal");

  Buffer b("init");
  b.WriteString("-more");
  EXPECT_EQ(b.Len(), 9u);
  EXPECT_EQ(b.Read(buf).n, 3u);
  EXPECT_EQ(b.String(), "t-more");
  EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "t-more");
  // Interleaved writes and reads keep order as the front is reclaimed.
  std::string want;
  for (int i = 0; i < 1000; i++) {
    b.WriteString(std::to_string(i));
    want += std::to_string(i);
    if (i % 3 == 0) {
      uint8_t two[2];
      IoResult r = b.Read(two);
      ASSERT_EQ(r.n, 2u);
    }
  }
  std::string rest = b.String();
  EXPECT_EQ(rest.size(), 6 + want.size() - 2 * 334);
  EXPECT_TRUE(("t-more" + want).ends_with(rest));
  b.Reset();
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.Read(buf).err, ErrEOF);

  Buffer from("x");
  ChunkReader src(std::string(5000, 'y'), 999, true);
  IoResult rf = from.ReadFrom(src);
  EXPECT_EQ(rf.n, 5000u);
  EXPECT_EQ(rf.err, nullptr);
  EXPECT_EQ(from.String(), "x" + std::string(5000, 'y'));
  ChunkReader bad("zz", 1, false, ErrTest);
  rf = from.ReadFrom(bad);
  EXPECT_EQ(rf.n, 2u);
  EXPECT_EQ(rf.err, ErrTest);
}

TEST(BufReader, ReadLine) {
  struct Case {
    const char* name;
    std::string data;
    size_t max_line;
    std::vector<std::string> lines;
    Error end;
  };
  const std::string long_line(100, 'L');
  const Case cases[] = {
      {"mixed endings, last unterminated", "a\nb\r\nc", 10, {"a", "b", "c"}, ErrEOF},
      {"blank lines", "\n\r\n\n", 10, {"", "", ""}, ErrEOF},
      {"empty input", "", 10, {}, ErrEOF},
      {"longer than the buffer, within the limit",
       long_line + "\nz\n",
       100,
       {long_line, "z"},
       ErrEOF},
      {"exactly the limit with CRLF", "12345\r\n", 5, {"12345"}, ErrEOF},
      {"exactly the limit, unterminated", "12345", 5, {"12345"}, ErrEOF},
      {"one over the limit", "ok\n123456\nnext\n", 5, {"ok"}, ErrLineTooLong},
      {"one over the limit with CRLF", "123456\r\n", 5, {}, ErrLineTooLong},
      {"over the limit, unterminated", "123456", 5, {}, ErrLineTooLong},
      {"far over the limit", std::string(10'000, 'x'), 64, {}, ErrLineTooLong},
      {"reader failure", "a\nb", 10, {"a"}, ErrTest},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
      ChunkReader src(c.data, chunk, chunk == 3, c.end == ErrTest ? ErrTest : ErrEOF);
      BufReader br(src, 16, c.max_line);
      std::vector<std::string> got;
      Error err;
      while (true) {
        Result<std::string> line = br.ReadLine();
        if (!line) {
          err = line.error();
          break;
        }
        got.push_back(*line);
      }
      EXPECT_EQ(got, c.lines) << c.name << " chunk " << chunk;
      EXPECT_EQ(err, c.end) << c.name << " chunk " << chunk << ": " << err.String();
    }
  }
}

TEST(BufReader, ReadStringPeekRead) {
  {
    ChunkReader src("key: value;rest", 2);
    BufReader br(src, 16, 8);
    std::string out;
    EXPECT_EQ(br.ReadString(':', &out), nullptr);
    EXPECT_EQ(out, "key:");
    EXPECT_EQ(br.ReadString(';', &out), nullptr);
    EXPECT_EQ(out, " value;");
    EXPECT_EQ(br.ReadString(';', &out), ErrEOF);
    EXPECT_EQ(out, "rest");  // what came before the end
    EXPECT_EQ(br.ReadString(';', &out), ErrEOF);
    EXPECT_EQ(out, "");
  }
  {
    ChunkReader src("123456789;", 4);
    BufReader br(src, 16, 8);
    std::string out;
    EXPECT_EQ(br.ReadString(';', &out), ErrLineTooLong);
    EXPECT_EQ(out, "12345678");
  }
  {
    ChunkReader src("abcdefghijklmnopqrstuvwxyz", 5);
    BufReader br(src, 16);
    Result<std::span<const uint8_t>> p = br.Peek(7);
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(p->begin(), p->end()), "abcdefg");
    EXPECT_EQ(br.Peek(17).error(), ErrBufferFull);
    uint8_t buf[4];
    EXPECT_EQ(br.Read(buf).n, 4u);
    EXPECT_EQ(std::string(buf, buf + 4), "abcd");
    p = br.Peek(16);  // needs the buffered bytes slid to the front
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(p->begin(), p->end()), "efghijklmnopqrst");
    std::string rest = *ReadAll(br);
    EXPECT_EQ(rest, "efghijklmnopqrstuvwxyz");
    EXPECT_EQ(br.Peek(1).error(), ErrEOF);
  }
  {
    ChunkReader src("ab", 5, true);
    BufReader br(src, 16);
    EXPECT_EQ(br.Peek(3).error(), ErrEOF);
    EXPECT_EQ(br.Buffered(), 2u);
    EXPECT_EQ(*ReadAll(br), "ab");
  }
  {
    // A read at least as large as the buffer bypasses it.
    ChunkReader src(std::string(100, 'd'), 100);
    BufReader br(src, 16);
    std::string buf(64, '\0');
    EXPECT_EQ(br.Read(Bytes(buf)).n, 64u);
    EXPECT_EQ(br.Buffered(), 0u);
    EXPECT_EQ(src.reads, 1);
  }
}

TEST(BufWriter, BuffersFlushesAndKeepsErrors) {
  {
    LimitedWriter dst(1000, ErrTest);
    BufWriter bw(dst, 16);
    bw.WriteString("hello ");
    bw.WriteString("world");
    EXPECT_EQ(dst.writes, 0);
    EXPECT_EQ(bw.Buffered(), 11u);
    EXPECT_EQ(bw.Available(), 5u);
    EXPECT_EQ(bw.WriteString("0123456789").n, 10u);  // overflows: one flush of a full buffer
    EXPECT_EQ(dst.got, "hello world01234");
    EXPECT_EQ(bw.Flush(), nullptr);
    EXPECT_EQ(dst.got, "hello world0123456789");
    int before = dst.writes;
    EXPECT_EQ(bw.WriteString(std::string(40, 'B')).n, 40u);  // empty buffer: straight through
    EXPECT_EQ(dst.writes, before + 1);
    EXPECT_EQ(bw.Flush(), nullptr);
    EXPECT_EQ(dst.writes, before + 1);
  }
  for (Error err : {ErrTest, Error()}) {
    LimitedWriter dst(5, err);
    BufWriter bw(dst, 16);
    bw.WriteString("0123456789");
    Error want = err ? err : ErrShortWrite;
    EXPECT_EQ(bw.Flush(), want);
    EXPECT_EQ(bw.Buffered(), 5u);  // the unwritten rest stays
    EXPECT_EQ(bw.WriteString("x").err, want);
    EXPECT_EQ(bw.Flush(), want);
    EXPECT_EQ(dst.got, "01234");
  }
}

// Runs op on a thread, checks it is still blocked after a moment, then runs unblock and expects
// op to finish promptly. Returns op's result.
template <class Op, class Unblock>
auto BlockedUntil(Op op, Unblock unblock) {
  auto fut = std::async(std::launch::async, op);
  EXPECT_EQ(fut.wait_for(30ms), std::future_status::timeout) << "did not block";
  unblock();
  EXPECT_EQ(fut.wait_for(5s), std::future_status::ready) << "still blocked";
  return fut.get();
}

TEST(Pipe, WriteBlocksUntilConsumed) {
  auto [r, w] = Pipe();
  std::atomic<bool> written{false};
  std::thread writer([&, &w = w] {
    IoResult res = w.WriteString("hello world");
    EXPECT_EQ(res.n, 11u);
    EXPECT_EQ(res.err, nullptr);
    written = true;
  });
  std::string got;
  uint8_t buf[4];
  while (got.size() < 11) {
    std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(written.load()) << "write returned with bytes unread";
    IoResult res = r.Read(buf);
    ASSERT_EQ(res.err, nullptr);
    got.append(reinterpret_cast<char*>(buf), res.n);
  }
  writer.join();
  EXPECT_EQ(got, "hello world");
  // Empty reads and writes do not wait for the other side.
  EXPECT_EQ(w.WriteString("").err, nullptr);
  EXPECT_EQ(r.Read(std::span<uint8_t>()).err, nullptr);
}

TEST(Pipe, ConcurrentWritesDoNotInterleave) {
  auto [r, w] = Pipe();
  std::vector<std::thread> writers;
  for (char c : {'a', 'b', 'c'}) {
    writers.emplace_back(
        [&, c, &w = w] { EXPECT_EQ(w.WriteString(std::string(5000, c)).n, 5000u); });
  }
  std::string got;
  uint8_t buf[333];
  while (got.size() < 15000) {
    IoResult res = r.Read(buf);
    ASSERT_EQ(res.err, nullptr);
    got.append(reinterpret_cast<char*>(buf), res.n);
  }
  for (auto& t : writers) t.join();
  for (size_t i = 0; i < got.size(); i += 5000) {
    EXPECT_EQ(got.substr(i, 5000), std::string(5000, got[i])) << i;
  }
  w.Close();
  EXPECT_EQ(r.Read(buf).err, ErrEOF);
}

TEST(Pipe, CloseWhileBlocked) {
  enum Side { kReader, kWriter };
  struct Case {
    const char* name;
    Side blocked;  // which operation waits
    Side closer;   // which half is closed
    Error close_err;
    Error want;
  };
  const Case cases[] = {
      {"writer closes under a read", kReader, kWriter, nullptr, ErrEOF},
      {"writer closes with an error under a read", kReader, kWriter, ErrTest, ErrTest},
      {"reader closes under its own read", kReader, kReader, ErrTest, ErrClosedPipe},
      {"reader closes under a write", kWriter, kReader, nullptr, ErrClosedPipe},
      {"reader closes with an error under a write", kWriter, kReader, ErrTest, ErrTest},
      {"writer closes under its own write", kWriter, kWriter, ErrTest, ErrClosedPipe},
  };
  for (const Case& c : cases) {
    auto [r, w] = Pipe();
    auto close = [&, &r = r, &w = w] {
      if (c.closer == kReader) {
        r.CloseWithError(c.close_err);
      } else {
        w.CloseWithError(c.close_err);
      }
    };
    IoResult res = BlockedUntil(
        [&, &r = r, &w = w] {
          uint8_t buf[8];
          return c.blocked == kReader ? r.Read(buf) : w.WriteString("data");
        },
        close);
    EXPECT_EQ(res.n, 0u) << c.name;
    EXPECT_EQ(res.err, c.want) << c.name << ": " << res.err.String();
    // Later calls see the same, and a second close changes nothing.
    if (c.closer == kReader) {
      r.CloseWithError(NewError("later"));
    } else {
      w.CloseWithError(NewError("later"));
    }
    uint8_t buf[8];
    IoResult again = c.blocked == kReader ? r.Read(buf) : w.WriteString("data");
    EXPECT_EQ(again.err, c.want) << c.name;
  }
}

TEST(Pipe, PartialWriteAndDestroyedHalves) {
  {
    // The reader takes part of a write, then closes: the writer learns how much got through.
    auto [r, w] = Pipe();
    uint8_t buf[3];
    auto fut = std::async(std::launch::async, [&w = w] { return w.WriteString("0123456789"); });
    EXPECT_EQ(r.Read(buf).n, 3u);
    EXPECT_EQ(fut.wait_for(30ms), std::future_status::timeout);
    r.Close();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    IoResult res = fut.get();
    EXPECT_EQ(res.n, 3u);
    EXPECT_EQ(res.err, ErrClosedPipe);
  }
  {
    // Destroying a half closes it, so the other side does not wait forever.
    auto [r, w] = Pipe();
    auto reader = std::make_unique<PipeReader>(std::move(r));
    IoResult res = BlockedUntil([&w = w] { return w.WriteString("x"); }, [&] { reader.reset(); });
    EXPECT_EQ(res.err, ErrClosedPipe);
  }
  {
    auto [r, w] = Pipe();
    auto writer = std::make_unique<PipeWriter>(std::move(w));
    IoResult res = BlockedUntil(
        [&r = r] {
          uint8_t buf[1];
          return r.Read(buf);
        },
        [&] { writer.reset(); });
    EXPECT_EQ(res.err, ErrEOF);
  }
}

}  // namespace
}  // namespace base::io
