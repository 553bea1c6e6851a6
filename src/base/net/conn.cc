/*
 * Supplies what network connections share: error text that names the operation and its ends, a
 * timeout test, and fallback behaviour for optional connection features.
 */
#include "base/net/conn.h"

#include "base/format.h"

namespace base::net {

bool IsTimeout(const Error& err) { return Is(err, ErrDeadlineExceeded); }

std::string Addr::String() const {
  if (IP.IsValid()) return IP.String();
  return Name;
}

OpError::OpError(std::string op, std::string net, std::optional<Addr> source,
                 std::optional<Addr> addr, Error err)
    : op_(std::move(op)),
      net_(std::move(net)),
      source_(std::move(source)),
      addr_(std::move(addr)),
      err_(std::move(err)) {}

// With op "dial", net "tcp" and only addr set, the text is "dial tcp ADDR: cause"; with both ends
// it has "SOURCE->ADDR".
std::string OpError::Message() const {
  std::string s = op_;
  if (!net_.empty()) s += " " + net_;
  if (source_ && addr_) {
    s += " " + source_->String() + "->" + addr_->String();
  } else if (addr_) {
    s += " " + addr_->String();
  } else if (source_) {
    s += " " + source_->String();
  }
  s += ": " + err_.String();
  return s;
}

Error Conn::CloseWrite() { return ErrCloseWriteUnsupported; }

bool Conn::NotifyReadable(std::function<void()>) { return false; }

Error Conn::SetDeadline(Time t) {
  // A failed read deadline returns at once, leaving the write deadline unchanged.
  if (Error e = SetReadDeadline(t)) return e;
  return SetWriteDeadline(t);
}

Error PacketConn::SetDeadline(Time t) {
  if (Error e = SetReadDeadline(t)) return e;
  return SetWriteDeadline(t);
}

}  // namespace base::net
