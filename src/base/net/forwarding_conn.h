// A connection wrapper that forwards every operation to an inner connection.
#pragma once

#include <memory>
#include <span>

#include "base/net/conn.h"

namespace base::net {

// A connection that forwards every operation to an inner one held by Ptr (a unique or shared
// pointer to a Conn), for wrappers that change only some of them.
template <class Ptr = std::unique_ptr<Conn>>
class ForwardingConn : public Conn {
 public:
  explicit ForwardingConn(Ptr c) : c_(std::move(c)) {}
  io::IoResult Read(std::span<uint8_t> p) override { return c_->Read(p); }
  io::IoResult Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetReadPoll(Duration d) override { c_->SetReadPoll(d); }
  bool NotifyReadable(std::function<void()> fn) override {
    return c_->NotifyReadable(std::move(fn));
  }

 protected:
  Ptr c_;
};

}  // namespace base::net
