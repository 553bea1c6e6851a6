// Byte streams: the Reader / Writer / Closer interfaces every transport implements, with the
// helpers that combine them (copying, limits, buffering, in-memory pipes).
//
// Contracts, as each implementation keeps them:
//   Read(p) returns n > 0 bytes, or an error; it may return n > 0 together with an error
//   (commonly ErrEOF at the end of the stream). ErrEOF is returned itself, never wrapped, so
//   callers test it by identity (err == ErrEOF). An empty p may return {0, null}.
//   Write(p) writes all of p or returns an error saying why not (n < p.size()).
// The adapters below hold references to the streams they are given, which must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace base::io {

// The outcome of one read, write or copy: the bytes moved, and why it stopped short if it did.
struct IoResult {
  size_t n = 0;
  Error err;
};

inline const Error& ErrEOF = Sentinel("EOF");
inline const Error& ErrUnexpectedEOF = Sentinel("unexpected EOF");
inline const Error& ErrShortWrite = Sentinel("short write");
inline const Error& ErrClosedPipe = Sentinel("io: read/write on closed pipe");
inline const Error& ErrShortBuffer = Sentinel("short buffer");
// A reader kept returning no bytes and no error.
inline const Error& ErrNoProgress = Sentinel("multiple Read calls return no data or error");
// ReadAll met more bytes than its limit.
inline const Error& ErrReadLimit = Sentinel("io: read limit exceeded");
// BufReader: a line longer than the line limit.
inline const Error& ErrLineTooLong = Sentinel("bufio: line too long");
// BufReader: Peek of more bytes than the buffer holds.
inline const Error& ErrBufferFull = Sentinel("bufio: buffer full");

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to p.size() bytes into p.
  virtual IoResult Read(std::span<uint8_t> p) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of p, or fails.
  virtual IoResult Write(std::span<const uint8_t> p) = 0;
  // Writes the bytes of s.
  IoResult WriteString(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};

class Closer {
 public:
  virtual ~Closer() = default;
  // Releases the stream; later operations fail. Closing twice is implementation-defined.
  virtual Error Close() = 0;
};

// The combinations inherit virtually, so that a ReadWriteCloser is also a ReadWriter, a
// ReadCloser and a WriteCloser.
class ReadWriter : public virtual Reader, public virtual Writer {};
class ReadCloser : public virtual Reader, public virtual Closer {};
class WriteCloser : public virtual Writer, public virtual Closer {};
class ReadWriteCloser : public ReadWriter, public ReadCloser, public WriteCloser {};

// ---- Reading and copying ----

// Reads exactly buf.size() bytes. Fails with ErrEOF when nothing was read, ErrUnexpectedEOF
// when the stream ended part way; n says how many bytes arrived.
IoResult ReadFull(Reader& r, std::span<uint8_t> buf);
// Reads at least min bytes (up to buf.size()). ErrShortBuffer when buf is smaller than min;
// EOF as for ReadFull. An error after min bytes is dropped.
IoResult ReadAtLeast(Reader& r, std::span<uint8_t> buf, size_t min);
// Reads until EOF (which is success). With more than limit bytes, fails with ErrReadLimit
// having read no more than limit + 1 bytes.
Result<std::string> ReadAll(Reader& r, size_t limit = std::numeric_limits<size_t>::max());

// Copies from src to dst until EOF (success) or an error; n is the bytes written.
IoResult Copy(Writer& dst, Reader& src);
// Copies exactly n bytes; ErrEOF when src ends first.
IoResult CopyN(Writer& dst, Reader& src, uint64_t n);
// Copy through the caller's buffer, which must not be empty.
IoResult CopyBuffer(Writer& dst, Reader& src, std::span<uint8_t> buf);

// ---- Adapters ----

// Reads from r, but at most n bytes in total, then reports ErrEOF.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& r, uint64_t n) : r_(&r), n_(n) {}
  IoResult Read(std::span<uint8_t> p) override;
  // The bytes still allowed.
  uint64_t N() const { return n_; }

 private:
  Reader* r_;
  uint64_t n_;
};

// A reader of at most n bytes of r.
inline LimitedReader LimitReader(Reader& r, uint64_t n) { return LimitedReader(r, n); }

// The concatenation of several readers, read in turn; ErrEOF after the last one's EOF.
class MultiReader : public Reader {
 public:
  explicit MultiReader(std::vector<Reader*> readers) : readers_(std::move(readers)) {}
  IoResult Read(std::span<uint8_t> p) override;

 private:
  std::vector<Reader*> readers_;
  size_t next_ = 0;
};

// Duplicates each write to every writer, in order; stops at the first failure.
class MultiWriter : public Writer {
 public:
  explicit MultiWriter(std::vector<Writer*> writers) : writers_(std::move(writers)) {}
  IoResult Write(std::span<const uint8_t> p) override;

 private:
  std::vector<Writer*> writers_;
};

// Reads from r and writes what it reads to w before returning it; a write failure is the read's
// error.
class TeeReader : public Reader {
 public:
  TeeReader(Reader& r, Writer& w) : r_(&r), w_(&w) {}
  IoResult Read(std::span<uint8_t> p) override;

 private:
  Reader* r_;
  Writer* w_;
};

// A writer that accepts and drops everything.
class DiscardWriter final : public Writer {
 public:
  IoResult Write(std::span<const uint8_t> p) override { return {p.size(), nullptr}; }
};
inline DiscardWriter Discard;

// Reads the bytes of a string. Built from a temporary std::string it keeps its own copy; built
// from a string_view, an lvalue std::string or a C string it reads the caller's bytes in place.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string&& s) : own_(std::move(s)), owns_(true) {}
  explicit StringReader(std::string_view s) : view_(s) {}
  explicit StringReader(const char* s) : view_(s) {}
  IoResult Read(std::span<uint8_t> p) override;
  // The bytes not yet read.
  size_t Len() const { return data().size() - off_; }
  // The total length of the string.
  size_t Size() const { return data().size(); }

 private:
  std::string_view data() const { return owns_ ? std::string_view(own_) : view_; }
  std::string own_;
  std::string_view view_;
  bool owns_ = false;
  size_t off_ = 0;
};

// A growable byte buffer: writes append, reads consume from the front.
class Buffer : public ReadWriter {
 public:
  Buffer() = default;
  explicit Buffer(std::string_view initial) { WriteString(initial); }
  // Consumes up to p.size() bytes; ErrEOF when empty (and p is not).
  IoResult Read(std::span<uint8_t> p) override;
  // Appends p; never fails.
  IoResult Write(std::span<const uint8_t> p) override;
  // Appends everything r yields until EOF; n is the bytes added, err any error but EOF.
  IoResult ReadFrom(Reader& r);
  // The unread bytes; valid until the next modification.
  std::span<const uint8_t> Bytes() const { return {buf_.data() + off_, buf_.size() - off_}; }
  // The unread bytes as a string.
  std::string String() const;
  // The number of unread bytes.
  size_t Len() const { return buf_.size() - off_; }
  // Empties the buffer, keeping its storage.
  void Reset() {
    buf_.clear();
    off_ = 0;
  }

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;  // bytes of buf_ already read
};

// ---- Buffered streams ----

// Buffers reads from r, and reads lines with a bound on their length, so that a peer cannot
// make a line parser hold unbounded data.
class BufReader : public Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;
  static constexpr size_t kDefaultMaxLine = 64 << 10;

  // buffer_size is raised to at least 16 bytes; max_line bounds a line's length in bytes, not
  // counting its "\n" or "\r\n".
  explicit BufReader(Reader& r, size_t buffer_size = kDefaultSize,
                     size_t max_line = kDefaultMaxLine);

  IoResult Read(std::span<uint8_t> p) override;

  // The next line without its "\n" or "\r\n". A last line without a newline is returned as a
  // line; then ErrEOF. A line over the limit fails with ErrLineTooLong (its first max_line bytes
  // or more have been consumed; the stream is then not at a line start).
  Result<std::string> ReadLine();
  // Reads through the first delim and stores everything read, delim included, in *out. Fails
  // with the reader's error (ErrEOF) if the stream ends first, *out holding what came before;
  // with ErrLineTooLong when more than max_line bytes come before delim.
  Error ReadString(char delim, std::string* out);
  // The next n bytes without consuming them; valid until the next read. ErrBufferFull when n
  // exceeds the buffer size, the reader's error (ErrEOF) when the stream ends first.
  Result<std::span<const uint8_t>> Peek(size_t n);
  // The number of bytes that can be read from the buffer without reading r.
  size_t Buffered() const { return w_ - r_pos_; }

 private:
  // Reads once more into the buffer's free space, first sliding buffered bytes to the front.
  void Fill();
  Error TakeErr() { return std::exchange(err_, nullptr); }

  Reader* rd_;
  std::vector<uint8_t> buf_;
  size_t r_pos_ = 0, w_ = 0;  // buffered bytes are buf_[r_pos_, w_)
  size_t max_line_;
  Error err_;  // the error of the last read of rd_, not yet reported
};

// Buffers writes to w; Flush sends them. After a failed write to w, every later Write and Flush
// returns that error.
class BufWriter : public Writer {
 public:
  static constexpr size_t kDefaultSize = 4096;

  explicit BufWriter(Writer& w, size_t buffer_size = kDefaultSize);

  IoResult Write(std::span<const uint8_t> p) override;
  // Writes the buffered bytes to w.
  Error Flush();
  // Bytes buffered and not yet written.
  size_t Buffered() const { return n_; }
  // Free buffer space.
  size_t Available() const { return buf_.size() - n_; }

 private:
  Writer* w_;
  std::vector<uint8_t> buf_;
  size_t n_ = 0;
  Error err_;
};

// ---- Pipe ----

namespace detail {
struct PipeState;
}  // namespace detail

// The read half of a Pipe. Destroying it closes it.
class PipeReader : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeState> p) : p_(std::move(p)) {}
  PipeReader(PipeReader&&) = default;
  PipeReader& operator=(PipeReader&&);
  ~PipeReader() override;

  // Blocks until a writer supplies bytes or the pipe closes. After the writer closes, returns
  // its error (ErrEOF for a plain Close); after this side closes, ErrClosedPipe.
  IoResult Read(std::span<uint8_t> p) override;
  // Closes the read side: current and later writes fail with ErrClosedPipe.
  Error Close() override { return CloseWithError(nullptr); }
  // Closes the read side: writes fail with err (ErrClosedPipe if null). Only the first close
  // counts.
  Error CloseWithError(Error err);

 private:
  std::shared_ptr<detail::PipeState> p_;
};

// The write half of a Pipe. Destroying it closes it.
class PipeWriter : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeState> p) : p_(std::move(p)) {}
  PipeWriter(PipeWriter&&) = default;
  PipeWriter& operator=(PipeWriter&&);
  ~PipeWriter() override;

  // Blocks until readers have consumed all of p, or the pipe closes. Concurrent writes are
  // delivered one after another, never interleaved.
  IoResult Write(std::span<const uint8_t> p) override;
  // Closes the write side: readers get ErrEOF once the current write is abandoned.
  Error Close() override { return CloseWithError(nullptr); }
  // Closes the write side: reads fail with err (ErrEOF if null). Only the first close counts.
  Error CloseWithError(Error err);

 private:
  std::shared_ptr<detail::PipeState> p_;
};

// A synchronous in-memory pipe: each write blocks until reads have consumed it, with no buffer
// in between. Both halves are safe for concurrent use.
std::pair<PipeReader, PipeWriter> Pipe();

}  // namespace base::io
