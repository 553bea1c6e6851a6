// An optional capability of a TUN device: waking a reader that blocks in Read, so a wrapper can
// read the device in its caller's thread and still hand over packets other components inject.
#pragma once

namespace wireguard::tun {

class ReadInterrupter {
 public:
  virtual ~ReadInterrupter() = default;
  // Makes the Read in progress, or else the next one, return at once with no packets and no
  // error. Safe from any thread; wakes that arrive together may be merged into one.
  virtual void InterruptRead() = 0;
};

}  // namespace wireguard::tun
