/*
 * Moves bytes between readers and writers, adding limits, buffering and a blocking pipe on top of
 * plain Read and Write calls. Reads from a supplied Reader go through CheckedRead, so the position
 * arithmetic after them can rely on a count no larger than the span. CopyN wraps its source in a
 * LimitedReader and runs Copy, which runs CopyBuffer. BufReader parks a read error in err_ and
 * clears it when reporting it, while BufWriter keeps its error for good. The two pipe halves share
 * one PipeState, where a blocked writer's bytes are copied straight into a reader's buffer.
 */
#include "base/io/io.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace base::io {

namespace {

// Reads that return nothing and no error this many times in a row are taken as a broken reader.
constexpr int kMaxEmptyReads = 100;

// Guards against a Read that claims more bytes than it was given room for.
IoResult CheckedRead(Reader& r, std::span<uint8_t> p) {
  IoResult res = r.Read(p);
  // Callers add n to offsets and subtract it from remaining counts, so an oversized value would
  // run past a buffer or wrap a counter.
  if (res.n > p.size()) Fatal("io: Reader returned a count larger than its buffer");
  return res;
}

}  // namespace

// ---- Reading and copying ----

IoResult ReadAtLeast(Reader& r, std::span<uint8_t> buf, size_t min) {
  // Without this check a full buffer would still be short of min, and the loop would go on reading
  // into an empty span.
  if (buf.size() < min) return {0, ErrShortBuffer};
  size_t n = 0;
  Error err;
  int empty = 0;
  while (n < min && !err) {
    // Offers all the space left, not just what min needs, so n may end above min.
    IoResult res = CheckedRead(r, buf.subspan(n));
    n += res.n;
    err = res.err;
    // Only consecutive empty reads count, since any byte received resets the counter.
    if (res.n == 0 && !err && ++empty >= kMaxEmptyReads) err = ErrNoProgress;
    if (res.n > 0) empty = 0;
  }
  // Enough bytes means success even if an error came with the last of them. With min 0 the loop
  // never runs and the result is {0, null}.
  if (n >= min) {
    err = nullptr;
  } else if (n > 0 && err == ErrEOF) {
    err = ErrUnexpectedEOF;
  }
  return {n, err};
}

IoResult ReadFull(Reader& r, std::span<uint8_t> buf) { return ReadAtLeast(r, buf, buf.size()); }

Result<std::string> ReadAll(Reader& r, size_t limit) {
  std::string out;
  // Room for limit + 1 bytes at most, so that exceeding the limit is seen without reading on.
  size_t cap = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
  int empty = 0;
  while (true) {
    size_t old = out.size();
    // Doubles the string on full reads, starting at 512 and capped by limit + 1. With limit 600
    // the first read gets 512 bytes of room and the next, if that one was full, 601 - 512 = 89.
    // Room is never 0, because reaching cap already means the limit was passed.
    size_t room = std::min<size_t>(std::max<size_t>(512, old), cap - old);
    out.resize(old + room);
    IoResult res = CheckedRead(r, {reinterpret_cast<uint8_t*>(out.data()) + old, room});
    out.resize(old + res.n);
    // Tested before EOF, so a read that brings the excess byte together with ErrEOF still fails.
    if (out.size() > limit) return Unexpected(ErrReadLimit);
    if (res.err == ErrEOF) return out;
    if (res.err) return Unexpected(res.err);
    if (res.n == 0 && ++empty >= kMaxEmptyReads) return Unexpected(ErrNoProgress);
    if (res.n > 0) empty = 0;
  }
}

IoResult CopyBuffer(Writer& dst, Reader& src, std::span<uint8_t> buf) {
  if (buf.empty()) Fatal("io: CopyBuffer with an empty buffer");
  size_t written = 0;
  int empty = 0;
  while (true) {
    IoResult rd = CheckedRead(src, buf);
    if (rd.n > 0) {
      empty = 0;
      IoResult wr = dst.Write(buf.first(rd.n));
      // Clamped so that a writer claiming too much cannot inflate the total; the mismatch itself
      // ends the copy as ErrShortWrite below.
      written += std::min(wr.n, rd.n);
      if (wr.err) return {written, wr.err};
      if (wr.n != rd.n) return {written, ErrShortWrite};
    } else if (!rd.err && ++empty >= kMaxEmptyReads) {
      return {written, ErrNoProgress};
    }
    // The read error is looked at only after its bytes were written, because a read may return
    // data and ErrEOF together.
    if (rd.err == ErrEOF) return {written, nullptr};
    if (rd.err) return {written, rd.err};
  }
}

IoResult Copy(Writer& dst, Reader& src) {
  uint8_t buf[32 << 10];
  return CopyBuffer(dst, src, buf);
}

IoResult CopyN(Writer& dst, Reader& src, uint64_t n) {
  // The limit makes Copy see EOF after n bytes, so src is never asked for more than that.
  LimitedReader lr(src, n);
  IoResult res = Copy(dst, lr);
  if (res.n == n) return {res.n, nullptr};
  // Copy reports EOF as a null error, so a short count without an error can only mean that src ran
  // out.
  if (res.n < n && !res.err) return {res.n, ErrEOF};  // src ended early
  return res;
}

// ---- Adapters ----

IoResult LimitedReader::Read(std::span<uint8_t> p) {
  if (n_ == 0) return {0, ErrEOF};
  // The cast loses nothing, since n_ is smaller than p.size() here.
  if (p.size() > n_) p = p.first(static_cast<size_t>(n_));
  IoResult res = CheckedRead(*r_, p);
  n_ -= res.n;
  return res;
}

IoResult MultiReader::Read(std::span<uint8_t> p) {
  while (next_ < readers_.size()) {
    IoResult res = CheckedRead(*readers_[next_], p);
    // next_ stays put on data and on other errors, so the following call goes to the same reader.
    if (res.err != ErrEOF) return res;
    next_++;
    if (res.n > 0) {
      // Data with one reader's EOF is plain data while more readers follow.
      if (next_ < readers_.size()) res.err = nullptr;
      return res;
    }
  }
  return {0, ErrEOF};
}

IoResult MultiWriter::Write(std::span<const uint8_t> p) {
  for (Writer* w : writers_) {
    IoResult res = w->Write(p);
    // Writers earlier in the list have already received all of p by now; n is the failing writer's
    // own count.
    if (res.err) return res;
    if (res.n != p.size()) return {res.n, ErrShortWrite};
  }
  return {p.size(), nullptr};
}

IoResult TeeReader::Read(std::span<uint8_t> p) {
  IoResult res = CheckedRead(*r_, p);
  if (res.n > 0) {
    IoResult wr = w_->Write(p.first(res.n));
    // The bytes are already in p, so their count is returned along with the write error, which
    // replaces any error from the read.
    if (wr.err) return {res.n, wr.err};
    if (wr.n != res.n) return {res.n, ErrShortWrite};
  }
  return res;
}

IoResult StringReader::Read(std::span<uint8_t> p) {
  std::string_view d = data();
  if (off_ >= d.size()) return {0, p.empty() ? nullptr : ErrEOF};
  size_t n = std::min(p.size(), d.size() - off_);
  std::memcpy(p.data(), d.data() + off_, n);
  off_ += n;
  return {n, nullptr};
}

IoResult Buffer::Read(std::span<uint8_t> p) {
  if (Len() == 0) {
    Reset();
    return {0, p.empty() ? nullptr : ErrEOF};
  }
  size_t n = std::min(p.size(), Len());
  std::memcpy(p.data(), buf_.data() + off_, n);
  off_ += n;
  return {n, nullptr};
}

IoResult Buffer::Write(std::span<const uint8_t> p) {
  // Reclaim the read front before growing, when that is at least half the storage.
  if (off_ > 0 && (off_ == buf_.size() || off_ >= buf_.size() / 2)) {
    // Waiting until half is consumed keeps the move small relative to what was read: with 600 of
    // 1000 bytes consumed, 400 are moved.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(off_));
    off_ = 0;
  }
  buf_.insert(buf_.end(), p.begin(), p.end());
  return {p.size(), nullptr};
}

IoResult Buffer::ReadFrom(Reader& r) {
  size_t total = 0;
  int empty = 0;
  while (true) {
    if (off_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(off_));
      off_ = 0;
    }
    size_t old = buf_.size();
    // Uses all spare capacity, or grows by 512 when less is free; the second resize cuts off what
    // the read did not fill.
    size_t room = std::max<size_t>(512, buf_.capacity() - old);
    buf_.resize(old + room);
    IoResult res = CheckedRead(r, std::span<uint8_t>(buf_).subspan(old));
    buf_.resize(old + res.n);
    total += res.n;
    if (res.err == ErrEOF) return {total, nullptr};
    if (res.err) return {total, res.err};
    if (res.n == 0 && ++empty >= kMaxEmptyReads) return {total, ErrNoProgress};
    if (res.n > 0) empty = 0;
  }
}

std::string Buffer::String() const {
  return std::string(reinterpret_cast<const char*>(buf_.data()) + off_, Len());
}

// ---- BufReader ----

BufReader::BufReader(Reader& r, size_t buffer_size, size_t max_line)
    : rd_(&r), buf_(std::max<size_t>(buffer_size, 16)), max_line_(max_line) {}

// Needs free space once the bytes have slid to the front, otherwise the reads get an empty span.
// Callers ensure it: Read empties the buffer first, ReadString moves a full buffer out, and Peek
// refuses n above the buffer size.
void BufReader::Fill() {
  if (r_pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_pos_, w_ - r_pos_);
    w_ -= r_pos_;
    r_pos_ = 0;
  }
  for (int i = 0; i < kMaxEmptyReads; i++) {
    IoResult res = CheckedRead(*rd_, std::span<uint8_t>(buf_).subspan(w_));
    // Counted before the error is examined, so bytes that arrive with an error are still
    // delivered.
    w_ += res.n;
    if (res.err) {
      err_ = res.err;
      return;
    }
    if (res.n > 0) return;
  }
  err_ = ErrNoProgress;
}

IoResult BufReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {0, Buffered() > 0 ? nullptr : TakeErr()};
  if (Buffered() == 0) {
    if (err_) return {0, TakeErr()};
    if (p.size() >= buf_.size()) {
      // A large read goes straight to the reader, skipping the copy.
      return CheckedRead(*rd_, p);
    }
    r_pos_ = w_ = 0;
    Fill();
    // When Fill got both bytes and an error, the bytes are served now and the error waits in err_
    // until the buffer is empty.
    if (Buffered() == 0) return {0, TakeErr()};
  }
  size_t n = std::min(p.size(), Buffered());
  std::memcpy(p.data(), buf_.data() + r_pos_, n);
  r_pos_ += n;
  return {n, nullptr};
}

Error BufReader::ReadString(char delim, std::string* out) {
  out->clear();
  size_t scanned = 0;  // bytes of the buffer already searched for delim
  while (true) {
    // Recomputed on each pass because Fill may slide the bytes. scanned is relative to r_pos_, so
    // it survives the slide.
    const uint8_t* start = buf_.data() + r_pos_;
    const void* hit =
        std::memchr(start + scanned, static_cast<unsigned char>(delim), Buffered() - scanned);
    if (hit != nullptr) {
      size_t len = static_cast<const uint8_t*>(hit) - start;  // bytes before delim
      if (out->size() + len > max_line_) {
        // Takes only what the limit still allows and leaves delim unread. With max_line_ 10, 8
        // bytes in *out and 5 before delim, take is 2.
        size_t take = std::min(len, max_line_ - std::min(max_line_, out->size()));
        out->append(reinterpret_cast<const char*>(start), take);
        r_pos_ += take;
        return ErrLineTooLong;
      }
      out->append(reinterpret_cast<const char*>(start), len + 1);
      r_pos_ += len + 1;
      return nullptr;
    }
    if (out->size() + Buffered() > max_line_) {
      // Cannot wrap: bytes are moved to *out without returning only after this same check has
      // passed for them.
      size_t take = max_line_ - out->size();
      out->append(reinterpret_cast<const char*>(start), take);
      r_pos_ += take;
      return ErrLineTooLong;
    }
    // Reached only after the buffered bytes were searched, so a delim that arrived with the error
    // is still found.
    if (err_) {
      out->append(reinterpret_cast<const char*>(start), Buffered());
      r_pos_ = w_;
      return TakeErr();
    }
    if (w_ == buf_.size() && r_pos_ == 0) {
      // The buffer is full of one line: move it out and keep reading.
      out->append(reinterpret_cast<const char*>(start), Buffered());
      r_pos_ = w_ = 0;
      scanned = 0;
    } else {
      scanned = Buffered();
    }
    Fill();
  }
}

Result<std::string> BufReader::ReadLine() {
  std::string line;
  // One more byte than the limit, for the "\r" of a "\r\n" ending.
  size_t saved = max_line_;
  // With limit 5, "hello\r\n" has 6 bytes before '\n' and must get through. "hello!\n" gets
  // through as well and is rejected by the size check at the end. The largest size_t is left
  // alone, as adding 1 would wrap to 0.
  max_line_ = saved == std::numeric_limits<size_t>::max() ? saved : saved + 1;
  Error err = ReadString('\n', &line);
  // Restored before any return, and the checks below need the real limit.
  max_line_ = saved;
  if (err == ErrEOF) {
    // Nothing at all before EOF is the end of the stream, whereas a lone "\r" there still counts
    // as an empty line.
    if (line.empty()) return Unexpected(ErrEOF);
    if (line.back() == '\r') line.pop_back();
    if (line.size() > max_line_) return Unexpected(ErrLineTooLong);
    return line;
  }
  if (err) return Unexpected(err);
  line.pop_back();  // '\n'
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max_line_) return Unexpected(ErrLineTooLong);
  return line;
}

Result<std::span<const uint8_t>> BufReader::Peek(size_t n) {
  if (n > buf_.size()) return Unexpected(ErrBufferFull);
  while (Buffered() < n && !err_) Fill();  // Fill slides the bytes to the front, making room
  // Bytes that did arrive stay buffered and can still be read.
  if (Buffered() < n) return Unexpected(TakeErr());
  return std::span<const uint8_t>(buf_.data() + r_pos_, n);
}

// ---- BufWriter ----

BufWriter::BufWriter(Writer& w, size_t buffer_size)
    : w_(&w), buf_(std::max<size_t>(buffer_size, 16)) {}

IoResult BufWriter::Write(std::span<const uint8_t> p) {
  size_t done = 0;
  // Data that exactly fits is buffered without a flush. With 16 bytes of buffer and 10 in use,
  // writing 20 copies 6, flushes, then keeps 14; writing 40 copies 6, flushes, then sends 34
  // directly.
  while (p.size() > Available() && !err_) {
    size_t n;
    if (n_ == 0) {
      // Nothing buffered: a large write goes straight through.
      IoResult res = w_->Write(p);
      n = std::min(res.n, p.size());
      if (res.err)
        err_ = res.err;
      else if (n != p.size())
        err_ = ErrShortWrite;
    } else {
      n = Available();
      std::memcpy(buf_.data() + n_, p.data(), n);
      n_ += n;
      // The result needs no check here, because a failure stays in err_ and ends the loop.
      Flush();
    }
    done += n;
    p = p.subspan(n);
  }
  // done includes bytes taken into the buffer, which may not have reached w_.
  if (err_) return {done, err_};
  std::memcpy(buf_.data() + n_, p.data(), p.size());
  n_ += p.size();
  return {done + p.size(), nullptr};
}

Error BufWriter::Flush() {
  if (err_) return err_;
  if (n_ == 0) return nullptr;
  IoResult res = w_->Write({buf_.data(), n_});
  size_t n = std::min(res.n, n_);
  if (!res.err && n < n_) res.err = ErrShortWrite;
  if (res.err) {
    // Keep what was not written, so the bytes are not lost from Buffered().
    std::memmove(buf_.data(), buf_.data() + n, n_ - n);
    n_ -= n;
    err_ = res.err;
    return err_;
  }
  n_ = 0;
  return nullptr;
}

// ---- Pipe ----

namespace detail {

struct PipeState {
  std::mutex write_mu;  // serialises writers, so that writes never interleave

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  // Points into the writer's own span, which stays valid because Write does not return until the
  // bytes are consumed or the pipe closes, and clears this pointer first.
  const uint8_t* data = nullptr;  // the current write's remaining bytes
  size_t left = 0;
  bool read_closed = false, write_closed = false;
  Error read_err;   // the reader's close error, for writers (ErrClosedPipe by default)
  Error write_err;  // the writer's close error, for readers (ErrEOF by default)

  // The error a writer sees once the pipe is closed: its own close wins over the reader's.
  Error WriteCloseErrorLocked() const { return write_closed ? ErrClosedPipe : read_err; }
  // The error a reader sees once the pipe is closed: its own close wins over the writer's.
  Error ReadCloseErrorLocked() const { return read_closed ? ErrClosedPipe : write_err; }
};

}  // namespace detail

std::pair<PipeReader, PipeWriter> Pipe() {
  auto p = std::make_shared<detail::PipeState>();
  return {PipeReader(p), PipeWriter(p)};
}

IoResult PipeReader::Read(std::span<uint8_t> buf) {
  auto& p = *p_;
  std::unique_lock lock(p.mu);
  if (!buf.empty()) {
    p.cv.wait(lock, [&] { return p.read_closed || p.write_closed || p.left > 0; });
  }
  // Closing is tested before left, so a close also cuts off a pending write whose bytes were not
  // all read.
  if (p.read_closed || p.write_closed) return {0, p.ReadCloseErrorLocked()};
  if (buf.empty()) return {0, nullptr};
  size_t n = std::min(buf.size(), p.left);
  std::memcpy(buf.data(), p.data, n);
  p.data += n;
  p.left -= n;
  // The writer is woken only when its last byte is taken. Readers and writers wait on the same cv,
  // so all are notified.
  if (p.left == 0) p.cv.notify_all();
  return {n, nullptr};
}

Error PipeReader::CloseWithError(Error err) {
  auto& p = *p_;
  std::lock_guard lock(p.mu);
  // A later close, including the one from the destructor, leaves the first error in place.
  if (!p.read_closed) {
    p.read_closed = true;
    p.read_err = err ? err : ErrClosedPipe;
  }
  p.cv.notify_all();
  return nullptr;
}

PipeReader& PipeReader::operator=(PipeReader&& o) {
  if (this != &o) {
    // p_ is null in a moved-from half, which then has nothing to close.
    if (p_) Close();
    p_ = std::move(o.p_);
  }
  return *this;
}

PipeReader::~PipeReader() {
  if (p_) Close();
}

IoResult PipeWriter::Write(std::span<const uint8_t> buf) {
  auto& p = *p_;
  // Held for the whole write, while waiting on cv releases mu. Other writers therefore queue here,
  // yet readers and CloseWithError can still get in. Always taken before mu.
  std::lock_guard wlock(p.write_mu);
  std::unique_lock lock(p.mu);
  if (p.read_closed || p.write_closed) return {0, p.WriteCloseErrorLocked()};
  if (buf.empty()) return {0, nullptr};
  p.data = buf.data();
  p.left = buf.size();
  p.cv.notify_all();
  p.cv.wait(lock, [&] { return p.left == 0 || p.read_closed || p.write_closed; });
  // Computed before left is cleared: if a reader took 4 of 10 bytes and then closed, left is 6 and
  // n is 4.
  size_t n = buf.size() - p.left;
  p.data = nullptr;
  p.left = 0;
  // A pipe closed after the last byte was consumed still counts as a complete write.
  if (n < buf.size()) return {n, p.WriteCloseErrorLocked()};
  return {n, nullptr};
}

Error PipeWriter::CloseWithError(Error err) {
  auto& p = *p_;
  std::lock_guard lock(p.mu);
  if (!p.write_closed) {
    p.write_closed = true;
    p.write_err = err ? err : ErrEOF;
  }
  p.cv.notify_all();
  return nullptr;
}

PipeWriter& PipeWriter::operator=(PipeWriter&& o) {
  if (this != &o) {
    if (p_) Close();
    p_ = std::move(o.p_);
  }
  return *this;
}

PipeWriter::~PipeWriter() {
  // Wakes readers still blocked in Read; they get ErrEOF unless an earlier close set another
  // error.
  if (p_) Close();
}

}  // namespace base::io
