// The capture sink: packets and disco messages as a pcap stream (link type 147, each packet
// behind a small prefix naming where it was seen and what was rewritten), fanned out to any
// number of outputs. Each output has a fixed ring of bytes and a writer of its own: the packet
// path copies each record into the rings (no allocation), and a record that does not fit in an
// output's ring is dropped for that output alone, so a slow or stalled client never holds up the
// packet path or the other clients, and its stream stays whole records.
#pragma once

#include <condition_variable>
#include <cstdint>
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
// Bytes of records an output may have waiting; later records are dropped for it until its
// writer catches up.
inline constexpr size_t kDefaultQueueBytes = 4 << 20;

class Sink final : public net::packet::CaptureSink, public std::enable_shared_from_this<Sink> {
 public:
  // A sink with no outputs; each output may have up to queueBytes bytes of records waiting.
  static std::shared_ptr<Sink> New(size_t queueBytes = kDefaultQueueBytes);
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
  // Queues one record for every output that has room for it; an output whose write failed is
  // dropped and closed.
  void LogPacket(net::packet::CapturePath path, base::Time t, std::span<const uint8_t> pkt,
                 const net::packet::CaptureMeta& meta);

 private:
  struct OutputState;
  explicit Sink(size_t queueBytes) : queueBytes_(queueBytes) {}
  static void writerLoop(std::shared_ptr<OutputState> o);

  const size_t queueBytes_;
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
