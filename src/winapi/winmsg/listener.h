// The socket of one published window: the record a client sends (one posted or sent message),
// its decoder, and the listener that takes records from the caller's own other processes.
//
// A connection carries one record and gets one answer, the message's 8-byte result. Waiting
// connections hold a descriptor and a buffer only (readiness comes from base::net::Poller); the
// listener bounds what each holds (record size, time to send it) and how many it keeps, dropping
// the oldest unfinished one when full, so one slow, idle or oversized client leaves others
// served. Peers of another uid are refused before they send anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/time.h"

namespace winapi::winmsg {

// How a message travels.
enum class Kind : uint8_t {
  kPost = 1,  // queued; the answer says only whether it was
  kSend = 2,  // processed; the answer is the window procedure's result
};

// One message between processes. A WM_COPYDATA carries its tag in Param and its bytes in Data;
// every other message carries plain numbers only.
struct Record {
  Kind kind = Kind::kPost;
  uint32_t msg = 0;
  uint64_t wParam = 0;
  uint64_t Param = 0;  // lParam, or the copy-data tag
  std::vector<uint8_t> Data;
};

// Wire form: "OWM1", kind, three zero bytes, msg, wParam, Param (little-endian), data size
// (32-bit), then the data.
inline constexpr size_t kHeaderSize = 32;
// The most data one WM_COPYDATA may carry between processes.
inline constexpr uint32_t kMaxData = 64 * 1024;

// Whether msg may cross processes as kind: WM_COPYDATA only sent, WM_NULL and WM_CLOSE, and the
// application's own messages (WM_USER and up), whose parameters are plain numbers. Other system
// messages carry pointers that have no meaning in another process.
base::Error CheckMessage(Kind kind, uint32_t msg);

// The record's wire form.
std::vector<uint8_t> EncodeRecord(const Record& r);
// Decodes the header in the first kHeaderSize bytes of b into r (without Data) and returns the
// data size that follows; an error for a bad magic, kind or padding, a message that may not
// cross, data on a message that carries none, or more than kMaxData.
base::Result<uint32_t> DecodeHeader(std::span<const uint8_t> b, Record* r);
// A whole record: header and exactly the data size it announces.
base::Result<Record> DecodeRecord(std::span<const uint8_t> b);

// Bounds of a listener.
struct Limits {
  int MaxConns = 32;                             // connections held at once
  base::Duration RecordTime = base::Second * 2;  // from accept to the record's last byte
};

// Listens on a Unix socket path for records; Handle runs on a pool thread for each whole record
// and its result is the answer.
class Listener {
 public:
  using Handler = std::function<int64_t(const Record&)>;

  // Binds path (mode 0600; an old socket file there is replaced) and starts accepting.
  static base::Result<std::unique_ptr<Listener>> Listen(const std::string& path, Handler handle,
                                                        Limits limits = {});
  // Stops accepting, drops the waiting connections and removes the socket file. Handlers that
  // run go on to their end.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& Path() const;
  // Connections refused for another uid, and dropped for a bad, oversized, late or evicted
  // record (for tests and diagnostics).
  uint64_t Refused() const;
  uint64_t Dropped() const;
  // Connections held now.
  int Held() const;

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Sends r to the listener at path and returns its answer. ERROR_INVALID_WINDOW_HANDLE when
// nothing listens there; a broken exchange is ERROR_INVALID_WINDOW_HANDLE too (the window went).
base::Result<int64_t> Exchange(const std::string& path, const Record& r);
// Whether a listener answers connections at path.
bool Listening(const std::string& path);

}  // namespace winapi::winmsg
