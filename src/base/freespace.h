// A floor of free space for writes that peers or users drive: a declared length is checked up
// front, bytes of unknown total as they arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/errors.h"

namespace base {

// The free space such a write leaves on the file system it fills, unless configured otherwise.
inline constexpr uint64_t kDefaultMinFreeBytes = 256 << 20;

// The error a write gets when it would cross the floor; the error wrapping it says how much is
// free and how much must stay free.
inline const Error& ErrNotEnoughSpace = Sentinel("not enough free space");

// The bytes that unprivileged users may still fill on the file system of fd (or of path);
// nullopt when the system does not say.
std::optional<uint64_t> FreeBytesOf(int fd);
std::optional<uint64_t> FreeBytesAt(const char* path);

// Checks one write against the floor minFree. freeBytes reports the current free space
// (nullopt: unknown, no check). A floor of zero checks nothing.
class FreeSpaceFloor {
 public:
  // Free space is checked again after this many bytes.
  static constexpr uint64_t kCheckEvery = 1 << 20;

  FreeSpaceFloor(uint64_t minFree, std::function<std::optional<uint64_t>()> freeBytes)
      : minFree_(minFree), freeBytes_(std::move(freeBytes)) {}

  // Before the write: fails when length more bytes (length <= 0: not known) would cross it.
  Error Admit(int64_t length);
  // Before writing n more bytes: fails, on the first write and then once every kCheckEvery
  // bytes, when the free space has come within kCheckEvery (or n, when larger) of the floor.
  Error BeforeWrite(size_t n);

 private:
  Error check(uint64_t want);

  uint64_t minFree_;
  std::function<std::optional<uint64_t>()> freeBytes_;
  uint64_t sinceCheck_ = kCheckEvery;  // the first write is checked
};

}  // namespace base
