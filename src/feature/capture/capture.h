// The capture sink: packets and disco messages as a pcap stream (link type 147, each packet
// behind a small prefix naming where it was seen and what was rewritten), fanned out to any
// number of outputs. Each output has a bounded queue and a writer of its own, so a stalled
// client never holds up the packet path or the other clients.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/io/io.h"
#include "base/time.h"
#include "net/packet/packet.h"

namespace feature::capture {

// A stream the records go to; Flush and Close are called when the output supports them.
class Output : public base::io::Writer {
 public:
  virtual void Flush() {}
  virtual void Close() {}
};

// The pcap link type of the stream: the first user-defined one.
inline constexpr uint32_t kLinkType = 147;
// Records an output may have waiting before it is dropped as too slow.
inline constexpr size_t kDefaultQueueRecords = 1024;

class Sink final : public net::packet::CaptureSink, public std::enable_shared_from_this<Sink> {
 public:
  // A sink with no outputs; each output may queue up to queueRecords records.
  static std::shared_ptr<Sink> New(size_t queueRecords = kDefaultQueueRecords);
  ~Sink() override;

  // LogPacket as a capture callback.
  net::packet::CaptureCallback Callback() override;
  // Closes every output and refuses new ones. Always succeeds.
  base::Error Close() override;
  int NumOutputs() override;
  // Writes the global header to w and adds it; the returned function removes it again. On a
  // closed sink nothing is written and the function does nothing.
  std::function<void()> RegisterOutput(std::shared_ptr<Output> w);
  // Closed when the sink is closed.
  base::Chan<std::monostate> WaitCh() const { return done_; }
  // Queues one record for every output; an output whose queue is full is dropped, as one
  // whose write failed.
  void LogPacket(net::packet::CapturePath path, base::Time t, std::span<const uint8_t> pkt,
                 const net::packet::CaptureMeta& meta);

 private:
  struct OutputState;
  explicit Sink(size_t queueRecords) : queueRecords_(queueRecords) {}
  static void writerLoop(std::shared_ptr<OutputState> o);

  const size_t queueRecords_;
  base::Chan<std::monostate> done_;
  std::mutex mu_;  // guards outputs_, nextHandle_, closed_
  bool closed_ = false;
  uint64_t nextHandle_ = 0;
  std::vector<std::pair<uint64_t, std::shared_ptr<OutputState>>> outputs_;
};

// The record LogPacket writes for one packet, header and prefix included.
std::vector<uint8_t> Record(net::packet::CapturePath path, base::Time t,
                            std::span<const uint8_t> pkt, const net::packet::CaptureMeta& meta);
// The 24-byte global header.
std::vector<uint8_t> GlobalHeader();

}  // namespace feature::capture
